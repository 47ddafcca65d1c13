// The QUIC feed task end to end: the relay peer's datagrams and streams reach the feed channels,
// shutdown at each stage, reconnection, and the end of a run when the depth reader goes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "feed.hpp"
#include "log.hpp"
#include "quic_client.hpp"
#include "loopback_certificates.hpp"
#include "quic_relay.hpp"
#include "runtime/runtime.hpp"

namespace ladderline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using quic::Bytes;
using runtime::Awaitable;
using runtime::block_on;
using testing::LoopbackCertificates;

const auto* const certificates_env = (LoopbackCertificates::install(), &LoopbackCertificates::get());

constexpr auto limit = std::chrono::seconds(10);

Bytes packed(const msgpack::sbuffer& buf) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
               reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size());
}

Bytes trade_envelope(std::uint64_t seq, double price) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(7);
  pk.pack(std::string("seq"));
  pk.pack(seq);
  pk.pack(std::string("type"));
  pk.pack(std::string("trade"));
  pk.pack(std::string("symbol"));
  pk.pack(std::string("AAPL"));
  pk.pack(std::string("time"));
  pk.pack(std::string("09:30:00"));
  pk.pack(std::string("price"));
  pk.pack(price);
  pk.pack(std::string("size"));
  pk.pack(100);
  pk.pack(std::string("exchange"));
  pk.pack(std::string("ARCA"));
  return packed(buf);
}

// A depth envelope of exactly `total` bytes: an unknown key carries the padding.
Bytes padded_depth_envelope(std::uint64_t seq, std::int32_t position, std::size_t total) {
  auto pack = [&](std::size_t pad) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(8);
    pk.pack(std::string("seq"));
    pk.pack(seq);
    pk.pack(std::string("type"));
    pk.pack(std::string("depth"));
    pk.pack(std::string("symbol"));
    pk.pack(std::string("AAPL"));
    pk.pack(std::string("position"));
    pk.pack(position);
    pk.pack(std::string("operation"));
    pk.pack(0);
    pk.pack(std::string("side"));
    pk.pack(std::string("ask"));
    pk.pack(std::string("price"));
    pk.pack(10.5);
    pk.pack(std::string("size"));
    pk.pack(300);
    pk.pack(std::string("pad"));
    pk.pack_str(static_cast<std::uint32_t>(pad));
    const std::string body(pad, 'p');
    pk.pack_str_body(body.data(), static_cast<std::uint32_t>(pad));
    return packed(buf);
  };
  const auto base = pack(70000).size() - 70000;
  auto out = pack(total - base);
  EXPECT_EQ(out.size(), total);
  return out;
}

Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

Bytes announce(std::uint32_t n, std::size_t body) {
  Bytes b = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
  b.resize(4 + body, 0xc1);
  return b;
}

// Seconds since the epoch from a log line's stamp ("2026-03-02T14:30:05.123456Z ...").
double stamp_of(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micros) != 7) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + micros / 1e6;
}

peers::QuicRelayOptions relay_options() {
  peers::QuicRelayOptions o;
  o.certificate = LoopbackCertificates::get().loopback();
  return o;
}

// The backend's side of one feed: the receivers, the command sender and the shutdown signal.
struct Feed {
  feed::StopSignal shutdown = feed::shutdown_signal();
  quic_client::Subscription sub;

  Feed(const std::string& url, std::optional<std::string> key, bool luld)
      : sub(quic_client::subscribe(url, std::move(key), "AAPL", shutdown.rx, luld ? feed::Luld::On : feed::Luld::Off,
                                 feed::Levels::L2)) {}

  template <class T>
  std::optional<T> next(runtime::Receiver<T>& rx) {
    return block_on([](runtime::Receiver<T>* r) -> Awaitable<std::optional<T>> {
      auto deadline = runtime::Clock::now() + limit;
      runtime::Select sel;
      for (;;) {
        sel.arm(*r);
        auto got = r->try_recv();
        if (got.value) co_return std::move(got.value);
        if (got.closed || runtime::Clock::now() >= deadline) co_return std::nullopt;
        co_await sel.wait_until(deadline);
      }
    }(&rx));
  }
  // The task ended once every sending end is gone (seen on the trade channel, which the tests
  // keep open and seldom fill).
  bool wait_until_task_ended() {
    for (;;) {
      auto r = block_on([](runtime::Receiver<feed::TradeUpdate>* rx) -> Awaitable<runtime::TryRecv<feed::TradeUpdate>> {
        auto deadline = runtime::Clock::now() + limit;
        runtime::Select sel;
        for (;;) {
          sel.arm(*rx);
          auto got = rx->try_recv();
          if (got.ready() || runtime::Clock::now() >= deadline) co_return got;
          co_await sel.wait_until(deadline);
        }
      }(&sub.receivers.trade_rx));
      if (r.closed) return true;
      if (!r.value) return false;
    }
  }
};

TEST(QuicFeed, SubscribesThenRoutesDatagramsAndStreamsInOrder) {
  auto options = relay_options();
  options.lines_before_script = 2;
  options.script = {
      peers::RelayStep::datagrams({peers::depth_envelope(1, 0, 10.0, 100), peers::depth_envelope(2, 1, 10.1, 200),
                                   raw({0x93, 0x01, 0x02, 0x03}),  // not an envelope: skipped
                                   peers::depth_envelope(5, 2, 10.2, 300), trade_envelope(6, 10.25)}),
      peers::RelayStep::stream(peers::depth_envelope(7, 3, 10.3, 400, "ask", 1)),
      peers::RelayStep::raw_stream(raw({0x00, 0x00})),        // ends inside the length
      peers::RelayStep::raw_stream(announce(1'000'001, 16)),  // too long: released unread
      peers::RelayStep::raw_stream(announce(8, 8)),           // eight bytes that do not decode
      peers::RelayStep::stream(padded_depth_envelope(8, 4, 1'000'000)),
      peers::RelayStep::datagram(peers::depth_envelope(9, 5, 10.5, 600, "bid", 2, "")),
      peers::RelayStep::close(0, "bye"),
  };
  peers::QuicRelay relay(options);
  log::Capture cap;
  Feed f(relay.url(), std::nullopt, true);

  std::vector<std::int32_t> positions;
  for (int i = 0; i < 6; ++i) {
    auto d = f.next(f.sub.receivers.depth_rx);
    ASSERT_TRUE(d) << "depth record " << i;
    positions.push_back(d->position);
    if (i == 3) {
      EXPECT_EQ(d->side, book::Side::Ask);
      EXPECT_EQ(d->operation, book::DepthOperation::Update);
      EXPECT_EQ(d->market_maker, "NSDQ");
    }
    if (i == 5) {
      EXPECT_EQ(d->operation, book::DepthOperation::Delete);
      EXPECT_EQ(d->market_maker, "");
    }
  }
  EXPECT_THAT(positions, ElementsAre(0, 1, 2, 3, 4, 5));
  auto trade = f.next(f.sub.receivers.trade_rx);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->price, 10.25);
  EXPECT_EQ(trade->exchange, "ARCA");

  EXPECT_THAT(relay.lines(), ElementsAre("{\"action\":\"auth\",\"api_key\":\"\"}\n",
                                         "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n",
                                         "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n"));
  const std::string port = std::to_string(relay.endpoint().port());
  ASSERT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
  const auto lines = cap.lines();
  auto index_of = [&](std::string_view needle) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  const std::string t = "ladderline::quic_client: ";
  const std::vector<std::string> expected = {
      " INFO " + t + "L2 QUIC: connected to 127.0.0.1:" + port,
      " INFO " + t + "L2 QUIC: authenticated and subscribed to AAPL (with LULD)",
      " WARN " + t + "L2 QUIC seq gap: 2 messages missed (last=2, got=5)",
      " WARN " + t + "QUIC reliable stream payload too large: 1000001 bytes",
      "ERROR " + t + "QUIC datagram read error: closed by peer: application error 0: bye",
      " WARN " + t + "L2 QUIC connection error for AAPL: QUIC datagram read error: closed by peer: application error 0: bye",
      " INFO " + t + "L2 QUIC disconnected for AAPL, reconnecting in 3s...",
  };
  int previous = -1;
  for (const auto& e : expected) {
    const int at = index_of(e);
    EXPECT_GT(at, previous) << e;
    previous = std::max(previous, at);
  }
  EXPECT_EQ(cap.matching("seq gap").size(), 1u);

  // After the pause the task connects again; the sequence starts afresh (no gap warning for 1).
  ASSERT_TRUE(relay.wait_for_connections(2, std::chrono::seconds(10)));
  ASSERT_TRUE(relay.wait_for_lines(6));
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_FALSE(f.sub.feed_connected->load());
}

TEST(QuicFeed, ShutdownInTheReceiveLoopClosesWithShutdown) {
  peers::QuicRelay relay(relay_options());
  log::Capture cap;
  Feed f(relay.url(), "k\"ey", false);
  ASSERT_TRUE(relay.wait_for_lines(2));
  EXPECT_EQ(relay.lines()[0], "{\"action\":\"auth\",\"api_key\":\"k\\\"ey\"}\n");
  ASSERT_TRUE(cap.wait_for("authenticated and subscribed to AAPL"));
  EXPECT_TRUE(f.sub.feed_connected->load());

  // A command reaches the relay as its line; closing the command channel changes nothing else.
  const bool sent = block_on(
      [](runtime::Sender<l2_types::ControlCommand>* tx) -> Awaitable<bool> {
        l2_types::ControlCommand command{l2_types::ControlCommand::SetDepth{-5}};
        auto sending = tx->send(std::move(command));
        co_return static_cast<bool>(co_await std::move(sending));
      }(&f.sub.control_tx));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(relay.wait_for_lines(3));
  EXPECT_EQ(relay.lines()[2], "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":-5}\n");
  f.sub.control_tx.reset();

  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  const auto close = relay.client_closes().front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
  EXPECT_TRUE(cap.contains(" INFO ladderline::quic_client: L2 QUIC: shutdown signal for AAPL"));
  EXPECT_TRUE(cap.contains(" INFO ladderline::quic_client: L2 QUIC: clean disconnect for AAPL"));
  EXPECT_FALSE(cap.contains("reconnecting"));
  EXPECT_FALSE(f.sub.feed_connected->load());
  EXPECT_EQ(relay.connections(), 1u);
}

// A stream the relay announces and never finishes holds nothing up: datagrams and later streams
// are still served, and the shutdown signal still closes the connection at once.
TEST(QuicFeed, AStreamNeverFinishedDoesNotHoldTheFeed) {
  struct Case {
    std::string name;
    Bytes stalled;
  };
  const std::vector<Case> cases = {
      {"inside its length", raw({0x00, 0x00})},
      {"inside its payload", announce(100, 10)},
  };
  for (const auto& c : cases) {
    auto options = relay_options();
    options.script = {
        peers::RelayStep::open_stream(c.stalled),
        peers::RelayStep::stream(peers::depth_envelope(1, 0, 10.0, 100)),
        peers::RelayStep::datagrams({peers::depth_envelope(2, 1, 10.1, 200), peers::depth_envelope(3, 2, 10.2, 300)}),
        peers::RelayStep::stream(peers::depth_envelope(4, 3, 10.3, 400)),
    };
    peers::QuicRelay relay(options);
    log::Capture cap;
    Feed f(relay.url(), std::nullopt, false);
    std::vector<std::int32_t> positions;
    for (int i = 0; i < 4; ++i) {
      auto d = f.next(f.sub.receivers.depth_rx);
      ASSERT_TRUE(d) << c.name << ": depth record " << i;
      positions.push_back(d->position);
    }
    // Datagrams are served before streams that are ready with them.
    EXPECT_THAT(positions, UnorderedElementsAre(0, 1, 2, 3)) << c.name;
    ASSERT_TRUE(relay.wait_for_scripts_done(1)) << c.name;

    f.shutdown.tx.set(true);
    ASSERT_TRUE(relay.wait_for_client_closes(1)) << c.name;
    EXPECT_EQ(relay.client_closes().front().reason, "shutdown") << c.name;
    EXPECT_TRUE(f.wait_until_task_ended()) << c.name;
    EXPECT_TRUE(cap.contains(" INFO ladderline::quic_client: L2 QUIC: shutdown signal for AAPL")) << c.name;
    EXPECT_FALSE(cap.contains("connection error")) << c.name;
  }
}

// A silent UDP port: the handshake never completes, and the shutdown signal ends the run.
TEST(QuicFeed, ShutdownDuringTheHandshakeEndsCleanly) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  log::Capture cap;
  Feed f("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), std::nullopt, false);
  std::array<std::uint8_t, 2048> buf;
  boost::asio::ip::udp::endpoint from;
  silent.receive_from(boost::asio::buffer(buf), from);  // the client's first flight
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_TRUE(cap.contains(" INFO ladderline::quic_client: L2 QUIC: clean disconnect for AAPL"));
  EXPECT_FALSE(cap.contains("reconnecting"));
  EXPECT_FALSE(cap.contains("connected to"));
}

TEST(QuicFeed, ShutdownBeforeConnectAndDuringThePause) {
  {
    log::Capture cap;
    feed::StopSignal shutdown = feed::shutdown_signal();
    shutdown.tx.set(true);
    auto rx = shutdown.rx;
    auto sub = quic_client::subscribe("quic://127.0.0.1:9", std::nullopt, "AAPL", rx, feed::Luld::Off, feed::Levels::L2);
    ASSERT_TRUE(cap.wait_for("L2 QUIC task: shutdown before connect for AAPL"));
    EXPECT_EQ(cap.lines().size(), 1u);
  }
  auto options = relay_options();
  options.auth_reply = "{\"status\":\"denied\"}\n";
  peers::QuicRelay relay(options);
  log::Capture cap;
  Feed f(relay.url(), std::nullopt, false);
  ASSERT_TRUE(cap.wait_for("reconnecting in 3s..."));
  EXPECT_TRUE(cap.contains(" WARN ladderline::quic_client: L2 QUIC connection error for AAPL: QUIC auth failed: "
                           "{\"status\":\"denied\"}"));
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(cap.matching("reconnecting").size(), 1u);
}

// With the depth reader gone the next depth message ends the run, without an explicit close;
// the task connects again after the pause.
TEST(QuicFeed, DepthReaderGoneEndsTheRunAndTheTaskReconnects) {
  auto options = relay_options();
  options.script = {peers::RelayStep::datagram(peers::depth_envelope(1, 0, 10.0, 100))};
  peers::QuicRelay relay(options);
  log::Capture cap;
  Feed f(relay.url(), std::nullopt, false);
  f.sub.receivers.depth_rx.reset();
  ASSERT_TRUE(cap.wait_for(" INFO ladderline::quic_client: L2 QUIC: clean disconnect for AAPL"));
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_EQ(relay.client_closes().front().reason, "");
  EXPECT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
  ASSERT_TRUE(relay.wait_for_connections(2, std::chrono::seconds(10)));
  ASSERT_TRUE(relay.wait_for_client_closes(2));
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_FALSE(cap.contains("connection error"));
  // The second connection starts no sooner than the pause allows (log stamps, not test timing).
  const auto paused = cap.matching("reconnecting in 3s...");
  const auto connected = cap.matching("L2 QUIC: connected to");
  ASSERT_GE(connected.size(), 2u);
  ASSERT_GE(paused.size(), 1u);
  EXPECT_GE(stamp_of(connected[1]) - stamp_of(paused[0]), 3.0);
}

// The local endpoint follows the server address's family.
TEST(QuicFeed, ReachesARelayOnIpv6) {
  auto options = relay_options();
  std::unique_ptr<peers::QuicRelay> relay;
  try {
    peers::QuicServerOptions probe;
    probe.address = boost::asio::ip::make_address("::1");
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(probe.address, 0));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  options.address = boost::asio::ip::make_address("::1");
  relay = std::make_unique<peers::QuicRelay>(options);
  log::Capture cap;
  Feed f(relay->url(), std::nullopt, false);
  ASSERT_TRUE(cap.wait_for("authenticated and subscribed to AAPL"));
  EXPECT_TRUE(cap.contains("L2 QUIC: connected to [::1]:" + std::to_string(relay->endpoint().port())));
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
}

}  // namespace
}  // namespace ladderline
