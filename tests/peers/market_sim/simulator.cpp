#include "simulator.hpp"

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

namespace market_sim {

namespace {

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

}  // namespace

struct Simulator::Impl {
  struct Player {
    std::unique_ptr<Sink> sink;
    Subscription info;
    std::atomic<bool> luld{false};
    std::atomic<bool> luld_pending{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> sent{0};
    std::thread thread;
  };

  SimOptions options;
  std::unique_ptr<ladderline::peers::WsRelayServer> ws;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Player>> players;
  std::map<const void*, std::shared_ptr<Player>> by_connection;
  bool stopping = false;

  void start_player(std::shared_ptr<Player> p) {
    p->thread = std::thread([this, p] {
      play(*p);
      p->finished = true;
      changed.notify_all();
    });
  }

  void play(Player& p) {
    const std::string symbol = p.info.symbol;
    Market market(symbol, options.seed ^ std::hash<std::string>{}(symbol), options.rows_per_side);
    uint64_t seq = 1;
    auto send_all = [&](const std::vector<Message>& batch) {
      for (const auto& m : batch) {
        const bool large = std::holds_alternative<SnapshotMsg>(m);
        p.sink->send(encode(seq++, symbol, m), large);
        ++p.sent;
      }
    };
    send_all(market.opening(p.luld));
    const auto period = options.steps_per_second > 0
                            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.steps_per_second))
                            : Clock::duration::zero();
    auto next = Clock::now();
    auto next_heartbeat = next + std::chrono::seconds(10);
    uint64_t steps = 0;
    std::vector<Message> batch;
    while (!p.stop && p.sink->alive()) {
      if (p.luld_pending.exchange(false)) {
        batch.clear();
        batch.emplace_back(LuldMsg{std::round(market.mid() * 105.0) / 100.0, std::round(market.mid() * 95.0) / 100.0, std::nullopt});
        send_all(batch);
      }
      if (options.max_steps == 0 || steps < options.max_steps) {
        batch.clear();
        market.step(batch, p.luld);
        send_all(batch);
        ++steps;
        next += period;
      } else {
        next = Clock::now() + std::chrono::milliseconds(100);
      }
      if (Clock::now() >= next_heartbeat) {
        p.sink->heartbeat();
        next_heartbeat = Clock::now() + std::chrono::seconds(10);
      }
      if (period > Clock::duration::zero() || steps >= options.max_steps) {
        std::unique_lock lock(mutex);
        wake.wait_until(lock, next, [&] { return p.stop.load(); });
      }
    }
  }

  void on_ws_text(ladderline::peers::WsRelayConnection& conn, const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("action") || !msg["action"].is_string()) return;
    const std::string action = msg["action"].get<std::string>();
    const std::string symbol = msg.value("symbol", std::string());
    std::lock_guard lock(mutex);
    if (stopping) return;
    auto found = by_connection.find(&conn);
    if (action == "subscribe" || action == "subscribe_l1") {
      if (found != by_connection.end() || symbol.empty()) return;
      std::shared_ptr<ladderline::peers::WsRelayConnection> shared;
      for (std::size_t i = 0; i < ws->connection_count(); ++i) {
        auto c = ws->wait_connection(i, std::chrono::milliseconds(0));
        if (c.get() == &conn) shared = c;
      }
      if (!shared) return;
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
    impl_->ws->on_text([impl = impl_.get()](ladderline::peers::WsRelayConnection& c, const std::string& t) {
      impl->on_ws_text(c, t);
    });
  }
}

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
}

std::string Simulator::ws_url() const { return impl_->ws ? impl_->ws->url("/api/ws/l2") : std::string(); }

std::string Simulator::quic_url() const { return {}; }

std::vector<Subscription> Simulator::active() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Subscription> out;
  for (const auto& p : impl_->players) {
    if (p->finished || !p->sink->alive()) continue;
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

bool Simulator::wait_history(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->players.size() >= count; });
}

bool Simulator::wait_active(std::size_t count, std::chrono::milliseconds limit,
                            std::optional<std::string> symbol) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = active();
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
