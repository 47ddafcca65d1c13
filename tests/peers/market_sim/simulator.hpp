#pragma once
// The market simulator: a relay that serves the relay protocol on 127.0.0.1 and plays one
// `Market` for every subscription. Usable in-process (tests, benchmarks) and by the market_sim
// program (the demo feed).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace market_sim {

struct SimOptions {
  // Market steps per second for each subscription; 0 plays as fast as the client takes them.
  double steps_per_second = 20.0;
  // Steps per subscription before it goes quiet; 0 for no limit.
  std::uint64_t max_steps = 0;
  int rows_per_side = 24;
  // Trades added to every step, beyond the market's own (flood measurements).
  int extra_trades_per_step = 0;
  // Shares per size unit (a large lot gives institutional sizes).
  std::int64_t lot = 100;
  std::uint64_t seed = 1;
  bool websocket = true;
  // QUIC needs a certificate chain and key (PEM) for 127.0.0.1.
  bool quic = false;
  std::string cert_chain_file;
  std::string private_key_file;
  // The API key a client must present; empty accepts any key, none included.
  std::string api_key;
};

struct Subscription {
  std::string transport;  // "ws" or "quic"
  std::string symbol;
  bool luld = false;
  std::string request_target;  // WebSocket only
  std::uint64_t messages_sent = 0;
};

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // "ws://127.0.0.1:<port>/api/ws/l2"; empty without WebSocket.
  std::string ws_url() const;
  // "quic://127.0.0.1:<port>"; empty without QUIC.
  std::string quic_url() const;

  // Subscriptions whose client is still connected.
  std::vector<Subscription> active() const;
  // Every subscription made so far, ended ones included, in order.
  std::vector<Subscription> history() const;
  // Waits until `count` subscriptions have been made in all.
  bool wait_history(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until exactly `count` subscriptions are active (and, when given, all of `symbol`).
  bool wait_active(std::size_t count, std::chrono::milliseconds limit,
                   std::optional<std::string> symbol = std::nullopt) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace market_sim
