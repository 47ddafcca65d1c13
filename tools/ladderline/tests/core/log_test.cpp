// The log line as written: outside values shown escaped and cut, repeated lines summarised.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_text.hpp"
#include "log.hpp"
#include "routing.hpp"

namespace {

namespace log = ladderline::log;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

constexpr std::string_view target = "ladderline::tws";
constexpr ladderline::routing::GapWarning ws_gap_warning{"ladderline::ws_client", "L2 seq gap"};

// The message part of a captured line.
std::string message_of(const std::string& line) {
  const auto at = line.find(std::string(target) + ": ");
  return at == std::string::npos ? line : line.substr(at + target.size() + 2);
}

TEST(LogValues, OutsideTextCannotForgeLinesOrDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"forged_line", "ok\n2026-03-02T14:30:05.123456Z  INFO ladderline_gui: Connected",
       "ok\\n2026-03-02T14:30:05.123456Z  INFO ladderline_gui: Connected"},
      {"title_and_clear_screen", "\x1b]0;owned\x07\x1b[2J\x1b[H", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[H"},
      {"carriage_return_tab_nul", std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f"},
      {"c1_csi_and_unicode_line_breaks", "x\xc2\x9b" "2Jy\xe2\x80\xa8z\xe2\x80\xa9", "x\\u{009b}2Jy\\u{2028}z\\u{2029}"},
      {"bytes_that_are_not_utf8", "\xff\xfe\xc3", "\\xff\\xfe\\xc3"},
      {"plain_text_unchanged", "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale \xf0\x9f\x93\x88 \"quoted\" \\path",
       "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale \xf0\x9f\x93\x88 \"quoted\" \\path"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    log::warn(target, "Depth notice for {}: {}", std::string("AAPL"), c.value);
    log::warn(target, "Depth notice as text: {}", c.value.c_str());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(message_of(lines[0]), "Depth notice for AAPL: " + c.shown) << c.name;
    // A C string stops at its NUL, so only the other cases compare whole.
    if (c.value.find('\0') == std::string::npos) {
      EXPECT_EQ(message_of(lines[1]), "Depth notice as text: " + c.shown) << c.name;
    }
  }
}

TEST(LogValues, NumbersFlagsAndCharactersKeepTheirFormat) {
  log::Capture capture;
  log::info(target, "id={} price={:.2f} ok={} side={} raw={}", 42, 411.256, true, 'b', '\n');
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(message_of(capture.lines()[0]), "id=42 price=411.26 ok=true side=b raw=\\n");
}

TEST(LogValues, LongValuesAreCutWithAMarker) {
  std::string remote = "wss://relay.example/";
  while (remote.size() < 100'000) remote += "\xc3\xa9";  // two-byte sequences: a cut must not split one
  log::Capture capture;
  log::warn(target, "L2 WS connect failed ({}): {}", remote, "refused");
  ASSERT_EQ(capture.lines().size(), 1u);
  const auto message = message_of(capture.lines()[0]);
  EXPECT_LT(message.size(), log::max_value_bytes + 100);
  EXPECT_THAT(message, EndsWith("\xe2\x80\xa6[cut: " + std::to_string(remote.size()) + " bytes in all]): refused"));
  EXPECT_TRUE(ladderline::json_text::valid_utf8(message));
  EXPECT_EQ(log::outside_text(std::string(log::max_value_bytes, 'a')), std::string(log::max_value_bytes, 'a'));
}

// The line without its time stamp.
std::vector<std::string> without_time(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

TEST(LogRepeats, IdenticalLinesBeyondAFewASecondAreSummarised) {
  // An hour ahead, so lines of other tests are in seconds long over.
  const auto t0 = std::chrono::system_clock::now() + std::chrono::hours(1);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  log::Capture capture;
  for (int i = 0; i < 100; ++i) {
    log::write_at(at(i), log::Level::Warn, target, "Depth error for AAPL: 10197 No market data");
    if (i % 40 == 0) log::write_at(at(i), log::Level::Warn, target, "Trade tick error for AAPL: " + std::to_string(i));
  }
  // The same text from another source is another line.
  log::write_at(at(100), log::Level::Warn, "ladderline::ibkr", "Depth error for AAPL: 10197 No market data");
  log::write_at(at(1500), log::Level::Info, target, "Market depth subscription active for AAPL");
  log::write_at(at(1600), log::Level::Warn, target, "Depth error for AAPL: 10197 No market data");

  const std::string repeated = " WARN ladderline::tws: Depth error for AAPL: 10197 No market data";
  std::vector<std::string> expected{repeated, " WARN ladderline::tws: Trade tick error for AAPL: 0"};
  for (int i = 1; i < log::max_lines_per_second; ++i) expected.push_back(repeated);
  for (const auto* line : {" WARN ladderline::tws: Trade tick error for AAPL: 40",
                           " WARN ladderline::tws: Trade tick error for AAPL: 80",
                           " WARN ladderline::ibkr: Depth error for AAPL: 10197 No market data"})
    expected.push_back(line);
  expected.push_back(repeated + " \xe2\x80\xa6 repeated " + std::to_string(100 - log::max_lines_per_second) + " times");
  expected.push_back(" INFO ladderline::tws: Market depth subscription active for AAPL");
  expected.push_back(repeated);
  EXPECT_EQ(without_time(capture.lines()), expected);
}

TEST(LogRepeats, LinesOfOneSourceAreSummarisedWhateverTheirNumbers) {
  const auto t0 = std::chrono::system_clock::now() + std::chrono::hours(2);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  constexpr std::string_view gap = "{}: {} messages missed (last={}, got={})";
  constexpr std::string_view notice = "Depth notice for {}: {}";
  constexpr int allowed = log::max_lines_per_second;
  const auto gap_line = [](int got) {
    return "L2 seq gap: 1 messages missed (last=" + std::to_string(got - 2) + ", got=" + std::to_string(got) + ")";
  };
  const auto ws = [](const std::string& m) { return " WARN ladderline::ws_client: " + m; };
  const auto quic = [](const std::string& m) { return " WARN ladderline::quic_client: " + m; };
  const auto info = [](const std::string& m) { return " INFO ladderline::ws_client: " + m; };
  const auto notice_line = [](int n) { return "Depth notice for AAPL: #" + std::to_string(n); };
  const std::string error = " WARN ladderline::tws: Depth error for AAPL";
  std::vector<std::string> expected;

  log::Capture capture;
  // A relay whose seq skips one each time, beside a second call site of the same level and target:
  // that one is never merged into the flood, and each keeps its own count.
  for (int i = 0; i < 200; ++i) {
    log::write_at(at(i), log::Level::Warn, "ladderline::ws_client", gap_line(19 + 2 * i), gap);
    if (i < allowed) expected.push_back(ws(gap_line(19 + 2 * i)));
    if (i % 50 == 0) {
      log::write_at(at(i), log::Level::Warn, "ladderline::ws_client", notice_line(i), notice);
      expected.push_back(ws(notice_line(i)));
    }
  }
  // The same format under another target, and under another level, is another source.
  for (int i = 0; i < allowed + 2; ++i) {
    log::write_at(at(300), log::Level::Warn, "ladderline::quic_client", gap_line(1001 + 2 * i), gap);
    log::write_at(at(300), log::Level::Info, "ladderline::ws_client", gap_line(1001 + 2 * i), gap);
    if (i < allowed) {
      expected.push_back(quic(gap_line(1001 + 2 * i)));
      expected.push_back(info(gap_line(1001 + 2 * i)));
    }
  }
  // Lines held back that are all one text are "repeated".
  for (int i = 0; i < allowed + 3; ++i) {
    log::write_at(at(400), log::Level::Warn, "ladderline::tws", "Depth error for AAPL", {});
    if (i < allowed) expected.push_back(error);
  }
  log::write_at(at(1500), log::Level::Info, "ladderline::ws_client", "WS depth stream ended", {});
  // The seconds that are over, in the order they began, each summarised with its last line.
  expected.push_back(ws(gap_line(19 + 2 * 199) + " \xe2\x80\xa6 " + std::to_string(200 - allowed) + " more like it"));
  expected.push_back(quic(gap_line(1001 + 2 * (allowed + 1)) + " \xe2\x80\xa6 2 more like it"));
  expected.push_back(info(gap_line(1001 + 2 * (allowed + 1)) + " \xe2\x80\xa6 2 more like it"));
  expected.push_back(error + " \xe2\x80\xa6 repeated 3 times");
  expected.push_back(info("WS depth stream ended"));
  EXPECT_EQ(without_time(capture.lines()), expected);
}

TEST(LogRepeats, ARelayFloodOfSequenceGapsStaysAFewLinesASecond) {
  constexpr int gaps = 20'000;
  log::Capture capture;
  std::uint64_t last = 0;
  for (int i = 0; i < gaps; ++i) ladderline::routing::track_sequence(17 + 2 * static_cast<std::uint64_t>(i), last,
                                                                      ws_gap_warning);
  // A later line gives the summaries of the seconds the flood filled.
  log::write_at(std::chrono::system_clock::now() + std::chrono::hours(3), log::Level::Info, target, "done");

  int written = 0;
  std::uint64_t counted = 0;
  std::string last_summary;
  for (const auto& line : capture.matching("L2 seq gap: 1 messages missed")) {
    const auto more = line.find(" \xe2\x80\xa6 ");
    if (more == std::string::npos) {
      ++written;
      continue;
    }
    counted += std::stoull(line.substr(more + 4));
    last_summary = line;
  }
  // A few lines a second and one summary: far fewer lines than the flood, and every gap counted.
  EXPECT_LT(written, gaps / 20);
  EXPECT_EQ(written + counted, static_cast<std::uint64_t>(gaps - 1));
  const auto got = 17 + 2 * (gaps - 1);
  EXPECT_THAT(last_summary, HasSubstr("(last=" + std::to_string(got - 2) + ", got=" + std::to_string(got) + ")"));
  EXPECT_THAT(last_summary, HasSubstr("more like it"));
}

}  // namespace
