/*
 * Holds the relay session's non-template parts. It opens the feed channels into a task's inputs
 * and races the reconnection pause against shutdown. It also provides an awaitable that is ready
 * at once, a wake timer whose deadline only ever moves earlier, and the step that marks the feed
 * subscribed.
 */
#include "relay_session.hpp"

#include <random>

namespace ladderline::relay_session {

using runtime::Clock;

Subscription open(FeedInputs& in, std::string symbol, runtime::WatchReceiver<bool> shutdown_rx, feed::Luld luld,
                  feed::Levels levels) {
  auto channels = feed::open_relay_channels();
  in.symbol = std::move(symbol);
  in.senders = std::move(channels.senders);
  in.control_rx = std::move(channels.control_rx);
  in.shutdown_rx = std::move(shutdown_rx);
  // The flag is copied here and then moved into the Subscription, so the task and the backend
  // share one connected flag.
  in.feed_connected = channels.feed_connected;
  in.levels = levels;
  in.luld_enabled = luld == feed::Luld::On;
  return Subscription{std::move(channels.receivers), std::move(channels.control_tx),
                      std::move(channels.feed_connected)};
}

runtime::Awaitable<Pause> pause_or_shutdown(runtime::WatchReceiver<bool>& shutdown_rx, Clock::duration pause) {
  // The generator is per thread and seeded once. The coin decides each pass whether shutdown or
  // the elapsed deadline is checked first.
  static thread_local std::minstd_rand coin{std::random_device{}()};
  const auto deadline = Clock::now() + pause;
  runtime::Select sel;
  for (;;) {
    sel.arm(shutdown_rx);
    const bool signal_first = (coin() & 1) != 0;
    if (signal_first && runtime::stop_requested(shutdown_rx)) co_return Pause::Shutdown;
    if (Clock::now() >= deadline) co_return Pause::Elapsed;
    if (!signal_first && runtime::stop_requested(shutdown_rx)) co_return Pause::Shutdown;
    co_await sel.wait_until(deadline);
  }
}

runtime::Awaitable<bool> answer(bool value) { co_return value; }

WakeTimer::WakeTimer(const boost::asio::any_io_executor& strand)
    : timer_(strand), state_(std::make_shared<State>()) {}

void WakeTimer::wake_at(Clock::time_point at) {
  // A pending wake at or before the asked time already covers it. If a wake is pending at t=10, a
  // request for t=12 is ignored, while one for t=8 re-arms the timer.
  if (state_->pending && state_->at <= at) return;
  state_->pending = true;
  state_->at = at;
  const auto generation = ++state_->generation;
  timer_.expires_at(at);
  // The handler holds the state through a shared pointer, not this. A handler from a superseded
  // wait sees a newer generation and does nothing.
  timer_.async_wait([state = state_, generation](boost::system::error_code) {
    if (generation != state->generation) return;  // moved to an earlier deadline meanwhile
    state->pending = false;
    state->fired.notify();
  });
}

void mark_subscribed(FeedInputs& in, std::string_view log_target, std::string_view subscribed) {
  in.feed_connected->store(true, std::memory_order_relaxed);
  log::info(log_target, fmt::runtime(subscribed), in.levels == feed::Levels::L1Only ? "L1" : "L2", in.symbol,
            in.luld_enabled ? " (with LULD)" : "");
}

}  // namespace ladderline::relay_session
