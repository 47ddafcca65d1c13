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
#include "relay_session.hpp"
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

// The loopback certificates are installed during static initialization, before any test runs, as
// in the client tests.
const auto* const certificates_env = (LoopbackCertificates::install(), &LoopbackCertificates::get());

// This is the default wait for each receive and for the task to end.
constexpr auto limit = std::chrono::seconds(10);

Bytes packed(const msgpack::sbuffer& buf) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
               reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size());
}

// pack_map(7) must match the seven key/value pairs packed after it.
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
  // The pad is packed as a raw string header followed by `pad` bytes of 'p'.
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
  // The first pack with a 70000-byte pad finds the size of everything except the pad. The result
  // is exact only when the final pad also needs msgpack's 32-bit string header, which happens
  // above 65535 bytes, as with 1'000'000. Smaller totals would miss by the header difference, and
  // the EXPECT_EQ below would catch it.
  const auto base = pack(70000).size() - 70000;
  auto out = pack(total - base);
  EXPECT_EQ(out.size(), total);
  return out;
}

Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// The result is a 4-byte big-endian length `n`, followed by `body` filler bytes. The two can
// differ: announce(100, 10) promises 100 bytes but carries 10, so the stream stays incomplete.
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
  // Declared before `sub` so that it is built before the initializer list passes shutdown.rx to
  // subscribe.
  feed::StopSignal shutdown = feed::shutdown_signal();
  quic_client::Subscription sub;

  Feed(const std::string& url, std::optional<std::string> key, bool luld)
      : sub(quic_client::subscribe(url, std::move(key), "AAPL", shutdown.rx, luld ? feed::Luld::On : feed::Luld::Off,
                                 feed::Levels::L2)) {}
  // The same task with a shorter stall limit for streams.
  Feed(const std::string& url, std::chrono::milliseconds stream_stall) {
    // open() fills `in` with the sending ends and returns the receiving side. The URL and stall
    // limit are set afterwards, and then the whole input moves into the spawned task.
    quic_client::FeedInputs in;
    sub = relay_session::open(in, "AAPL", shutdown.rx, feed::Luld::Off, feed::Levels::L2);
    in.quic_url = url;
    in.stream_stall_timeout = stream_stall;
    runtime::spawn(quic_client::run_feed(std::move(in)));
  }

  template <class T>
  std::optional<T> next(runtime::Receiver<T>& rx, std::chrono::milliseconds within = limit) {
    return block_on([](runtime::Receiver<T>* r, std::chrono::milliseconds within) -> Awaitable<std::optional<T>> {
      auto deadline = runtime::Clock::now() + within;
      runtime::Select sel;
      for (;;) {
        sel.arm(*r);
        auto got = r->try_recv();
        if (got.value) co_return std::move(got.value);
        if (got.closed || runtime::Clock::now() >= deadline) co_return std::nullopt;
        co_await sel.wait_until(deadline);
      }
    }(&rx, within));
  }
  // The task ended once every sending end is gone (seen on the trade channel, which the tests
  // keep open and seldom fill).
  bool wait_until_task_ended() {
    // Trade values are drained until the channel reports closed (task ended). A wait that expires
    // with nothing returns false.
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
  // The script starts only after two control lines, the auth line and the subscribe line.
  options.lines_before_script = 2;
  // Datagram seqs jump from 2 to 5, giving one gap warning for 2 missed messages. The three
  // malformed raw streams yield no record. A stream of 1,000,001 bytes is refused, while the
  // 1,000,000-byte envelope is delivered. Six depth records result in all, at positions 0 to 5.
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
  // LULD is on, so a third control line, subscribe_luld, follows the subscription.
  Feed f(relay.url(), std::nullopt, true);

  std::vector<std::int32_t> positions;
  for (int i = 0; i < 6; ++i) {
    auto d = f.next(f.sub.receivers.depth_rx);
    ASSERT_TRUE(d) << "depth record " << i;
    positions.push_back(d->position);
    // Record 3 is the one sent as a stream, and record 5 the final datagram. The fields checked
    // come from the arguments those envelopes were built with.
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
  // The positions must rise, so the lines appear in this order. A missing line gives -1 and fails,
  // and std::max keeps one failure from loosening the checks after it.
  int previous = -1;
  for (const auto& e : expected) {
    const int at = index_of(e);
    EXPECT_GT(at, previous) << e;
    previous = std::max(previous, at);
  }
  EXPECT_EQ(cap.matching("seq gap").size(), 1u);

  // After the pause the task connects again; the sequence starts afresh (no gap warning for 1).
  ASSERT_TRUE(relay.wait_for_connections(2, std::chrono::seconds(10)));
  // Six lines means the second connection sent the same three control lines again.
  ASSERT_TRUE(relay.wait_for_lines(6));
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_FALSE(f.sub.feed_connected->load());
}

TEST(QuicFeed, ShutdownInTheReceiveLoopClosesWithShutdown) {
  peers::QuicRelay relay(relay_options());
  log::Capture cap;
  // The key holds a quote, to check that escaping survives the real subscription path.
  Feed f(relay.url(), "k\"ey", false);
  ASSERT_TRUE(relay.wait_for_lines(2));
  EXPECT_EQ(relay.lines()[0], "{\"action\":\"auth\",\"api_key\":\"k\\\"ey\"}\n");
  ASSERT_TRUE(cap.wait_for("authenticated and subscribed to AAPL"));
  EXPECT_TRUE(f.sub.feed_connected->load());

  // A command reaches the relay as its line; closing the command channel changes nothing else.
  const bool sent = block_on(
      [](runtime::Sender<l2_types::ControlCommand>* tx) -> Awaitable<bool> {
        // SetDepth{-5} becomes a set_depth line carrying the subscription's symbol.
        l2_types::ControlCommand command{l2_types::ControlCommand::SetDepth{-5}};
        auto sending = tx->send(std::move(command));
        co_return static_cast<bool>(co_await std::move(sending));
      }(&f.sub.control_tx));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(relay.wait_for_lines(3));
  EXPECT_EQ(relay.lines()[2], "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":-5}\n");
  // Dropping the sender closes the command channel. The run keeps going, and the checks below show
  // it ended only by shutdown, with no reconnect.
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

// What the depth channel carried, as (price, size) pairs, until `count` records or the limit.
std::vector<std::pair<double, std::int64_t>> depth_records(Feed& f, std::size_t count,
                                                           std::chrono::milliseconds within = limit) {
  // Collection stops early if the channel closes or a wait expires, so a short result fails the
  // comparison.
  std::vector<std::pair<double, std::int64_t>> out;
  while (out.size() < count) {
    auto d = f.next(f.sub.receivers.depth_rx, within);
    if (!d) break;
    out.emplace_back(d->price, d->size);
  }
  return out;
}

// `n` must not exceed b.size().
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes tail(const Bytes& b, std::size_t n) { return Bytes(b.begin() + static_cast<std::ptrdiff_t>(n), b.end()); }

// Stream payloads keep their place among datagrams and other streams by when they began to
// arrive, however their bytes come in: seq 10 is always routed before 11 and 11 before 12, so the
// newer row is the one the book keeps, and no gap is reported.
TEST(QuicFeedOrder, AStreamPayloadIsRoutedInTheOrderItBeganToArrive) {
  // The framed forms go over streams and the bare forms as datagrams. Seqs 10 and 11 share
  // position 0, so the row the book keeps depends on which is routed last.
  const Bytes s10 = peers::framed(peers::depth_envelope(10, 0, 10.00, 100));
  const Bytes s11 = peers::framed(peers::depth_envelope(11, 0, 10.01, 500));
  const Bytes d11 = peers::depth_envelope(11, 0, 10.01, 500);
  const Bytes d12 = peers::depth_envelope(12, 1, 10.02, 200);
  using peers::RelayStep;
  struct Case {
    std::string name;
    std::vector<RelayStep> script;
  };
  const std::vector<Case> cases = {
      {"a datagram between the halves of a payload",
       {RelayStep::open_stream(head(s10, 20)), RelayStep::datagram(d11), RelayStep::more(0, tail(s10, 20), true),
        RelayStep::datagram(d12)}},
      {"a datagram inside the length",
       {RelayStep::open_stream(head(s10, 2)), RelayStep::datagram(d11), RelayStep::more(0, tail(s10, 2), true),
        RelayStep::datagram(d12)}},
      {"a later stream that completes first",
       {RelayStep::open_stream(head(s10, 20)), RelayStep::open_stream(head(s11, 20)),
        RelayStep::more(1, tail(s11, 20), true), RelayStep::more(0, tail(s10, 20), true), RelayStep::datagram(d12)}},
      {"datagrams before the stream and after its end",
       {RelayStep::datagram(peers::depth_envelope(9, 2, 9.99, 1)), RelayStep::open_stream(head(s10, 20)),
        RelayStep::more(0, tail(s10, 20), true), RelayStep::datagrams({d11, d12})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = relay_options();
    options.script = c.script;
    peers::QuicRelay relay(options);
    log::Capture cap;
    Feed f(relay.url(), std::nullopt, false);
    // Only the last case sends seq 9 first, so it expects four records.
    const bool leading = c.name.starts_with("datagrams before");
    auto got = depth_records(f, leading ? 4 : 3);
    std::vector<std::pair<double, std::int64_t>> expected = {{10.00, 100}, {10.01, 500}, {10.02, 200}};
    if (leading) expected.insert(expected.begin(), {9.99, 1});
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(cap.contains("seq gap"));
    f.shutdown.tx.set(true);
    EXPECT_TRUE(f.wait_until_task_ended());
  }
}

// While a stream is being read the other sources wait, and the shutdown signal still ends the
// wait at once, with the close a shutdown makes.
TEST(QuicFeedOrder, ShutdownDuringAStalledStreamClosesAtOnce) {
  auto options = relay_options();
  // The stream promises 100 bytes and carries 10, so it never completes, and the datagram behind
  // it waits.
  options.script = {peers::RelayStep::open_stream(announce(100, 10)),
                    peers::RelayStep::datagram(peers::depth_envelope(1, 0, 10.0, 100))};
  peers::QuicRelay relay(options);
  log::Capture cap;
  Feed f(relay.url(), std::nullopt, false);
  // Once the script is done, both steps have been sent and the run is stuck on the stream.
  ASSERT_TRUE(relay.wait_for_scripts_done(1));
  f.shutdown.tx.set(true);
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  const auto close = relay.client_closes().front();
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_TRUE(cap.contains(" INFO ladderline::quic_client: L2 QUIC: shutdown signal for AAPL"));
  // The default stall limit is not reached before the shutdown, so no stall warning appears.
  EXPECT_FALSE(cap.contains("stalled"));
  EXPECT_FALSE(cap.contains("connection error"));
}

// A stream that receives nothing for the stall limit is dropped with a warning, and what
// arrived behind it follows in order; streams dropped that way give their credit back, so a
// relay that leaves more streams unfinished than it may have open still gets its next one in.
TEST(QuicFeedStall, AStalledStreamIsDroppedAndWhatCameBehindItFollows) {
  constexpr auto stall = std::chrono::milliseconds(300);
  using peers::RelayStep;
  struct Case {
    std::string name;
    std::vector<RelayStep> stalled;
  };
  std::vector<RelayStep> many;
  // The 150 streams carry 0, 1 or 2 bytes of their promised 100, in turn, so none completes.
  for (int i = 0; i < 150; ++i) many.push_back(RelayStep::open_stream(announce(100, static_cast<std::size_t>(i % 3))));
  const std::vector<Case> cases = {
      {"inside its length", {RelayStep::open_stream(raw({0x00, 0x00}))}},
      {"inside its payload", {RelayStep::open_stream(announce(100, 10))}},
      {"150 streams", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = relay_options();
    options.script = c.stalled;
    // What comes behind carries seqs 1 to 4, over datagrams, a stream and a datagram, and must
    // arrive in that order.
    options.script.push_back(RelayStep::datagrams({peers::depth_envelope(1, 0, 10.0, 100), peers::depth_envelope(2, 1, 10.1, 200)}));
    options.script.push_back(RelayStep::stream(peers::depth_envelope(3, 2, 10.2, 300)));
    options.script.push_back(RelayStep::datagram(peers::depth_envelope(4, 3, 10.3, 400)));
    peers::QuicRelay relay(options);
    log::Capture cap;
    Feed f(relay.url(), stall);
    std::vector<std::pair<double, std::int64_t>> expected = {{10.0, 100}, {10.1, 200}, {10.2, 300}, {10.3, 400}};
    EXPECT_EQ(depth_records(f, 4), expected);
    // One warning per stalled stream: 1, 1 and 150. The 300 ms limit prints as 0.3s.
    EXPECT_EQ(cap.count_logged(" WARN ladderline::quic_client: QUIC reliable stream stalled: nothing received for 0.3s, stream "), c.stalled.size());
    EXPECT_FALSE(cap.contains("seq gap"));
    EXPECT_FALSE(cap.contains("connection error"));
    ASSERT_TRUE(relay.wait_for_scripts_done(1));
    f.shutdown.tx.set(true);
    EXPECT_TRUE(f.wait_until_task_ended());
  }
}

// The stall limit itself, waited out: a stream that stops is dropped no sooner than 10 s after
// its last byte, and one that keeps receiving, however slowly, is read to its end.
TEST(QuicFeedStallWaiting, TheLimitIsTenSecondsWithoutAByte) {
  using peers::RelayStep;
  // The slow stream arrives in pieces of 2, 8, 10 and the rest, 4 s apart. Each gap is under 10 s,
  // though the whole takes 12 s, so the limit applies to the gap between bytes.
  const Bytes slow = peers::framed(peers::depth_envelope(1, 0, 10.0, 100));
  struct Case {
    std::string name;
    std::vector<RelayStep> script;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"stopped", {RelayStep::open_stream(announce(100, 10))}, true},
      {"slow",
       {RelayStep::open_stream(head(slow, 2)), RelayStep::wait(std::chrono::seconds(4)),
        RelayStep::more(0, Bytes(slow.begin() + 2, slow.begin() + 10), false), RelayStep::wait(std::chrono::seconds(4)),
        RelayStep::more(0, Bytes(slow.begin() + 10, slow.begin() + 20), false), RelayStep::wait(std::chrono::seconds(4)),
        RelayStep::more(0, tail(slow, 20), true)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = relay_options();
    options.script = c.script;
    options.script.push_back(RelayStep::datagram(peers::depth_envelope(2, 1, 10.1, 200)));
    peers::QuicRelay relay(options);
    log::Capture cap;
    Feed f(relay.url(), std::nullopt, false);
    std::vector<std::pair<double, std::int64_t>> expected = {{10.1, 200}};
    if (!c.dropped) expected.insert(expected.begin(), {10.0, 100});
    // The 30 s wait covers both the 10 s stall and the 12 s slow stream.
    EXPECT_EQ(depth_records(f, expected.size(), std::chrono::seconds(30)), expected);
    const auto stalled = cap.matching("QUIC reliable stream stalled: nothing received for 10s, stream ");
    EXPECT_EQ(stalled.size(), c.dropped ? 1u : 0u);
    if (c.dropped && !stalled.empty()) {
      EXPECT_THAT(stalled.front(), HasSubstr(" WARN ladderline::quic_client: "));
      const auto subscribed = cap.matching("authenticated and subscribed to AAPL");
      ASSERT_FALSE(subscribed.empty());
      // The log stamps show the drop came at least 10 s after the subscription.
      EXPECT_GE(stamp_of(stalled.front()) - stamp_of(subscribed.front()), 10.0);
    }
    f.shutdown.tx.set(true);
    EXPECT_TRUE(f.wait_until_task_ended());
  }
}

// The flag the backend shows "live" by: false as soon as the relay ends the connection, and
// true again once the next connection has subscribed.
TEST(QuicFeed, FeedConnectedFollowsEachConnection) {
  auto options = relay_options();
  options.script = {peers::RelayStep::datagram(peers::depth_envelope(1, 0, 10.0, 100)),
                    peers::RelayStep::close(0, "bye")};
  // Only the first connection runs the script; the second just authenticates and subscribes.
  options.scripted_connections = 1;
  peers::QuicRelay relay(options);
  log::Capture cap;
  Feed f(relay.url(), std::nullopt, false);
  ASSERT_TRUE(f.next(f.sub.receivers.depth_rx));
  ASSERT_TRUE(cap.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
  EXPECT_FALSE(f.sub.feed_connected->load());
  // Clearing the capture makes the wait below match only the second connection's line.
  cap.clear();
  ASSERT_TRUE(cap.wait_for("L2 QUIC: authenticated and subscribed to AAPL"));
  EXPECT_TRUE(f.sub.feed_connected->load());
  EXPECT_EQ(relay.connections(), 2u);
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
  EXPECT_FALSE(f.sub.feed_connected->load());
}

// A silent UDP port: the handshake never completes, and the shutdown signal ends the run. A false
// set before is no stop: the same handshake goes on, its next flight from the same port.
TEST(QuicFeed, ShutdownDuringTheHandshakeEndsCleanly) {
  for (const bool false_first : {false, true}) {
    SCOPED_TRACE(false_first ? "false set first" : "true set");
    boost::asio::io_context io;
    // The socket binds to port 0, which gets a free port, and never replies.
    boost::asio::ip::udp::socket silent(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    log::Capture cap;
    Feed f("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), std::nullopt, false);
    std::array<std::uint8_t, 2048> buf;
    boost::asio::ip::udp::endpoint from;
    // This blocks until the client's first packet, which shows the run is inside the handshake.
    silent.receive_from(boost::asio::buffer(buf), from);  // the client's first flight
    if (false_first) {
      f.shutdown.tx.set(false);
      boost::asio::ip::udp::endpoint again;
      silent.receive_from(boost::asio::buffer(buf), again);  // the handshake's next flight
      // The same source endpoint means the same connection attempt continued.
      EXPECT_EQ(again, from) << "the run ended and a new one began";
      EXPECT_FALSE(cap.contains("clean disconnect"));
    }
    f.shutdown.tx.set(true);
    EXPECT_TRUE(f.wait_until_task_ended());
    EXPECT_EQ(cap.matching(" INFO ladderline::quic_client: L2 QUIC: clean disconnect for AAPL").size(), 1u);
    EXPECT_FALSE(cap.contains("reconnecting"));
    EXPECT_FALSE(cap.contains("connected to"));
  }
}

TEST(QuicFeed, ShutdownBeforeConnectAndDuringThePause) {
  {
    // Shutdown is set before subscribe, so the task logs one line and ends without connecting.
    log::Capture cap;
    feed::StopSignal shutdown = feed::shutdown_signal();
    shutdown.tx.set(true);
    auto rx = shutdown.rx;
    auto sub = quic_client::subscribe("quic://127.0.0.1:9", std::nullopt, "AAPL", rx, feed::Luld::Off, feed::Levels::L2);
    ASSERT_TRUE(cap.wait_for("L2 QUIC task: shutdown before connect for AAPL"));
    EXPECT_EQ(cap.lines().size(), 1u);
  }
  auto options = relay_options();
  // A refused reply fails authentication, and the task pauses before reconnecting. A shutdown
  // during that pause ends the task with one connection and one reconnect line.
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
  // Dropping the depth receiver closes the depth channel, so routing the scripted datagram ends
  // the run.
  f.sub.receivers.depth_rx.reset();
  ASSERT_TRUE(cap.wait_for(" INFO ladderline::quic_client: L2 QUIC: clean disconnect for AAPL"));
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  // The client's close carries an empty reason, unlike the "shutdown" close.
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
  // The log stamps show the second connection came at least 3 s after the pause began.
  EXPECT_GE(stamp_of(connected[1]) - stamp_of(paused[0]), 3.0);
}

// The local endpoint follows the server address's family.
TEST(QuicFeed, ReachesARelayOnIpv6) {
  auto options = relay_options();
  std::unique_ptr<peers::QuicRelay> relay;
  // Binding a socket to ::1 probes for IPv6 loopback; if that throws, the test is skipped.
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
  // The log writes the IPv6 address in brackets, with the relay's port.
  EXPECT_TRUE(cap.contains("L2 QUIC: connected to [::1]:" + std::to_string(relay->endpoint().port())));
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.wait_until_task_ended());
}

}  // namespace
}  // namespace ladderline
