// ibkr::connect against the gateway peer: the client-id fallback, its log lines and its limits.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ibkr.hpp"
#include "log.hpp"
#include "support.hpp"
#include "tws_gateway.hpp"

namespace {

namespace ibkr = ladderline::ibkr;
namespace log = ladderline::log;
namespace peers = ladderline::peers;
using namespace brokerage_test;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// "LEVEL target: message" of every captured connect line, in order (tasks of other tests that
// are still ending may log under the same target).
std::vector<std::string> lines_of(const log::Capture& cap, std::string_view target) {
  // Keeps only messages under the target that begin with Connect or Client ID, and cuts each line
  // from the first non-space after its first space, which drops whatever comes before the level.
  std::vector<std::string> out;
  const std::string needle = std::string(target) + ": ";
  for (const auto& line : cap.lines()) {
    auto at = line.find(needle);
    if (at == std::string::npos) continue;
    auto message = std::string_view(line).substr(at + needle.size());
    if (!message.starts_with("Connect") && !message.starts_with("Client ID")) continue;
    auto level_start = line.find_first_not_of(' ', line.find(' '));
    out.push_back(line.substr(level_start));
  }
  return out;
}

// Settings for the local peer with an explicit first client id; every other field keeps its
// default.
ibkr::Settings options_for(std::uint16_t port, std::int32_t client_id = 1100) {
  auto args = ladderline::ibkr::Settings();
  args.host = "127.0.0.1";
  args.port = port;
  args.client_id = client_id;
  return args;
}

// The line for attempt n, counted from 0: the first has no retry part, later ones show n+1 of 10,
// so n = 2 gives retry 3/10.
std::string connecting(const std::string& address, std::int64_t id, int n) {
  return fmt::format("INFO ladderline::ibkr: Connecting to IBKR at {} (client_id={}{})", address, id,
                     n == 0 ? std::string() : fmt::format(", retry {}/10", n + 1));
}
// The warning between two attempts, naming the next id.
std::string in_use(std::int64_t id) {
  return fmt::format("WARN ladderline::ibkr: Client ID {} in use, trying {}", id, id + 1);
}

// Example, 1100 and 1101 taken: Connecting 1100, in use, Connecting 1101 with retry 2/10, in use,
// Connecting 1102 with retry 3/10, then the alternate-id warning naming 1102 and the original
// 1100. With nine taken the tenth id is free; with ten taken the tenth attempt fails. Starting at
// kMax - 1, the attempt at kMax is the last, since the next id would not fit in int32.
TEST(IbkrConnect, ClientIdFallback) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::int32_t first_id;
    std::set<std::int32_t> taken;
    bool close_after_hello;
    int attempts;
    bool succeeds;
  } cases[] = {
      {"free", 1100, {}, false, 1, true},
      {"1100 and 1101 taken", 1100, {1100, 1101}, false, 3, true},
      {"all ten taken", 1100, {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109}, false, 10, false},
      {"nine taken", 1100, {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108}, false, 10, true},
      {"closed during every handshake", 1100, {}, true, 10, false},
      {"stops before the id would overflow", kMax - 1, {kMax - 1, kMax}, false, 2, false},
  };
  for (const auto& c : cases) {
    peers::TwsGatewayOptions opts;
    opts.taken_client_ids = c.taken;
    opts.close_after_hello = c.close_after_hello;
    peers::TwsGateway gw(opts);
    const std::string address = gw.address();
    log::Capture cap;
    auto result = runtime::block_on(ibkr::connect(options_for(gw.port(), c.first_id)));
    ASSERT_EQ(bool(result), c.succeeds) << c.name;

    std::vector<std::string> expected;
    for (int n = 0; n < c.attempts; ++n) {
      // Ids are summed in 64 bits so the kMax case builds its expected lines without overflow.
      const std::int64_t id = std::int64_t(c.first_id) + n;
      expected.push_back(connecting(address, id, n));
      // Every attempt except the last is followed by its in-use warning.
      if (n + 1 < c.attempts) expected.push_back(in_use(id));
    }
    const std::int64_t last_id = std::int64_t(c.first_id) + c.attempts - 1;
    // A first-try success logs Connected; a success on a later id logs the alternate-id warning
    // instead.
    if (c.succeeds && c.attempts == 1)
      expected.push_back("INFO ladderline::ibkr: Connected to IBKR at " + address);
    if (c.succeeds && c.attempts > 1)
      expected.push_back(fmt::format(
          "WARN ladderline::ibkr: Connected with alternate client_id={} (original {} was in use)", last_id, c.first_id));
    EXPECT_THAT(lines_of(cap, "ladderline::ibkr"), ElementsAreArray(expected)) << c.name;

    // Without an early close, the peer's recorded START_API requests must carry exactly the ids
    // tried, in order; with one, each attempt is counted as an accepted connection instead.
    if (!c.close_after_hello) {
      std::vector<std::int32_t> ids;
      for (const auto& r : gw.requests_of(peers::request::kStartApi)) ids.push_back(r.client_id);
      std::vector<std::int32_t> expected_ids;
      for (int n = 0; n < c.attempts; ++n) expected_ids.push_back(static_cast<std::int32_t>(c.first_id + n));
      EXPECT_EQ(ids, expected_ids) << c.name;
    } else {
      EXPECT_EQ(gw.connections_accepted(), c.attempts) << c.name;
    }
    if (c.succeeds) {
      EXPECT_EQ((*result)->client_id(), last_id) << c.name;
    } else if (c.close_after_hello) {
      // A close during every handshake surfaces as early eof, all ids taken as TWS error 326.
      EXPECT_THAT(result.error().message, HasSubstr("early eof")) << c.name;
    } else {
      EXPECT_THAT(result.error().message, HasSubstr("326")) << c.name;
    }
  }
}

// A stop seen between attempts ends the loop before the next client id is tried or announced.
TEST(IbkrConnect, NoRetryAfterStop) {
  // The stop is set before connect starts, yet the first attempt still runs and is refused for the
  // taken id 1100; the stop is then seen, so no 1101 line and no second connection follow.
  peers::TwsGatewayOptions opts;
  opts.taken_client_ids = {1100, 1101};
  peers::TwsGateway gw(opts);
  auto [stop_tx, stop_rx] = runtime::watch(false);
  stop_tx.set(true);
  log::Capture cap;
  auto result = runtime::block_on(ibkr::connect(options_for(gw.port()), {}, stop_rx));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Connect cancelled");
  EXPECT_THAT(lines_of(cap, "ladderline::ibkr"), ElementsAreArray({connecting(gw.address(), 1100, 0)}));
  EXPECT_EQ(gw.connections_accepted(), 1);
}

TEST(IbkrConnect, OtherFailuresEndAfterOneAttempt) {
  log::Capture cap;
  // Nothing listens on this port; a refusal is not an in-use error, so there is no second attempt.
  const std::uint16_t port = closed_port();
  auto refused = runtime::block_on(ibkr::connect(options_for(port)));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("Connection refused"));
  EXPECT_THAT(lines_of(cap, "ladderline::ibkr"),
              ElementsAreArray({connecting("127.0.0.1:" + std::to_string(port), 1100, 0)}));
}

// The in-use test is case-sensitive and looks for the digits 326 side by side anywhere, so a port
// number containing them counts while 32 6 does not.
TEST(IbkrConnect, WhatCountsAsAnIdInUse) {
  struct Case {
    const char* text;
    bool in_use;
  } cases[] = {
      {"TWS error 326: Unable to connect as the client id is already in use.", true},
      {"id already in use", true},
      {"Gateway closed the connection during the handshake (early eof)", true},
      {"Failed to connect to 127.0.0.1:43260", true},  // the digits alone are enough
      {"Failed to connect to the gateway: Connection refused", false},
      {"Already In Use", false},
      {"Early EOF", false},
      {"32 6", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ibkr::is_client_id_in_use(c.text), c.in_use) << c.text;
}

TEST(IbkrConnect, AddressDefaults) {
  ibkr::Settings args;
  EXPECT_EQ(ibkr::connection_address(args), "127.0.0.1:4001");
  args.host = "127.0.0.1";
  args.port = 40123;
  EXPECT_EQ(ibkr::connection_address(args), "127.0.0.1:40123");
  args.host = "gateway.internal";
  args.port.reset();
  EXPECT_EQ(ibkr::connection_address(args), "gateway.internal:4001");
}

}  // namespace
