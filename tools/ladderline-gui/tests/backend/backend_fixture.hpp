/*
 * Gives each test a Backend state wired to a RecordingHost and to a market simulator on loopback.
 * Blocking helpers run the backend's coroutines to completion, so a test can read and change state
 * in plain sequence. State fields sit behind rt::Mutex, so each helper locks with co_await inside
 * rt::block_on.
 */
#pragma once
// A backend with a recording host and a market simulator on loopback as its relay.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "connection.hpp"
#include "recording_host.hpp"
#include "simulator.hpp"

namespace ladderline_gui::testing {

using namespace std::chrono_literals;

inline market_sim::SimOptions relay_options() {
  market_sim::SimOptions o;
  o.steps_per_second = 50;
  o.rows_per_side = 12;
  return o;
}

class Backend : public ::testing::Test {
 public:
  // The simulator's WebSocket URL serves as the relay, and both QUIC URLs point at loopback.
  // GetStateRightAfterStart expects depth 10 and ibkr_rows 10 from this start.
  void SetUp() override {
    AppSettings settings;
    settings.remote = sim_.ws_url();
    settings.protocol = "ws";
    settings.quic_url = "quic://127.0.0.1:9";
    settings.tunnel_quic_url = "quic://127.0.0.1:9";
    state_ = std::make_shared<AppState>(settings, 10, 10, false);
  }
  // Blocks until the disconnect completes, so no connection outlives the test.
  void TearDown() override { rt::block_on(disconnect_inner(state_)); }

  ConnectError connect(std::string symbol) { return rt::block_on(connect_inner(host_, state_, std::move(symbol))); }
  void set_protocol(std::string protocol) {
    rt::block_on([](std::shared_ptr<AppState> s, std::string p) -> rt::Awaitable<void> {
      auto g = co_await s->settings.lock();
      g->protocol = std::move(p);
    }(state_, std::move(protocol)));
  }
  void set_key(std::optional<std::string> key) {
    rt::block_on([](std::shared_ptr<AppState> s, std::optional<std::string> k) -> rt::Awaitable<void> {
      auto g = co_await s->settings.lock();
      g->api_key = std::move(k);
    }(state_, std::move(key)));
  }
  template <class T>
  T get(rt::Mutex<T>& field) {
    return rt::block_on(read_field(field));
  }
  // The new connection's shutdown sender, still false.
  bool holds_fresh_shutdown() {
    return rt::block_on([](std::shared_ptr<AppState> s) -> rt::Awaitable<bool> {
      auto g = co_await s->shutdown_tx.lock();
      // True only when a sender is stored and it still reads false.
      co_return g->has_value() && !(*g)->current();
    }(state_));
  }
  // Waits for the relay to see `n` subscriptions in all, then returns the last.
  market_sim::Subscription nth_subscription(std::size_t n) {
    // n counts from 1. When fewer than n subscriptions arrive within 10 s, the expectation fails
    // and an empty Subscription is returned instead.
    EXPECT_TRUE(sim_.wait_history(n, 10s));
    const auto h = sim_.history();
    return h.size() >= n ? h[n - 1] : market_sim::Subscription{};
  }
  bool slots_empty() {
    // True only when all six task slots read as unset.
    for (TaskSlot* s : {&state_->depth_task, &state_->trades_task, &state_->rtvolume_task, &state_->info_task,
                        &state_->status_task, &state_->luld_task})
      if (get(*s)) return false;
    return true;
  }

  // Declared first, so it is built with relay_options before SetUp reads its URL, and destroyed
  // after the host and the state.
  market_sim::Simulator sim_{relay_options()};
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<AppState> state_;
};

}  // namespace ladderline_gui::testing
