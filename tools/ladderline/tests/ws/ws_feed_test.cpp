// The feed task against the WebSocket relay peer over loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/ssl.h>

#include <thread>

#include "book.hpp"
#include "ws_support.hpp"

using namespace ws_test;
using ladderline::book::DepthOperation;
using ladderline::book::DepthUpdate;
using ladderline::book::Side;
using ladderline::l2_types::CompanyDetails;
using ladderline::l2_types::ControlCommand;
using ladderline::l2_types::RtVolumeUpdate;
using ladderline::l2_types::TradeUpdate;
using ladderline::luld::LuldUpdate;

namespace {

// OpenSSL set up before the runtime starts: its exit-time clean-up then runs after the runtime has
// released every connection, and the leak checker sees no half-freed TLS state.
const bool openssl_ready = [] { return OPENSSL_init_ssl(0, nullptr) == 1; }();

std::string subscribe_json(const std::string& symbol) { return ws_client::subscribe_message(symbol, feed::Levels::L2); }

}  // namespace

// Each case builds a Feed against the one shared server, whose accepted connections are numbered
// in order, so `index` must advance once per case in the order the cases run.
TEST(WsFeedSubscribe, ConnectsToTheKeyedUrlAndSubscribes) {
  struct Case {
    std::string path;
    std::optional<std::string> key;
    bool luld;
    bool l1_only;
    std::string symbol;
    std::string expected_target;
    std::vector<std::string> expected_texts;
    std::string expected_line;
  };
  // In the second case the key is percent-encoded and appended to the existing query with '&': '&'
  // becomes %26, space %20, '/' %2F, and the two UTF-8 bytes of 'é' become %C3%A9. The third
  // case's empty path becomes "/" with '?'. LULD adds a second subscribe message, and l1_only
  // changes both the action and the log prefix.
  const Case cases[] = {
      {"/feed", std::nullopt, false, false, "SUBA", "/feed", {R"({"action":"subscribe","symbol":"SUBA"})"},
       "L2 WS connected, subscribed to SUBA"},
      {"/feed?region=us", "k&y z/é", true, false, "SUBB", "/feed?region=us&api_key=k%26y%20z%2F%C3%A9",
       {R"({"action":"subscribe","symbol":"SUBB"})", R"({"action":"subscribe_luld","symbol":"SUBB"})"},
       "L2 WS connected, subscribed to SUBB (with LULD)"},
      {"", "abc123", false, true, "SUBC", "/?api_key=abc123", {R"({"action":"subscribe_l1","symbol":"SUBC"})"},
       "L1 WS connected, subscribed to SUBC"},
  };
  peers::WsRelayServer server;
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    // A fresh capture per case keeps one case's log lines from satisfying the next case's checks.
    log::Capture cap;
    Feed feed(server.url(c.path), c.key, c.symbol, c.luld, c.l1_only);
    auto conn = server.wait_connection(index++, prompt);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target(), c.expected_target);
    // Waiting for the expected count first means the exact comparison below sees every subscribe
    // message, not a partial list.
    ASSERT_TRUE(conn->wait_texts(c.expected_texts.size(), prompt));
    ASSERT_TRUE(wait_logged(cap, "INFO", c.expected_line));
    EXPECT_EQ(conn->texts(), c.expected_texts);
    EXPECT_TRUE(feed.connected());
    if (c.key) {
      // Neither the raw key nor its encoded query parameter may leak into any log line, including
      // the connect line that names the target.
      for (const auto& line : cap.lines()) EXPECT_EQ(line.find("api_key"), std::string::npos) << line;
    }
  }
}

TEST(WsFeedData, RoutesEveryKindAndWarnsOnSequenceGaps) {
  peers::WsRelayServer server;
  log::Capture cap;
  Feed feed(server.url("/"), std::nullopt, "ROUTE");
  auto& rx = feed.sub.receivers;
  // Dropping the control sender right away must not stop the data path; the frames below still
  // have to arrive.
  feed.sub.control_tx.reset();  // the backend releases it at once; data must keep flowing
  auto conn = server.wait_connection(0, prompt);
  // The subscribe text arriving shows the feed is subscribed before any data frame is sent.
  ASSERT_TRUE(conn && conn->wait_texts(1, prompt));

  // The depth helper takes (sequence, position, operation code, side, price, size, market maker),
  // as the expected records below show. Sequences run 5, 6, 9, then 10 to 14, so the only gap is
  // between 6 and 9.
  conn->send_binary(depth(5, 0, 0, "bid", 101.5, 300, "NSDQ"));
  conn->send_binary(trade(6, 101.52, 100));
  conn->send_binary(rt_volume(9, 12345.0, 101.4));
  conn->send_binary(contract_info(10));
  conn->send_binary(depth_status(11, "Depth delayed"));
  conn->send_binary(luld(12, 111.0, 91.0));
  // This frame carries no sequence number the feed counts: the single gap warning below shows it
  // moved neither the last-seen sequence nor any channel.
  conn->send_binary(std::string("\x91\x01", 2));  // a MessagePack array: refused, state untouched
  // One snapshot frame fans out into one Insert per level, bids before asks, each keeping its own
  // position.
  conn->send_binary(snapshot(13, {{0, "bid", 101.0, 200, "ARCA"}, {1, "ask", 101.9, 50, "BATS"}},
                             {{0, "ask", 102.0, 400, "EDGX"}}));
  // Operation code 2 is a Delete at position 3. Price, size and market maker are empty because a
  // delete only needs the slot.
  conn->send_binary(depth(14, 3, 2, "BID", 0.0, 0, ""));

  const std::vector<DepthUpdate> expected_depth = {
      {"NSDQ", 101.5, 300, 0, Side::Bid, DepthOperation::Insert},
      {"ARCA", 101.0, 200, 0, Side::Bid, DepthOperation::Insert},
      {"BATS", 101.9, 50, 1, Side::Ask, DepthOperation::Insert},
      {"EDGX", 102.0, 400, 0, Side::Ask, DepthOperation::Insert},
      {"", 0.0, 0, 3, Side::Ask, DepthOperation::Delete},
  };
  // All depth records share one channel, so they must come out in frame order: the single update
  // first, then the three snapshot levels, then the delete.
  for (const auto& want : expected_depth) {
    auto got = recv_for(rx.depth_rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(recv_for(rx.trade_rx), (TradeUpdate{"09:30:00.001", 101.52, 100, "ARCA"}));
  EXPECT_EQ(recv_for(rx.rt_volume_rx), (RtVolumeUpdate{12345.0, 101.4}));
  EXPECT_EQ(recv_for(rx.company_info_rx), (CompanyDetails{"Example Corp", "Technology", "Software"}));
  EXPECT_EQ(recv_for(rx.status_rx), std::string("Depth delayed"));
  EXPECT_EQ(recv_for(rx.luld_rx), (LuldUpdate{111.0, 91.0}));

  // Only one line mentions a gap at all, so sequences 10 to 14 after the jump are taken as
  // consecutive.
  EXPECT_EQ(cap.matching("seq gap").size(), 1u);
  // The count comes from last=6 and got=9: 9 - 6 - 1 = 2 messages missed.
  EXPECT_EQ(count_logged(cap, "WARN", "L2 seq gap: 2 messages missed (last=6, got=9)"), 1u);
  EXPECT_TRUE(feed.connected());
}

TEST(WsFeedData, AnswersHeartbeatsAndProtocolPingsOnly) {
  peers::WsRelayServer server;
  Feed feed(server.url("/"), std::nullopt, "BEAT");
  auto conn = server.wait_connection(0, prompt);
  ASSERT_TRUE(conn && conn->wait_texts(1, prompt));

  // None of these is a heartbeat; the one "Ping" at the end is answered, and nothing before it.
  for (const char* text : {R"({"type":"ping"})", "not json", R"({"type":"Status","message":"relay ok"})",
                           R"({"type":7})", R"(["Ping"])", R"({"kind":"Ping"})", R"("Ping")"}) {
    // Each variant is sent as a text frame. If any of them were answered, the later count of two
    // texts would already be reached by a wrong pong.
    conn->send_text(text);
  }
  // Extra fields next to "type":"Ping" do not stop it from being treated as a heartbeat.
  conn->send_text(R"({"type":"Ping","ts":1})");
  // The two texts are the subscribe and exactly one pong. Because frames are handled in order, a
  // reply to any earlier variant would have shown up here first.
  ASSERT_TRUE(conn->wait_texts(2, prompt));
  conn->send_ping("hb-42");
  // An empty ping payload must also be echoed, and in order after "hb-42".
  conn->send_ping("");
  ASSERT_TRUE(conn->wait_pongs(2, prompt));
  EXPECT_EQ(conn->pongs(), (std::vector<std::string>{"hb-42", ""}));
  EXPECT_EQ(conn->texts(), (std::vector<std::string>{subscribe_json("BEAT"), R"({"action":"pong"})"}));

  // Text frames never reach the feed channels, and data still flows afterwards.
  conn->send_binary(depth(1, 0, 1, "bid", 10.0, 5));
  auto got = recv_for(feed.sub.receivers.depth_rx);
  ASSERT_TRUE(got);
  // Operation code 1 maps to an Update.
  EXPECT_EQ(got->operation, DepthOperation::Update);
  // The Status text frame sent above must not have been forwarded as a status record; only binary
  // frames feed the channels.
  EXPECT_TRUE(feed.sub.receivers.status_rx.try_recv().value == std::nullopt);
}

TEST(WsFeedData, SendsTheDepthRequestOfASetDepthCommand) {
  peers::WsRelayServer server;
  Feed feed(server.url("/"), std::nullopt, "CMD");
  auto conn = server.wait_connection(0, prompt);
  ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
  ControlCommand command{ControlCommand::SetDepth{25}};
  // block_on drives the async send from the test thread; it fails if the task no longer holds the
  // control receiver.
  ASSERT_TRUE(runtime::block_on(feed.sub.control_tx.send(std::move(command))));
  ASSERT_TRUE(conn->wait_texts(2, prompt));
  // Index 0 is the subscribe message. The depth request is the second text and names the feed's
  // own symbol.
  EXPECT_EQ(conn->texts()[1], R"({"action":"set_depth","depth":25,"symbol":"CMD"})");
}

TEST(WsFeedData, DroppedReceiverEndsTheTaskOnlyForDepthTradeAndVolume) {
  enum class Drop { Depth, Trade, RtVolume, CompanyInfo, Status, Luld };
  struct Case {
    Drop drop;
    std::string symbol;
    std::string frame;
    bool ends;
  };
  // Only the dropped receiver differs between cases. Note that a snapshot with the depth receiver
  // gone does not end the task, while a plain depth update does.
  const Case cases[] = {
      {Drop::Trade, "DROPT", trade(1, 10.0, 1), true},
      {Drop::RtVolume, "DROPV", rt_volume(1, 100.0, 10.0), true},
      {Drop::Depth, "DROPD", depth(1, 0, 0, "bid", 10.0, 1), true},
      {Drop::Depth, "DROPS", snapshot(1, {{0, "bid", 10.0, 1, "A"}}, {}), false},
      {Drop::Luld, "DROPL", luld(1, 11.0, 9.0), false},
      {Drop::CompanyInfo, "DROPC", contract_info(1), false},
      {Drop::Status, "DROPX", depth_status(1, "x"), false},
  };
  peers::WsRelayServer server;
  // As above, connections on the shared server are numbered in case order.
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    log::Capture cap;
    Feed feed(server.url("/"), std::nullopt, c.symbol);
    auto& rx = feed.sub.receivers;
    auto conn = server.wait_connection(index++, prompt);
    ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
    switch (c.drop) {
      case Drop::Depth: rx.depth_rx.reset(); break;
      case Drop::Trade: rx.trade_rx.reset(); break;
      case Drop::RtVolume: rx.rt_volume_rx.reset(); break;
      case Drop::CompanyInfo: rx.company_info_rx.reset(); break;
      case Drop::Status: rx.status_rx.reset(); break;
      case Drop::Luld: rx.luld_rx.reset(); break;
    }
    conn->send_binary(c.frame);
    if (c.ends) {
      // Ending the task closes the socket with a close frame. The peer reports 0 when that frame
      // carries no status code.
      ASSERT_TRUE(conn->wait_close_frame(prompt));
      EXPECT_EQ(conn->close_code(), 0u);  // no status code
      EXPECT_TRUE(feed.ended());
      // An ended task must not schedule a reconnect.
      EXPECT_EQ(cap.matching("reconnecting").size(), 0u);
    } else {
      // The record is dropped and the connection goes on.
      conn->send_binary(trade(2, 10.5, 7));
      auto got = recv_for(rx.trade_rx);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size, 7);
      EXPECT_FALSE(conn->ended());
      EXPECT_TRUE(feed.connected());
    }
  }
}

TEST(WsFeedShutdown, EndsTheTaskInEveryState) {
  enum class When { BeforeConnect, DuringConnect, WhileConnected, SenderReleased, WhileWaiting };
  struct Case {
    When when;
    std::string symbol;
    std::string expected_line;  // empty: the task ends silently
  };
  const Case cases[] = {
      {When::BeforeConnect, "SDA", "L2 WS task: shutdown before connect for SDA"},
      {When::DuringConnect, "SDB", "L2 WS task: shutdown during connect for SDB"},
      {When::WhileConnected, "SDC", "L2 WS task: shutdown signal for SDC, closing"},
      {When::SenderReleased, "SDD", "L2 WS task: shutdown signal for SDD, closing"},
      {When::WhileWaiting, "SDE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    peers::WsRelayServer server;
    log::Capture cap;
    auto signal = feed::shutdown_signal();
    // With the signal already set, the task must not open a connection at all, as the accepted
    // count of 0 checks below.
    if (c.when == When::BeforeConnect) signal.tx.set(true);
    // A stalled handshake keeps the connect pending, so the signal lands mid-connect once the TCP
    // accept has been seen.
    if (c.when == When::DuringConnect) server.set_handshake(peers::HandshakeMode::Stall);
    // A refused handshake makes the first attempt fail, which puts the task into its 5 s reconnect
    // wait before the signal is sent.
    if (c.when == When::WhileWaiting) server.set_handshake(peers::HandshakeMode::Refuse);
    auto sub = ws_client::subscribe(server.url("/"), std::nullopt, c.symbol, signal.rx, feed::Luld::Off,
                                    feed::Levels::L2);
    // The control sender is dropped in every case, so shutdown can only come from the signal.
    sub.control_tx.reset();

    std::shared_ptr<peers::WsRelayConnection> conn;
    switch (c.when) {
      case When::BeforeConnect: break;
      case When::DuringConnect:
        ASSERT_TRUE(server.wait_accepted(1, prompt));
        signal.tx.set(true);
        break;
      case When::WhileConnected:
      case When::SenderReleased:
        conn = server.wait_connection(0, prompt);
        ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
        ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS connected, subscribed to " + c.symbol));
        if (c.when == When::WhileConnected) {
          signal.tx.set(true);
        } else {
          // Dropping the signal's sender is treated like setting it: the test expects the same
          // "shutdown signal" line and a close.
          signal.tx.reset();
        }
        break;
      case When::WhileWaiting:
        ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS disconnected for " + c.symbol + ", reconnecting in 5s..."));
        signal.tx.set(true);
        break;
    }
    // Ended well before a 5 s wait could have run out.
    EXPECT_TRUE(closed_within(sub.receivers.depth_rx, 3000ms));
    if (!c.expected_line.empty()) {
      EXPECT_EQ(count_logged(cap, "INFO", c.expected_line), 1u);
    }
    // The waiting case ends without any shutdown line; every other case logs exactly one.
    EXPECT_EQ(cap.matching("shutdown").size(), c.expected_line.empty() ? 0u : 1u);
    if (conn) {
      ASSERT_TRUE(conn->wait_close_frame(prompt));
      EXPECT_EQ(conn->close_code(), 0u);
      // After the close the shared connected flag must be false again.
      EXPECT_FALSE(sub.feed_connected->load());
    }
    if (c.when == When::BeforeConnect) {
      EXPECT_EQ(server.accepted(), 0u);
    }
    if (c.when == When::WhileWaiting) {
      // One accepted connection means the task made no new attempt after the signal.
      EXPECT_EQ(server.accepted(), 1u);
    }
  }
}

// A loopback port with nothing listening on it.
std::uint16_t unused_port() {
  // Binding port 0 makes the OS choose a free port. The acceptor is closed on return, leaving that
  // port with no listener, so a connect to it is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(WsFeedConnect, FailureLogsTheSettingNeverTheKey) {
  const auto root = std::filesystem::temp_directory_path() / ("ws-connect-" + std::to_string(::getpid()));
  TestCa good(root, "localhost");
  TestCa other(root, "relay.test");
  TestCa stranger(root, "stranger");
  ::setenv("SSL_CERT_FILE", good.ca().c_str(), 1);

  peers::WsRelayServer refusing;
  refusing.set_handshake(peers::HandshakeMode::Refuse);
  peers::WsRelayServer untrusted(stranger.server());
  peers::WsRelayServer misnamed(other.server());
  const std::uint16_t closed_port = unused_port();
  struct Case {
    std::string remote;
    std::string symbol;
    std::string error_part;  // a piece of the error text
  };
  // Each case fails at a different point: a declined handshake, a refused TCP connect, a
  // non-WebSocket scheme, a URL with no host, a certificate from an untrusted CA, and a trusted
  // certificate for "relay.test" reached as "localhost". The last two both surface as "certificate
  // verify failed".
  const Case cases[] = {
      {refusing.url("/feed"), "CFA", "declined"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/feed", "CFB", "refused"},
      {"http://127.0.0.1:1/feed", "CFC", "scheme"},
      {"ws://", "CFD", "host"},
      {untrusted.url("/feed", "localhost"), "CFE", "certificate verify failed"},
      {misnamed.url("/feed", "localhost"), "CFF", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    log::Capture cap;
    // This key contains '&' and a space, so its raw form and its encoded form (se%26cr) are both
    // searched for below.
    Feed feed(c.remote, "se&cr et", c.symbol);
    ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS disconnected for " + c.symbol + ", reconnecting in 5s..."));
    // The warning quotes the remote exactly as configured, without the appended api_key; exactly
    // one such line is expected per attempt.
    auto failed = cap.matching(needle("WARN", "L2 WS connect failed (" + c.remote + "): "));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(c.error_part), std::string::npos) << failed[0];
    for (const auto& line : cap.lines()) {
      EXPECT_EQ(line.find("api_key"), std::string::npos) << line;
      EXPECT_EQ(line.find("se%26cr"), std::string::npos) << line;
      EXPECT_EQ(line.find("se&cr"), std::string::npos) << line;
    }
    EXPECT_FALSE(feed.connected());
  }
  std::filesystem::remove_all(root);
}

TEST(WsFeedConnect, AFailedConnectNamesTheStepThatFailed) {
  const auto root = std::filesystem::temp_directory_path() / ("ws-steps-" + std::to_string(::getpid()));
  TestCa good(root, "localhost");
  TestCa stranger(root, "stranger");
  ::setenv("SSL_CERT_FILE", good.ca().c_str(), 1);

  peers::WsRelayServer refusing;
  refusing.set_handshake(peers::HandshakeMode::Refuse);
  peers::WsRelayServer untrusted(stranger.server());
  const std::uint16_t closed_port = unused_port();
  // The ".invalid" top-level name is reserved never to resolve, which forces a failure in the
  // resolve step. The other three cases fail at the TCP connect, the TLS handshake and the
  // WebSocket upgrade.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://no-such-relay.invalid/feed", "resolve: "},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/feed", "connect: "},
      {untrusted.url("/feed", "localhost"), "TLS handshake: "},
      {refusing.url("/feed"), "WebSocket handshake: "},
  };
  for (const auto& [remote, step] : cases) {
    SCOPED_TRACE(remote);
    log::Capture cap;
    Feed feed(remote, std::nullopt, "STEP");
    ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS disconnected for STEP, reconnecting in 5s..."));
    auto failed = cap.matching(needle("WARN", "L2 WS connect failed (" + remote + "): " + step));
    EXPECT_EQ(failed.size(), 1u);
  }
  std::filesystem::remove_all(root);
}

TEST(WsFeedConnect, VerifiesTheRelayOverTlsByHostNameOrAddress) {
  const auto root = std::filesystem::temp_directory_path() / ("ws-tls-" + std::to_string(::getpid()));
  TestCa ca(root, "localhost");
  ::setenv("SSL_CERT_FILE", ca.ca().c_str(), 1);
  peers::WsRelayServer server(ca.server());
  // The same certificate must verify whether the relay is reached by host name or by literal
  // address.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The current count is taken before the new Feed so that the wait picks up this iteration's
    // connection.
    auto index = server.connection_count();
    Feed feed(server.url("/tls?x=1", host), "key", "TLS");
    auto conn = server.wait_connection(index, prompt);
    ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
    // The key joins the existing query with '&', and the target path and query are kept as given.
    EXPECT_EQ(conn->target(), "/tls?x=1&api_key=key");
    conn->send_binary(depth(1, 2, 0, "ask", 55.25, 10, "IEX"));
    auto got = recv_for(feed.sub.receivers.depth_rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (DepthUpdate{"IEX", 55.25, 10, 2, Side::Ask, DepthOperation::Insert}));
    // Stopping must close the connection with a close frame before the next iteration builds a new
    // Feed.
    feed.stop();
    ASSERT_TRUE(conn->wait_close_frame(prompt));
  }
  std::filesystem::remove_all(root);
}

// Frames that arrive together are taken in runs without a trip through the scheduler each: a
// burst far longer than a run must still arrive whole and in order, and the connection must go on
// answering heartbeats and pings afterwards, over plain TCP and over TLS.
TEST(WsFeedData, ABurstArrivesWholeAndInOrder) {
  // 5000 frames is far more than one run of frames is handled in.
  constexpr std::int64_t frames = 5000;
  std::vector<std::string> burst;
  for (std::int64_t i = 1; i <= frames; ++i)
    burst.push_back(depth(static_cast<std::uint64_t>(i), i % 10, 1, i % 2 ? "ask" : "bid", 100.0 + 0.01 * (i % 10), i));

  const auto root = std::filesystem::temp_directory_path() / ("ws-burst-" + std::to_string(::getpid()));
  TestCa ca(root, "localhost");
  ::setenv("SSL_CERT_FILE", ca.ca().c_str(), 1);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto server = tls ? std::make_unique<peers::WsRelayServer>(ca.server()) : std::make_unique<peers::WsRelayServer>();
    log::Capture cap;
    Feed feed(server->url("/", "localhost"), std::nullopt, "BURST");
    auto conn = server->wait_connection(0, prompt);
    ASSERT_TRUE(conn && conn->wait_texts(1, prompt));

    // All frames are written at once, so many of them reach the client together.
    conn->blast_binary(burst, frames);
    for (std::int64_t i = 1; i <= frames; ++i) {
      auto got = recv_for(feed.sub.receivers.depth_rx);
      ASSERT_TRUE(got) << "frame " << i;
      ASSERT_EQ(got->size, i);
    }
    EXPECT_TRUE(cap.matching("seq gap").empty());

    // After the burst the same connection must still answer both a heartbeat text and a protocol
    // ping.
    conn->send_text(R"({"type":"Ping"})");
    conn->send_ping("after-burst");
    ASSERT_TRUE(conn->wait_texts(2, prompt));
    ASSERT_TRUE(conn->wait_pongs(1, prompt));
    EXPECT_EQ(conn->texts().back(), R"({"action":"pong"})");
    EXPECT_EQ(conn->pongs(), (std::vector<std::string>{"after-burst"}));
    feed.stop();
    EXPECT_TRUE(conn->wait_close_frame(prompt));
  }
  std::filesystem::remove_all(root);
}

TEST(WsFeedConnect, LostConnectionLogsAnErrorOnlyForAReadError) {
  const auto root = std::filesystem::temp_directory_path() / ("ws-lost-" + std::to_string(::getpid()));
  TestCa ca(root, "localhost");
  ::setenv("SSL_CERT_FILE", ca.ca().c_str(), 1);
  struct Case {
    bool tls;
    // An orderly end of TCP without a close frame counts as a loss, so it is reconnected, but the
    // test expects no error line for it.
    bool reset;  // else an orderly end of TCP, without a close frame (nor TLS close_notify)
    std::string symbol;
  };
  const Case cases[] = {{false, false, "LOSTA"}, {false, true, "LOSTB"}, {true, false, "LOSTC"}, {true, true, "LOSTD"}};
  peers::WsRelayServer plain;
  peers::WsRelayServer secure(ca.server());
  std::size_t plain_index = 0;
  std::size_t secure_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto& server = c.tls ? secure : plain;
    log::Capture cap;
    Feed feed(server.url("/", "localhost"), std::nullopt, c.symbol);
    // Each server numbers its own connections, so each keeps a separate index.
    auto conn = server.wait_connection(c.tls ? secure_index++ : plain_index++, prompt);
    ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
    ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS connected, subscribed to " + c.symbol));
    c.reset ? conn->reset() : conn->drop();
    ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS disconnected for " + c.symbol + ", reconnecting in 5s..."));
    EXPECT_FALSE(feed.connected());
    // Only a reset, which surfaces as a read error, may produce an "L2 WS error" line.
    EXPECT_EQ(cap.matching(needle("ERROR", "L2 WS error: ")).size(), c.reset ? 1u : 0u);
  }
  std::filesystem::remove_all(root);
}

namespace {

// The start of a server frame (unmasked): FIN and the opcode, then the length in its shortest form.
std::string frame_head(unsigned char first, std::uint64_t length) {
  // The mask bit stays clear because server frames are unmasked.
  std::string out(1, static_cast<char>(first));
  // This follows the WebSocket length rule. Under 126 the length fits in the second byte; up to
  // 0xffff the marker 126 is followed by 2 big-endian bytes; beyond that 127 is followed by 8. For
  // example, 300 gives 126, 0x01, 0x2c.
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return out;
}

std::string reconnect_line(const std::string& symbol) {
  return "L2 WS disconnected for " + symbol + ", reconnecting in 5s...";
}

}  // namespace

// A frame that has begun and then receives nothing for the stall limit is a lost connection:
// an error line, `feed_connected` false and the reconnect wait, over plain TCP and over TLS.
TEST(WsFeedStall, AFrameThatStopsArrivingIsALostConnection) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a header announcing 16 MiB", frame_head(0x82, 16u << 20)},
      {"inside the extended length", frame_head(0x82, 16u << 20).substr(0, 5)},
      {"half a payload", frame_head(0x82, 1000) + std::string(500, 'x')},
      {"a text frame", frame_head(0x81, 300) + "{\"type\":"},
  };
  const auto root = std::filesystem::temp_directory_path() / ("ws-stall-" + std::to_string(::getpid()));
  TestCa ca(root, "localhost");
  ::setenv("SSL_CERT_FILE", ca.ca().c_str(), 1);
  ws_client::Options options;
  // A short limit keeps the test quick. The error line then reports it as 0.3s.
  options.frame_stall_timeout = 300ms;
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "wss: " : "ws: ") + c.name);
      auto server = tls ? std::make_unique<peers::WsRelayServer>(ca.server()) : std::make_unique<peers::WsRelayServer>();
      log::Capture cap;
      Feed feed(server->url("/", "localhost"), std::nullopt, "STALL", false, false, options);
      auto conn = server->wait_connection(0, prompt);
      ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
      // A complete frame first proves the connection is live, so the stall that follows happens
      // mid-session rather than during setup.
      conn->send_binary(depth(1, 0, 0, "bid", 10.0, 100));
      ASSERT_TRUE(recv_for(feed.sub.receivers.depth_rx));
      EXPECT_TRUE(feed.connected());

      conn->send_raw(c.bytes);
      ASSERT_TRUE(wait_logged(cap, "ERROR", "L2 WS error: frame stalled: nothing received for 0.3s"));
      ASSERT_TRUE(wait_logged(cap, "INFO", reconnect_line("STALL")));
      EXPECT_FALSE(feed.connected());
      EXPECT_TRUE(conn->wait_ended(prompt));
      // Exactly one error line in total: the stall must not also be reported as a separate read
      // error.
      EXPECT_EQ(cap.matching(needle("ERROR", "")).size(), 1u);
    }
  }
  std::filesystem::remove_all(root);
}

// Only a frame that has begun is bounded: frames of every length form, control frames and a
// frame whose bytes keep coming slowly pass, and a pause between frames longer than the stall
// limit is only the wait for the next frame. The relay's pacing is the test's own.
TEST(WsFeedStall, PausesBetweenFramesAndSlowFramesAreNoStall) {
  constexpr auto stall = 1000ms;
  ws_client::Options options;
  options.frame_stall_timeout = stall;
  peers::WsRelayServer server;
  log::Capture cap;
  Feed feed(server.url("/"), std::nullopt, "SLOW", false, false, options);
  auto conn = server.wait_connection(0, prompt);
  ASSERT_TRUE(conn && conn->wait_texts(1, prompt));
  auto& depth_rx = feed.sub.receivers.depth_rx;

  // These frames cover every header length form plus a control frame. The 70000-byte frame needs
  // the 64-bit length and fails to decode, but it is still read in full and does not stall.
  conn->send_binary(depth(1, 0, 0, "bid", 10.0, 1));
  conn->send_text(R"({"type":"Status","message":")" + std::string(300, 's') + R"("})");  // a 16-bit length
  conn->send_binary(std::string(70000, '\xc1'));  // a 64-bit length; does not decode
  conn->send_ping("p");
  conn->send_binary(depth(2, 0, 1, "bid", 10.0, 2));
  // Only the two decodable depth frames come out, in order, identified by their sizes 1 and 2.
  for (std::int64_t size : {1, 2}) {
    auto got = recv_for(depth_rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, size);
  }
  ASSERT_TRUE(conn->wait_pongs(1, prompt));

  // An idle gap of three times the limit between frames must not count as a stall.
  std::this_thread::sleep_for(3 * stall);
  conn->send_binary(depth(3, 0, 1, "bid", 10.0, 3));
  auto after_pause = recv_for(depth_rx);
  ASSERT_TRUE(after_pause);
  EXPECT_EQ(after_pause->size, 3);

  // One frame in pieces a quarter of the limit apart: twice the limit in all.
  const std::string slow = frame_head(0x82, depth(4, 0, 1, "bid", 10.0, 4).size()) + depth(4, 0, 1, "bid", 10.0, 4);
  // Integer division makes each piece start where the previous one ended, and the last piece ends
  // at slow.size(). The 8 pieces, with a quarter-limit sleep after each, span about twice the
  // limit, yet no single gap reaches it.
  const std::size_t pieces = 8;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = slow.size() * i / pieces;
    const std::size_t to = slow.size() * (i + 1) / pieces;
    conn->send_raw(slow.substr(from, to - from));
    std::this_thread::sleep_for(stall / 4);
  }
  auto dripped = recv_for(depth_rx);
  ASSERT_TRUE(dripped);
  EXPECT_EQ(dripped->size, 4);

  EXPECT_EQ(cap.matching(needle("ERROR", "")).size(), 0u);
  EXPECT_EQ(cap.matching("reconnecting").size(), 0u);
  EXPECT_FALSE(conn->ended());
  EXPECT_TRUE(feed.connected());
  // Sequences 1 to 4 are consecutive, so no gap warning is expected from the skipped undecodable
  // frame either.
  EXPECT_TRUE(cap.matching("seq gap").empty());
}

// The limit itself, waited out: 60 s after the last byte of a frame that has begun, then the
// usual 5 s pause and a new connection, on which the feed is live again.
TEST(WsFeedStallWaiting, TheLimitIsSixtySecondsInsideAFrame) {
  peers::WsRelayServer server;
  log::Capture cap;
  Feed feed(server.url("/"), std::nullopt, "WAIT");
  auto first = server.wait_connection(0, prompt);
  ASSERT_TRUE(first && first->wait_texts(1, prompt));
  ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS connected, subscribed to WAIT"));
  const auto sent = std::chrono::steady_clock::now();
  // A 16 MiB header with nothing after it leaves a frame begun and unfinished under the default
  // limit.
  first->send_raw(frame_head(0x82, 16u << 20));
  // 75 s leaves margin beyond the 60 s limit.
  ASSERT_TRUE(wait_logged(cap, "ERROR", "L2 WS error: frame stalled: nothing received for 60s", 75s));
  ASSERT_TRUE(wait_logged(cap, "INFO", reconnect_line("WAIT")));
  EXPECT_FALSE(feed.connected());
  ASSERT_TRUE(first->wait_ended(prompt));
  // The peer's recorded end time shows the connection was not dropped before the full 60 s had
  // passed.
  EXPECT_GE(*first->ended_at() - sent, 60s);
  // Clearing the capture means the connected line matched below can only come from the second
  // connection.
  cap.clear();
  // 12 s covers the 5 s reconnect pause plus connect and subscribe time.
  auto second = server.wait_connection(1, 12s);
  ASSERT_TRUE(second && second->wait_texts(1, prompt));
  ASSERT_TRUE(wait_logged(cap, "INFO", "L2 WS connected, subscribed to WAIT"));
  EXPECT_TRUE(feed.connected());
}
