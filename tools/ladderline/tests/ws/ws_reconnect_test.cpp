// The 5 s reconnect wait after each way a connection can be lost or never made (each case waits
// it out once).
#include <gtest/gtest.h>

#include "ws_support.hpp"

using namespace ws_test;

namespace {

constexpr auto reconnect_limit = 12000ms;
constexpr auto at_least = 4900ms;

std::string reconnect_line(const std::string& symbol) {
  return "L2 WS disconnected for " + symbol + ", reconnecting in 5s...";
}

}  // namespace

TEST(WsReconnect, CloseFrameReconnectsAfterFiveSecondsWithFreshSubscribeAndSequence) {
  peers::WsRelayServer server;
  log::Capture cap;
  Feed feed(server.url("/"), std::nullopt, "RECA");
  auto& depth_rx = feed.sub.receivers.depth_rx;
  auto first = server.wait_connection(0, prompt);
  ASSERT_TRUE(first && first->wait_texts(1, prompt));
  first->send_binary(depth(10, 0, 0, "bid", 1.0, 1));
  ASSERT_TRUE(recv_for(depth_rx));

  first->send_close();
  ASSERT_TRUE(wait_logged(cap, "INFO", reconnect_line("RECA")));
  EXPECT_FALSE(feed.connected());
  EXPECT_EQ(cap.matching(needle("ERROR", "")).size(), 0u);
  cap.clear();

  auto second = server.wait_connection(1, reconnect_limit);
  ASSERT_TRUE(second && second->wait_texts(1, prompt));
  ASSERT_TRUE(first->ended_at());
  EXPECT_GE(second->accepted_at() - *first->ended_at(), at_least);
  EXPECT_EQ(second->texts(), std::vector<std::string>{ws_client::subscribe_message("RECA", feed::Levels::L2)});
  ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS connected, subscribed to RECA"));
  EXPECT_EQ(count_logged(cap, "INFO", "L2 WS connected, subscribed to RECA"), 1u);
  EXPECT_TRUE(feed.connected());

  // The sequence state starts again at 0: 20 after 10 is no gap, 22 after 20 is one.
  second->send_binary(depth(20, 0, 1, "bid", 1.0, 2));
  second->send_binary(depth(22, 0, 1, "bid", 1.0, 3));
  ASSERT_TRUE(recv_for(depth_rx));
  ASSERT_TRUE(recv_for(depth_rx));
  EXPECT_EQ(cap.matching("seq gap").size(), 1u);
  EXPECT_EQ(count_logged(cap, "WARN", "L2 seq gap: 1 messages missed (last=20, got=22)"), 1u);
}

TEST(WsReconnect, FailedSubscribeSendRetriesAfterFiveSecondsWithoutReconnectLine) {
  // The relay resets the connection while the client is still writing a subscribe too large for
  // the socket to take at once.
  peers::WsRelayOptions narrow;
  narrow.narrow_window = true;
  peers::WsRelayServer server(narrow);
  server.set_handshake(peers::HandshakeMode::AcceptThenResetOnData);
  log::Capture cap;
  Feed feed(server.url("/"), std::nullopt, std::string(1 << 20, 'Z'));
  auto first = server.wait_connection(0, prompt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(cap.wait_for(needle("WARN", "L2 WS subscribe send failed: "), prompt));
  EXPECT_FALSE(feed.connected());
  cap.clear();

  auto second = server.wait_connection(1, reconnect_limit);
  ASSERT_TRUE(second);
  ASSERT_TRUE(cap.wait_for(needle("WARN", "L2 WS subscribe send failed: "), prompt));
  ASSERT_TRUE(first->ended_at());
  EXPECT_GE(second->accepted_at() - *first->ended_at(), at_least);
  // Nothing but the failure in between: no reconnect line, no connected line.
  EXPECT_EQ(cap.matching("ladderline::ws_client").size(), 1u);
  EXPECT_FALSE(feed.connected());
}

TEST(WsReconnect, RefusedHandshakeIsRetriedEveryFiveSeconds) {
  peers::WsRelayServer server;
  server.set_handshake(peers::HandshakeMode::Refuse);
  log::Capture cap;
  Feed feed(server.url("/relay"), "k", "RECC");
  auto first = server.wait_connection(0, prompt);
  auto second = server.wait_connection(1, reconnect_limit);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->ended_at());
  EXPECT_GE(second->accepted_at() - *first->ended_at(), at_least);
  EXPECT_EQ(second->target(), "/relay?api_key=k");
  EXPECT_GE(cap.matching(needle("WARN", "L2 WS connect failed (" + server.url("/relay") + "): ")).size(), 1u);
  EXPECT_GE(count_logged(cap, "INFO", reconnect_line("RECC")), 1u);
}

// A relay that takes the TCP connection and never completes the opening handshake, or drips its
// answer, is given up at the handshake limit and retried like any failed connect.
TEST(WsReconnect, AnUnfinishedOpeningHandshakeIsBoundedThenRetried) {
  const auto root = std::filesystem::temp_directory_path() / ("ws-handshake-" + std::to_string(::getpid()));
  TestCa ca(root, "localhost");
  ::setenv("SSL_CERT_FILE", ca.ca().c_str(), 1);
  struct Case {
    std::string name;
    peers::HandshakeMode mode;
    bool tls;
    std::string step;  // the step the time-out names
    std::chrono::milliseconds timeout;  // over TLS long enough for the trust store to load on a busy machine
  };
  const Case cases[] = {
      {"no answer", peers::HandshakeMode::Stall, false, "WebSocket handshake", 300ms},
      {"no TLS answer", peers::HandshakeMode::Stall, true, "TLS handshake", 3s},
      {"101 dripped", peers::HandshakeMode::Drip, false, "WebSocket handshake", 300ms},
      {"101 dripped over TLS", peers::HandshakeMode::Drip, true, "WebSocket handshake", 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_client::Options options;
    options.handshake_timeout = c.timeout;
    auto server = c.tls ? std::make_unique<peers::WsRelayServer>(ca.server()) : std::make_unique<peers::WsRelayServer>();
    server->set_handshake(c.mode);
    log::Capture cap;
    const std::string remote = server->url("/", "localhost");
    Feed feed(remote, std::nullopt, "HSK", false, false, options);
    ASSERT_TRUE(wait_logged(cap, "WARN", "L2 WS connect failed (" + remote + "): " + c.step + " timed out"));
    ASSERT_TRUE(wait_logged(cap, "INFO", reconnect_line("HSK")));
    EXPECT_FALSE(feed.connected());
    EXPECT_EQ(cap.matching("connected, subscribed").size(), 0u);
    if (&c == &cases[0]) {
      // The usual pause, then a new attempt that is bounded the same way.
      cap.clear();
      ASSERT_TRUE(server->wait_accepted(2, reconnect_limit));
      ASSERT_TRUE(wait_logged(cap, "WARN", "L2 WS connect failed (" + remote + "): " + c.step + " timed out"));
    }
  }
  std::filesystem::remove_all(root);
}
