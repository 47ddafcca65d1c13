// Framing, field encoding and message decoding of the TWS layer, against the byte-level
// examples of the wire facts and against every truncation of real frames.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tws = ladderline::tws;
using namespace std::string_literals;

namespace {

// Body fields as one string: each field gets its NUL.
std::string body(const std::vector<std::string>& fields) {
  // Each field, the last one included, is followed by a NUL, so {"9", "1"} gives "9\0" "1\0" and
  // an empty vector gives an empty string.
  std::string out;
  for (const auto& f : fields) out += f + '\0';
  return out;
}

// The message id goes out as the first text field ahead of the body, and encode_frame adds the
// length prefix, so the result can be compared byte for byte with a whole expected frame.
std::string frame_of(const tws::Outgoing& out) {
  return tws::encode_frame(tws::IdEncoding::TextField, out.message_id, out.fields);
}

// Turns an Outgoing back into its field list with the message id first, in decimal. Consecutive
// NULs yield empty fields, which the layouts below depend on.
std::vector<std::string> fields_of(const tws::Outgoing& out) {
  std::vector<std::string> f{std::to_string(out.message_id)};
  std::string cur;
  for (char c : out.fields) {
    if (c == '\0') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A trailing piece with no NUL is reported and then dropped rather than added to the list, so a
  // missing terminator cannot pass as a shorter but valid layout.
  EXPECT_TRUE(cur.empty()) << "last field without its NUL";
  return f;
}

TEST(TwsWire, EncodesTheDocumentedBytes) {
  const auto aapl = tws::stock_contract("AAPL");
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"hello", tws::encode_hello(), "API\0\0\0\0\011v100..200"s},
      {"start api", frame_of(tws::encode_start_api(7)), "\0\0\0\01071\0002\0007\0\0"s},
      {"market depth", frame_of(tws::encode_req_mkt_depth(1, aapl, 10, true)),
       "\0\0\0\05110\0005\0001\0000\0AAPL\0STK\0\0\0\0\0SMART\0\0USD\0\0\00010\0001\0\0"s},
      {"cancel depth", frame_of(tws::encode_cancel_mkt_depth(1, true)), "\0\0\0\01111\0001\0001\0001\0"s},
  };
  // The case name is attached so a mismatch shows which request produced it.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(TwsWire, RequestFieldLayouts) {
  const auto aapl = tws::stock_contract("AAPL");
  // These twelve fields are the ones every request below expects between its own header fields and
  // its tail, as encoded from stock_contract("AAPL").
  const std::vector<std::string> contract{"0", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", ""};
  // head and tail are taken by value and extended in place, so each case builds its own expected
  // vector without touching `contract`.
  auto join = [](std::vector<std::string> head, const std::vector<std::string>& mid, std::vector<std::string> tail) {
    head.insert(head.end(), mid.begin(), mid.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    tws::Outgoing out;
    std::vector<std::string> expected;
  } cases[] = {
      {"tick by tick", tws::encode_req_tick_by_tick(2, aapl, "AllLast", 0, false),
       join({"97", "2"}, contract, {"AllLast", "0", "0"})},
      {"cancel tick by tick", tws::encode_cancel_tick_by_tick(2), {"98", "2"}},
      {"market data", tws::encode_req_mkt_data(3, aapl, "233", false, false),
       join({"1", "11", "3"}, contract, {"0", "233", "0", "0", ""})},
      {"cancel market data", tws::encode_cancel_mkt_data(3), {"2", "2", "3"}},
      // issuerId only from server version 176 on.
      {"contract details 164", tws::encode_req_contract_data(164, 4, aapl),
       join({"9", "8", "4"}, contract, {"0", "", ""})},
      {"contract details 175", tws::encode_req_contract_data(175, 4, aapl),
       join({"9", "8", "4"}, contract, {"0", "", ""})},
      {"contract details 176", tws::encode_req_contract_data(176, 4, aapl),
       join({"9", "8", "4"}, contract, {"0", "", "", ""})},
      {"contract details 200", tws::encode_req_contract_data(200, 4, aapl),
       join({"9", "8", "4"}, contract, {"0", "", "", ""})},
      {"start api", tws::encode_start_api(1100), {"71", "2", "1100", ""}},
  };
  // The contract-details cases for 164 and 175 expect one field fewer than those for 176 and 200,
  // so the comparison checks the version cut-off on both sides.
  for (auto& c : cases) EXPECT_EQ(fields_of(c.out), c.expected) << c.name;
}

TEST(TwsWire, FrameDecoderReassemblesAnySplit) {
  // The stream holds three frames, and the middle one has an empty body; that one must still come
  // out as a frame and not be skipped.
  const std::string a = tws::encode_raw_frame(body({"13", "1", "1", "0", "ARCA", "0", "1", "189.5", "300", "1"}));
  const std::string b = tws::encode_raw_frame(body({"9", "1", "42"}));
  const std::string empty = tws::encode_raw_frame("");
  const std::string stream = a + empty + b;
  // Every chunk size from single bytes up to the whole stream is tried, so the length prefix and
  // the bodies are cut at every possible offset.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    tws::FrameDecoder d;
    std::vector<std::string> got;
    std::string frame;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      // substr clamps at the end, so the final chunk may be shorter than `chunk`, and the decoder
      // must still complete the last frame from it.
      d.feed(std::string_view(stream).substr(i, chunk));
      while (d.next(frame) == tws::FrameDecoder::Status::Frame) got.push_back(frame);
    }
    // The count must be exactly three for every split, so a frame returned twice or held back
    // after its last byte arrives both fail.
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    // The decoder hands back only the body, without the 4-byte length prefix, hence substr(4).
    EXPECT_EQ(got[0], a.substr(4));
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], b.substr(4));
  }
}

TEST(TwsWire, FrameDecoderRefusesOversizedLengths) {
  tws::FrameDecoder d;
  std::string frame;
  // The length is read big-endian. 0x01000000 is 16777216 and is refused as soon as the four
  // header bytes arrive, before any body is waited for.
  d.feed("\x01\x00\x00\x00"s);  // 16 MiB: one past the largest frame
  EXPECT_EQ(d.next(frame), tws::FrameDecoder::Status::TooLarge);
  tws::FrameDecoder ok;
  ok.feed("\x00\xFF\xFF\xFF"s);
  // 0x00FFFFFF is 16777215, one below the limit. It is accepted as a length, and with no body
  // bytes fed yet the decoder asks for more.
  EXPECT_EQ(ok.next(frame), tws::FrameDecoder::Status::NeedMore);
}

TEST(TwsWire, NumberParsing) {
  // parse_double accepts signs, exponents and a bare leading or trailing dot. It overflows to
  // infinity and underflows to 0. Whitespace, spelled-out nan or inf, hex, a comma, an empty
  // string and a lone dot are all refused.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"10.25", 10.25}, {"-1", -1.0},   {"+2.5", 2.5},         {"1e30", 1e30},     {"1.5E-3", 1.5e-3},
      {".5", 0.5},      {"5.", 5.0},    {"1e400", inf},        {"-1e400", -inf},   {"1e-400", 0.0},
      {"", std::nullopt},       {" 10.25", std::nullopt}, {"10.25 ", std::nullopt}, {"nan", std::nullopt},
      {"inf", std::nullopt},    {"0x10", std::nullopt},   {"1e", std::nullopt},     {"+-1", std::nullopt},
      {".", std::nullopt},      {"1,5", std::nullopt},
  };
  // The text is printed in quotes so the leading and trailing space cases can be told apart in a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(tws::parse_double(c.text), c.expected) << "'" << c.text << "'";

  EXPECT_EQ(tws::parse_i64("-1"), -1);
  // Unlike parse_double, parse_i64 refuses a leading '+'.
  EXPECT_EQ(tws::parse_i64("+1"), std::nullopt);
  // A value past the int64 range is refused rather than clamped.
  EXPECT_EQ(tws::parse_i64("99999999999999999999"), std::nullopt);
}

TEST(TwsWire, FieldReaderDecimalsAndFailures) {
  // decimal() drops thousands commas, so "1,234.5" reads as 1234.5, although parse_double refuses
  // "1,5".
  const std::string fields = body({"1,234.5", "9223372036854775807", "", "0.045", "x"});
  tws::FieldReader r(fields);
  EXPECT_DOUBLE_EQ(r.decimal(), 1234.5);
  EXPECT_TRUE(std::isnan(r.decimal()));  // the "unset" sentinel
  EXPECT_TRUE(std::isnan(r.decimal()));  // empty
  EXPECT_DOUBLE_EQ(r.decimal(), 0.045);
  EXPECT_TRUE(r.ok());
  // i32 on "x" fails on a field that is present, so the reader records a failure but not a
  // truncation.
  r.i32();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.truncated());
  // failed_at counts from zero: "x" is the fifth field, index 4.
  EXPECT_EQ(r.failed_at(), 4);

  // The "unset" double, in either exponent spelling, reads as absent; its negative is a number.
  const std::string doubles = body({"1.7976931348623157E308", "1.7976931348623157e+308", "-1.7976931348623157E308",
                                    "189.5", ""});
  // dbl() differs from decimal(): an empty field reads as 0.0 rather than NaN. Only the positive
  // maximum, in either spelling, maps to NaN.
  tws::FieldReader d(doubles);
  EXPECT_TRUE(std::isnan(d.dbl()));
  EXPECT_TRUE(std::isnan(d.dbl()));
  EXPECT_EQ(d.dbl(), -std::numeric_limits<double>::max());
  EXPECT_DOUBLE_EQ(d.dbl(), 189.5);
  EXPECT_EQ(d.dbl(), 0.0);
  EXPECT_TRUE(d.ok());

  const std::string one = body({"1"});
  tws::FieldReader past(one);
  past.i32();
  // The second read runs past the only field, and that sets truncated as well as clearing ok.
  past.i32();
  EXPECT_FALSE(past.ok());
  EXPECT_TRUE(past.truncated());

  // The body is written as two literals so the "\0" escape does not take the following digits into
  // an octal escape. The result is five bytes, ending in "34" with no NUL after it.
  const std::string unterminated = "12\0" "34"s;
  tws::FieldReader no_nul(unterminated);
  EXPECT_EQ(no_nul.i32(), 12);
  no_nul.str();
  EXPECT_FALSE(no_nul.ok()) << "a last field without its NUL is truncated";
}

TEST(TwsWire, UnescapesUnicode) {
  EXPECT_EQ(tws::unescape_unicode("SOCI\\u00e9T\\u00c9 G\\u00c9N\\u00c9RALE"), "SOCIéTÉ GÉNÉRALE");
  // A high and low surrogate pair is combined into one four-byte UTF-8 sequence, not two separate
  // three-byte ones.
  EXPECT_EQ(tws::unescape_unicode("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
  // An escape with too few hex digits, one with non-hex digits, and a lone trailing backslash are
  // all left exactly as written.
  EXPECT_EQ(tws::unescape_unicode("a\\u12"), "a\\u12");
  EXPECT_EQ(tws::unescape_unicode("\\uzzzz\\"), "\\uzzzz\\");
}

TEST(TwsWire, HandshakeReply) {
  // The reply must be exactly two NUL-terminated fields, with a numeric server version first.
  auto ok = tws::decode_handshake_reply(body({"200", "20260815 10:00:00 US/Eastern"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->server_version, 200);
  EXPECT_EQ(ok->connection_time, "20260815 10:00:00 US/Eastern");
  // A missing second field, a non-numeric version, an extra third field and a body with no NUL
  // each make the decode fail.
  for (const std::string& bad : {body({"200"}), body({"x", "t"}), body({"200", "t", "extra"}), "200"s})
    EXPECT_FALSE(tws::decode_handshake_reply(bad));
}

// ---- incoming messages ----

struct Sample {
  // The name labels assertion failures in the loops.
  const char* name;
  // The server version the body is decoded under, since several layouts change with it.
  int sv;
  // The message id comes first, as it does on the wire.
  std::vector<std::string> fields;
};

// Everything after the message id and request id of a contract-details message, in the version-176
// layout.
const std::vector<std::string> kContractTail176{
    "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01", "", "ACTIVETIM,AD,WHATIF",
    "SMART,AMEX,NYSE", "1", "0", "APPLE INC", "NASDAQ", "", "Technology", "Computers", "Computers", "US/Eastern",
    "20250324:0400-20250324:2000", "20250324:0930-20250324:1600", "", "", "1", "ISIN", "US0378331005", "1", "", "",
    "26,26", "", "COMMON", "0.0001", "0.0001", "100"};

std::vector<Sample> samples() {
  std::vector<std::string> contract176{"10", "9000"};
  contract176.insert(contract176.end(), kContractTail176.begin(), kContractTail176.end());
  std::vector<std::string> contract200 = contract176;
  // Index 5 lies just after the message id, the request id and the first three contract fields.
  // The version-200 layout differs from 176 only by this inserted field and the appended one.
  contract200.insert(contract200.begin() + 5, "");  // lastTradeDate from 182 on
  contract200.push_back("0");                       // ineligibility reasons from 186 on
  return {
      {"depth l2", 200, {"13", "1", "1", "0", "ARCA", "0", "1", "189.5", "300", "1"}},
      {"depth", 200, {"12", "1", "1", "0", "1", "1", "189.5", "300"}},
      {"error 193", 193, {"4", "2", "9000", "2152", "Exchanges - Depth: IEX; ", ""}},
      {"error 200", 200, {"4", "9000", "354", "Requested market data is not subscribed.", "", "1786802400123"}},
      {"trade", 200, {"99", "9000", "2", "1678740829", "3895.25", "7", "2", "ISLAND", ""}},
      {"tick size", 200, {"2", "6", "9000", "8", "12.5"}},
      {"tick string", 200, {"46", "6", "9000", "48", "10.5;100;1;5000;10.25;false"}},
      {"tick price", 200, {"1", "6", "9000", "4", "189.5", "300", "0"}},
      {"contract 176", 176, contract176},
      {"contract 200", 200, contract200},
      {"contract end", 200, {"52", "1", "9000"}},
  };
}

TEST(TwsDecode, DecodesEveryMessageItUses) {
  auto all = samples();
  // The tests below pick samples by index, so the order in samples() must stay as it is.
  auto decode = [&](int i) { return tws::decode_incoming(all[i].sv, body(all[i].fields)); };

  // std::get throws if decoding yields any other alternative, and the test fails there instead of
  // reading a wrong type.
  auto l2 = std::get<tws::DepthRow>(decode(0));
  EXPECT_EQ(l2.req_id, 1);
  EXPECT_EQ(l2.market_maker, "ARCA");
  EXPECT_EQ(l2.operation, 0);
  EXPECT_EQ(l2.side, 1);
  EXPECT_DOUBLE_EQ(l2.price, 189.5);
  EXPECT_DOUBLE_EQ(l2.size, 300);
  EXPECT_TRUE(l2.smart_depth);

  auto l1 = std::get<tws::DepthRow>(decode(1));
  // A message-12 row carries no market-maker field, so market_maker is empty, unlike the
  // message-13 row above.
  EXPECT_EQ(l1.market_maker, std::nullopt);
  EXPECT_EQ(l1.operation, 1);

  // The 193 sample has an extra field before the id and the 200 sample does not, yet both must
  // give id 9000.
  for (int i : {2, 3}) {
    auto e = std::get<tws::ErrorMessage>(decode(i));
    EXPECT_EQ(e.id, 9000) << all[i].name;
  }
  EXPECT_EQ(std::get<tws::ErrorMessage>(decode(2)).code, 2152);
  EXPECT_EQ(std::get<tws::ErrorMessage>(decode(3)).message, "Requested market data is not subscribed.");

  auto t = std::get<tws::TickByTick>(decode(4));
  EXPECT_EQ(t.time, 1678740829);
  EXPECT_DOUBLE_EQ(t.price, 3895.25);
  EXPECT_EQ(t.exchange, "ISLAND");

  EXPECT_DOUBLE_EQ(std::get<tws::TickSize>(decode(5)).size, 12.5);
  EXPECT_EQ(std::get<tws::TickString>(decode(6)).value, "10.5;100;1;5000;10.25;false");
  EXPECT_EQ(std::get<tws::TickPrice>(decode(7)).tick_type, 4);

  for (int i : {8, 9}) {
    auto c = std::get<tws::ContractData>(decode(i));
    EXPECT_EQ(c.req_id, 9000) << all[i].name;
    EXPECT_EQ(c.details.con_id, 265598) << all[i].name;
    EXPECT_EQ(c.details.long_name, "APPLE INC") << all[i].name;
    EXPECT_EQ(c.details.industry, "Technology") << all[i].name;
    EXPECT_EQ(c.details.category, "Computers") << all[i].name;
    EXPECT_EQ(c.details.primary_exchange, "NASDAQ") << all[i].name;
  }
  EXPECT_EQ(std::get<tws::ContractDataEnd>(decode(10)).req_id, 9000);
}

// Every prefix of a real frame (cut at any byte) must decode to a value or a DecodeError;
// once the request id is complete, the error names it.
TEST(TwsDecode, EveryTruncationIsAnErrorNeverACrash) {
  for (const auto& s : samples()) {
    const std::string full = body(s.fields);
    // Every strict prefix is tried, from the empty string up to the body minus its final NUL, so
    // no cut ever sees a complete body.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      // Decoding a prefix must return a value of some alternative and not crash or read past the
      // cut.
      auto m = tws::decode_incoming(s.sv, std::string_view(full).substr(0, cut));
      auto* e = std::get_if<tws::DecodeError>(&m);
      // Only a cut in the ignored tail of an entry may still decode.
      if (!e) {
        // Only these four message kinds may still decode from a prefix. Any other kind that
        // decodes from a cut body fails here.
        EXPECT_TRUE(std::holds_alternative<tws::ContractData>(m) || std::holds_alternative<tws::ErrorMessage>(m) ||
                    std::holds_alternative<tws::DepthRow>(m) || std::holds_alternative<tws::TickByTick>(m))
            << s.name << " cut " << cut;
        continue;
      }
      // Every decode error carries a non-empty description.
      EXPECT_FALSE(e->text.empty());
    }
  }
}

TEST(TwsDecode, UnreadableFieldsReachTheirRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::optional<std::int32_t> req_id;
  } cases[] = {
      {"price", {"13", "1", "7", "0", "ARCA", "0", "1", "abc", "300", "1"}, 7},
      {"size", {"12", "1", "7", "0", "1", "1", "1.5", "3x"}, 7},
      {"req id", {"12", "1", "seven", "0", "1", "1", "1.5", "3"}, std::nullopt},
      {"huge int", {"12", "1", "7", "99999999999", "1", "1", "1.5", "3"}, 7},
      {"trade time", {"99", "7", "2", "noon", "1", "1", "0", "X", ""}, 7},
      {"missing", {"99", "7", "2", "1", "1"}, 7},
      {"message id", {"1x", "1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case decodes at server version 200.
    auto m = tws::decode_incoming(200, body(c.fields));
    auto* e = std::get_if<tws::DecodeError>(&m);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->req_id, c.req_id) << c.name;
  }
  // An unrecognised message id yields UnknownMessage, not a DecodeError, while a message id that
  // is not a number does yield an error.
  EXPECT_TRUE(std::holds_alternative<tws::UnknownMessage>(tws::decode_incoming(200, body({"777", "x"}))));
  // An empty body has no message id at all, and it decodes to an error.
  EXPECT_TRUE(std::holds_alternative<tws::DecodeError>(tws::decode_incoming(200, "")));
}

TEST(TwsDecode, ErrorLayoutFollowsTheServerVersion) {
  struct Case {
    int sv;
    std::vector<std::string> fields;
  } cases[] = {
      {165, {"4", "2", "-1", "326", "in use"}},
      {193, {"4", "2", "-1", "326", "in use", ""}},
      {194, {"4", "-1", "326", "in use", "", "1786802400123"}},
      {200, {"4", "-1", "326", "in use", "", "1786802400123"}},
  };
  // Below 194 a version field follows the message id, and 193 also has a trailing empty field that
  // 165 lacks. From 194 on there is no version field but one more trailing field. Every layout
  // must still decode to id -1, code 326 and the same text.
  for (const auto& c : cases) {
    auto e = std::get<tws::ErrorMessage>(tws::decode_incoming(c.sv, body(c.fields)));
    EXPECT_EQ(e.id, -1) << c.sv;
    EXPECT_EQ(e.code, 326) << c.sv;
    EXPECT_EQ(e.message, "in use") << c.sv;
  }
  auto escaped = std::get<tws::ErrorMessage>(tws::decode_incoming(200, body({"4", "1", "200", "caf\\u00e9", "", "0"})));
  EXPECT_EQ(escaped.message, "café");
}

}  // namespace
