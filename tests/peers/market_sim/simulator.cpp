/*
 * Runs the relay: a WebSocket server, and optionally a QUIC server, accept subscriptions, and each
 * one becomes a Player that plays its own Feed (a Market plus its own sequence numbers) to its
 * client. A WebSocket player runs play() on a thread of its own, while a QUIC client is served by
 * the serve_quic coroutine. Both register the Player in `players`, which only grows and is what
 * active(), history() and the wait functions read under `mutex`. `changed` is notified on new
 * subscriptions, LULD requests and player ends, and `wake` cuts player sleeps short at shutdown.
 */
#include "simulator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "market.hpp"
#include "ws_relay.hpp"
#ifdef MARKET_SIM_QUIC
#include "quic_server.hpp"
#endif

namespace market_sim {

namespace {

namespace rt = ladderline::runtime;
#ifdef MARKET_SIM_QUIC
namespace quic = ladderline::quic;
#endif

using Clock = std::chrono::steady_clock;

// Where a player's frames go: one client connection.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool alive() const = 0;
  // `large` payloads (snapshots) may need a reliable path on transports with a size limit.
  virtual void send(std::vector<uint8_t> bytes, bool large) = 0;
  virtual void heartbeat() = 0;
};

// Sends every frame as one binary WebSocket message whatever its size, so `large` is ignored;
// heartbeats are a JSON text Ping.
class WsSink final : public Sink {
 public:
  explicit WsSink(std::shared_ptr<ladderline::peers::WsRelayConnection> c) : c_(std::move(c)) {}
  bool alive() const override { return !c_->ended(); }
  void send(std::vector<uint8_t> bytes, bool) override {
    c_->send_binary(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void heartbeat() override { c_->send_text(R"({"type":"Ping"})"); }

 private:
  std::shared_ptr<ladderline::peers::WsRelayConnection> c_;
};

// One subscription's stream of envelopes, numbered from 1.
class Feed {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    bool large;  // snapshots: too big for one QUIC datagram
  };

  // XOR-ing the global seed with the symbol's hash gives two subscriptions to the same symbol the
  // same market, while different symbols play different ones.
  Feed(const SimOptions& o, std::string symbol)
      : symbol_(std::move(symbol)),
        market_(symbol_, o.seed ^ std::hash<std::string>{}(symbol_), o.rows_per_side, o.lot),
        extra_trades_(o.extra_trades_per_step) {}

  std::vector<Frame> opening(bool luld) { return frames(market_.opening(luld)); }
  // Extra trades come after the market's own step messages, all in one batch with consecutive
  // sequence numbers.
  std::vector<Frame> step(bool luld) {
    std::vector<Message> batch;
    market_.step(batch, luld);
    for (int i = 0; i < extra_trades_; ++i) market_.trade(batch);
    return frames(batch);
  }
  // Computes the band around the current mid, not the market's LULD reference; a mid of 100.00
  // gives 105.00 and 95.00.
  std::vector<Frame> band() {
    const double mid = market_.mid();
    return frames({LuldMsg{std::round(mid * 105.0) / 100.0, std::round(mid * 95.0) / 100.0, std::nullopt}});
  }

 private:
  // Each message takes the next seq_, so a feed's envelopes run 1, 2, 3… across the opening, steps
  // and bands; only snapshots are flagged large.
  std::vector<Frame> frames(const std::vector<Message>& batch) {
    std::vector<Frame> out;
    out.reserve(batch.size());
    for (const auto& m : batch) out.push_back({encode(seq_++, symbol_, m), std::holds_alternative<SnapshotMsg>(m)});
    return out;
  }

  std::string symbol_;
  Market market_;
  int extra_trades_ = 0;
  uint64_t seq_ = 1;
};

}  // namespace

struct Simulator::Impl {
  // Shared between the thread or coroutine that serves it and any readers of the Simulator; the
  // flags and counter are atomics that are read without the mutex, while `info` is changed only
  // under `mutex`.
  struct Player {
    // Null for QUIC players, so for them alive() depends on `finished` alone.
    std::unique_ptr<Sink> sink;  // WebSocket players
    Subscription info;
    std::atomic<bool> luld{false};
    // Set by on_ws_text and consumed by play() with exchange(false), so each request yields
    // exactly one band.
    std::atomic<bool> luld_pending{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> sent{0};
    std::thread thread;
    bool alive() const { return !finished && (!sink || sink->alive()); }
  };

  SimOptions options;
  std::unique_ptr<ladderline::peers::WsRelayServer> ws;
#ifdef MARKET_SIM_QUIC
  std::unique_ptr<ladderline::peers::QuicServer> quic;
#endif
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Player>> players;
  // Keyed by connection address to allow one subscription per connection; entries are never
  // removed here.
  std::map<const void*, std::shared_ptr<Player>> by_connection;
  // Set by the destructor; once it is true, on_ws_text starts no new player after the threads have
  // been collected.
  bool stopping = false;

  // 20 steps per second gives 50 ms; 0 or a negative rate gives a zero period, meaning no wait
  // between steps.
  Clock::duration period() const {
    return options.steps_per_second > 0 ? std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1.0 / options.steps_per_second))
                                        : Clock::duration::zero();
  }
  // With a limit of N, steps 0 to N-1 are played; a limit of 0 means unlimited.
  bool more_steps(uint64_t steps) const { return options.max_steps == 0 || steps < options.max_steps; }

  void add_player(const std::shared_ptr<Player>& p) {
    std::lock_guard lock(mutex);
    players.push_back(p);
    changed.notify_all();
  }

  // The lambda holds the shared_ptr so the Player outlives the thread; `finished` is set after
  // play() returns, then waiters are notified.
  void start_player(std::shared_ptr<Player> p) {
    p->thread = std::thread([this, p] {
      play(*p);
      p->finished = true;
      changed.notify_all();
    });
  }

  void play(Player& p) {
    Feed feed(options, p.info.symbol);
    auto send_all = [&](std::vector<Feed::Frame> frames) {
      for (auto& f : frames) {
        p.sink->send(std::move(f.bytes), f.large);
        ++p.sent;
      }
    };
    // The opening reads `luld` as it stands now; a WebSocket player's later LULD request arrives
    // through luld_pending instead.
    send_all(feed.opening(p.luld));
    const auto step_period = period();
    // `next` advances by a fixed period from the start, so after a slow step the loop catches up
    // without waiting until it is back on schedule.
    auto next = Clock::now();
    auto next_heartbeat = next + std::chrono::seconds(10);
    uint64_t steps = 0;
    while (!p.stop && p.sink->alive()) {
      if (p.luld_pending.exchange(false)) send_all(feed.band());
      const bool stepping = more_steps(steps);
      if (stepping) {
        send_all(feed.step(p.luld));
        ++steps;
        next += step_period;
      } else {
        // Once the step limit is reached, the loop wakes every 100 ms only to keep heartbeats and
        // the disconnection check going.
        next = Clock::now() + std::chrono::milliseconds(100);
      }
      if (Clock::now() >= next_heartbeat) {
        p.sink->heartbeat();
        next_heartbeat = Clock::now() + std::chrono::seconds(10);
      }
      // With a zero period and steps left there is no wait at all, so frames go out as fast as
      // send() returns. The wait ends early only when `stop` is set and the destructor signals
      // `wake`.
      if (step_period > Clock::duration::zero() || !stepping) {
        std::unique_lock lock(mutex);
        wake.wait_until(lock, next, [&] { return p.stop.load(); });
      }
    }
  }

#ifdef MARKET_SIM_QUIC
  // One QUIC client: the control stream's auth and subscription lines, then datagrams, with
  // snapshots on length-prefixed unidirectional streams.
  rt::Awaitable<void> serve_quic(quic::Connection conn) {
    // The control stream carries an auth line, then one subscribe line, then optional
    // subscribe_luld lines while frames flow.
    auto control = co_await conn.accept_bidi();
    if (!control) co_return;
    std::string pending;
    // Splits one newline-terminated line off `pending`, leaving any partial line for later reads.
    auto next_line = [&]() -> std::optional<std::string> {
      const auto nl = pending.find('\n');
      if (nl == std::string::npos) return std::nullopt;
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    };
    // Appends one read's bytes; false on error or end of stream, which ends the coroutine.
    auto read_line = [](quic::RecvStream* recv, std::string* buffer) -> rt::Awaitable<bool> {
      std::uint8_t chunk[512];
      auto n = co_await recv->read_some(std::span<std::uint8_t>(chunk, sizeof chunk));
      if (!n || n.value() == 0) co_return false;
      buffer->append(reinterpret_cast<const char*>(chunk), n.value());
      co_return true;
    };

    std::optional<std::string> line;
    while (!(line = next_line()))
      if (!co_await read_line(&control.value().recv, &pending)) co_return;
    // With exceptions off, malformed JSON yields a discarded value, which is_object() rejects.
    auto auth = nlohmann::json::parse(*line, nullptr, false);
    const std::string key = auth.is_object() ? auth.value("api_key", std::string()) : std::string();
    // Refuses anything but an auth object; a mismatching key is refused only when an api_key is
    // configured.
    if (!auth.is_object() || auth.value("action", std::string()) != "auth" ||
        (!options.api_key.empty() && key != options.api_key)) {
      (void)co_await control.value().send.write_all(std::string_view(R"({"status":"error","message":"unauthorized"})" "\n"));
      conn.close(0, "unauthorized");
      co_return;
    }
    (void)co_await control.value().send.write_all(std::string_view(R"({"status":"ok"})" "\n"));

    while (!(line = next_line()))
      if (!co_await read_line(&control.value().recv, &pending)) co_return;
    auto sub = nlohmann::json::parse(*line, nullptr, false);
    if (!sub.is_object()) co_return;
    const std::string action = sub.value("action", std::string());
    const std::string symbol = sub.value("symbol", std::string());
    // Any other action or a missing symbol ends the connection quietly.
    if ((action != "subscribe" && action != "subscribe_l1") || symbol.empty()) co_return;

    auto p = std::make_shared<Player>();
    p->info = Subscription{"quic", symbol, false, "", 0};
    add_player(p);
    // The guard's destructor runs on every co_return from here on, failed sends included, so the
    // player is always marked finished.
    struct Finish {
      Impl* impl;
      Player* p;
      ~Finish() {
        p->finished = true;
        impl->changed.notify_all();
      }
    } finish{this, p.get()};

    Feed feed(options, symbol);
    // Non-large frames are gathered and sent together as datagrams after the loop; each large
    // frame gets its own unidirectional stream. `sent` is counted before delivery.
    auto send_all = [](quic::Connection* c, Player* pl, std::vector<Feed::Frame>* frames) -> rt::Awaitable<bool> {
      std::vector<quic::Bytes> datagrams;
      for (auto& f : *frames) {
        ++pl->sent;
        if (!f.large) {
          datagrams.push_back(std::move(f.bytes));
          continue;
        }
        auto uni = co_await c->open_uni();
        if (!uni) co_return false;
        const auto n = static_cast<uint32_t>(f.bytes.size());
        std::vector<uint8_t> framed(4 + f.bytes.size());
        // A 4-byte big-endian length prefix: a 300-byte snapshot is preceded by 00 00 01 2C.
        for (int i = 0; i < 4; ++i) framed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        std::copy(f.bytes.begin(), f.bytes.end(), framed.begin() + 4);
        if (!co_await uni.value().write_all(std::span<const uint8_t>(framed))) co_return false;
        (void)co_await uni.value().finish();
      }
      if (!datagrams.empty() && !co_await c->send_datagrams(std::move(datagrams))) co_return false;
      co_return true;
    };

    auto frames = feed.opening(false);
    if (!co_await send_all(&conn, p.get(), &frames)) co_return;
    const auto step_period = period();
    uint64_t steps = 0;
    while (!conn.is_closed()) {
      std::uint8_t chunk[512];
      // A non-blocking drain, so new control lines are picked up between steps without holding up
      // the feed.
      while (auto got = control.value().recv.try_read(std::span<std::uint8_t>(chunk, sizeof chunk))) {
        if (!*got || got->value() == 0) break;
        pending.append(reinterpret_cast<const char*>(chunk), got->value());
      }
      while ((line = next_line())) {
        auto msg = nlohmann::json::parse(*line, nullptr, false);
        if (msg.is_object() && msg.value("action", std::string()) == "subscribe_luld") {
          p->luld = true;
          {
            // active() and history() copy `info` under the lock from other threads.
            std::lock_guard lock(mutex);
            p->info.luld = true;
          }
          changed.notify_all();
          frames = feed.band();
          if (!co_await send_all(&conn, p.get(), &frames)) co_return;
        }
      }
      if (more_steps(steps)) {
        frames = feed.step(p->luld);
        if (!co_await send_all(&conn, p.get(), &frames)) co_return;
        ++steps;
        // Sleeps a full period after sending, so the time spent sending adds to each step's
        // interval.
        if (step_period > Clock::duration::zero()) co_await rt::sleep(step_period);
      } else {
        co_await rt::sleep(std::chrono::milliseconds(100));
      }
    }
  }
#endif

  // Handles one text message; malformed JSON or a missing or non-string action is ignored.
  void on_ws_text(ladderline::peers::WsRelayConnection& conn, const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("action") || !msg["action"].is_string()) return;
    const std::string action = msg["action"].get<std::string>();
    const std::string symbol = msg.value("symbol", std::string());
    // The lock is held for the rest of the call, thread start included, so a second subscribe on
    // the same connection finds the by_connection entry.
    std::lock_guard lock(mutex);
    if (stopping) return;
    auto found = by_connection.find(&conn);
    if (action == "subscribe" || action == "subscribe_l1") {
      if (found != by_connection.end() || symbol.empty()) return;
      std::shared_ptr<ladderline::peers::WsRelayConnection> shared;
      // Finds the shared_ptr that owns `conn` by scanning the server's connections with a zero
      // wait.
      for (std::size_t i = 0; i < ws->connection_count(); ++i) {
        auto c = ws->wait_connection(i, std::chrono::milliseconds(0));
        if (c.get() == &conn) shared = c;
      }
      if (!shared) return;
      // The key passes only if "api_key=<key>" appears anywhere in the request target.
      if (!options.api_key.empty() && shared->target().find("api_key=" + options.api_key) == std::string::npos) {
        shared->send_text(R"({"type":"Status","message":"unauthorized"})");
        shared->send_close();
        return;
      }
      auto p = std::make_shared<Player>();
      p->info = Subscription{"ws", symbol, false, shared->target(), 0};
      p->sink = std::make_unique<WsSink>(shared);
      by_connection[&conn] = p;
      players.push_back(p);
      start_player(p);
      changed.notify_all();
    } else if (action == "subscribe_luld" && found != by_connection.end()) {
      found->second->luld = true;
      found->second->luld_pending = true;
      found->second->info.luld = true;
      changed.notify_all();
    } else if (action == "pong") {
      // The client's heartbeat answer.
    }
  }
};

Simulator::Simulator(SimOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.websocket) {
    impl_->ws = std::make_unique<ladderline::peers::WsRelayServer>();
    // The callbacks keep a raw Impl pointer; the destructor resets both servers before impl_ is
    // released.
    impl_->ws->on_text([impl = impl_.get()](ladderline::peers::WsRelayConnection& c, const std::string& t) {
      impl->on_ws_text(c, t);
    });
  }
  if (impl_->options.quic) {
#ifdef MARKET_SIM_QUIC
    ladderline::peers::QuicServerOptions q;
    q.alpn = "quillmere-l2";
    q.cert_file = impl_->options.cert_chain_file;
    q.key_file = impl_->options.private_key_file;
    impl_->quic = std::make_unique<ladderline::peers::QuicServer>(
        q, [impl = impl_.get()](quic::Connection c) { return impl->serve_quic(std::move(c)); });
#else
    // Asking for QUIC in a build without it fails at construction.
    throw std::runtime_error("market_sim was built without QUIC");
#endif
  }
}

// Flags are set under the lock so on_ws_text refuses new work; the threads are woken, then joined,
// and the servers are destroyed last. QUIC players have no joinable thread.
Simulator::~Simulator() {
  std::vector<std::shared_ptr<Impl::Player>> players;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    players = impl_->players;
    for (auto& p : players) p->stop = true;
  }
  impl_->wake.notify_all();
  for (auto& p : players)
    if (p->thread.joinable()) p->thread.join();
  impl_->ws.reset();
#ifdef MARKET_SIM_QUIC
  impl_->quic.reset();
#endif
}

std::string Simulator::ws_url() const { return impl_->ws ? impl_->ws->url("/api/ws/l2") : std::string(); }

std::string Simulator::quic_url() const {
#ifdef MARKET_SIM_QUIC
  if (impl_->quic) return impl_->quic->url();
#endif
  return {};
}

// Skips finished or disconnected players; messages_sent is read at the moment of copying.
std::vector<Subscription> Simulator::active() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Subscription> out;
  for (const auto& p : impl_->players) {
    if (!p->alive()) continue;
    out.push_back(p->info);
    out.back().messages_sent = p->sent;
  }
  return out;
}

std::vector<Subscription> Simulator::history() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Subscription> out;
  for (const auto& p : impl_->players) {
    out.push_back(p->info);
    out.back().messages_sent = p->sent;
  }
  return out;
}

// Counts ended subscriptions too; false if `limit` passes first.
bool Simulator::wait_history(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->players.size() >= count; });
}

bool Simulator::wait_active(std::size_t count, std::chrono::milliseconds limit,
                            std::optional<std::string> symbol) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = active();
    // Requires exactly `count`, so having more active subscriptions also fails until some of them
    // end.
    bool ok = now.size() == count;
    if (ok && symbol)
      for (const auto& s : now) ok = ok && s.symbol == *symbol;
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    // Connection ends are seen by polling the sink; a short step keeps this responsive.
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace market_sim
