#pragma once
// What both relay clients do around their transport: the feed task that checks the stop signal,
// makes one connection run and pauses before the next, and the receive loop of a run, which
// serves the stop signal first, then the command channel, then the transport's payloads, and
// sleeps only when none of them was ready. The transport passes in its own steps and texts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "feed.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::relay_session {

// What a relay feed task owns for its whole life; each connection run borrows it. A client
// adds what its transport needs to connect.
struct FeedInputs {
  std::string symbol;
  feed::FeedSenders senders;
  runtime::Receiver<l2_types::ControlCommand> control_rx;
  runtime::WatchReceiver<bool> shutdown_rx;
  feed::FeedConnected feed_connected;
  feed::Levels levels = feed::Levels::L2;
  bool luld_enabled = false;
};

// What a relay client's start operation hands back to the backend.
struct Subscription {
  feed::FeedReceivers receivers;
  runtime::Sender<l2_types::ControlCommand> control_tx;
  feed::FeedConnected feed_connected;
};

// Opens the relay channels, gives the task's ends to `in` and returns the backend's.
Subscription open(FeedInputs& in, std::string symbol, runtime::WatchReceiver<bool> shutdown_rx, feed::Luld luld,
                  feed::Levels levels);

// How a connection run ended, as the feed task sees it.
enum class RunEnd {
  TaskEnds,           // the stop signal, or a receiver the feed cannot do without is gone
  Reconnect,          // the reconnect line, then the pause
  ReconnectSilently,  // the pause without the line
};

struct TaskSteps {
  std::string_view log_target;
  std::string_view shutdown_before_connect;  // one {}: the symbol
  std::string_view reconnecting;             // one {}: the symbol
  runtime::Clock::duration pause;
};

enum class Pause { Elapsed, Shutdown };
// The reconnection pause raced against the shutdown signal; the two are looked at in random
// order each time.
runtime::Awaitable<Pause> pause_or_shutdown(runtime::WatchReceiver<bool>& shutdown_rx, runtime::Clock::duration pause);

// The feed task: connection runs until the stop signal or a run's end ends it.
template <class Inputs>
runtime::Awaitable<void> run_feed(Inputs in, TaskSteps steps, runtime::Awaitable<RunEnd> (*run_once)(Inputs&)) {
  for (;;) {
    if (runtime::stop_requested(in.shutdown_rx)) {
      log::info(steps.log_target, fmt::runtime(steps.shutdown_before_connect), in.symbol);
      co_return;
    }
    auto running = run_once(in);
    const RunEnd end = co_await std::move(running);
    // However the run ended, the feed is no longer live; the backend may show that at once.
    in.feed_connected->store(false, std::memory_order_relaxed);
    if (end == RunEnd::TaskEnds) co_return;
    if (end == RunEnd::Reconnect) log::info(steps.log_target, fmt::runtime(steps.reconnecting), in.symbol);
    auto pausing = pause_or_shutdown(in.shutdown_rx, steps.pause);
    const Pause paused = co_await std::move(pausing);
    if (paused == Pause::Shutdown) co_return;
  }
}

// Sets `feed_connected` and logs the subscribed line: {} "L1" or "L2", {} the symbol, {} the
// LULD suffix.
void mark_subscribed(FeedInputs& in, std::string_view log_target, std::string_view subscribed);

struct ReceiveTexts {
  std::string_view log_target;
  std::string_view sent_depth;       // {} the depth, {} the symbol
  std::string_view depth_failed;     // {} the write error
  std::string_view commands_closed;  // {} the symbol
};

// Wakes a receive loop at a deadline: one timer on the loop's strand, moved only when an
// earlier deadline is asked for; a wake that comes early just makes the loop look again.
class WakeTimer {
 public:
  explicit WakeTimer(const boost::asio::any_io_executor& strand);
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) { state_->fired.subscribe(w); }
  void wake_at(runtime::Clock::time_point at);

 private:
  struct State {
    bool pending = false;
    runtime::Clock::time_point at;
    std::uint64_t generation = 0;
    runtime::Notify fired;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// An awaitable that is ready at once, for a transport step that has nothing to wait for.
runtime::Awaitable<bool> answer(bool value);

// The receive loop of one connection run. A transport T provides, with End its result type:
//   void begin_pass();                            a pass starts
//   bool ready();                                 a payload waits (taken if it must be)
//   Awaitable<bool> serve();                      serves it; true ends the run
//   Awaitable<End> finish();                      after serve said true: how the run ends
//   Awaitable<End> stop();                        the stop signal said stop
//   Awaitable<std::optional<std::string>> send_depth(std::int32_t depth);   the write error
//   void subscribe(const std::shared_ptr<runtime::Waiter>&);                its sources
//   void before_sleep();                          nothing was ready
// Sources are probed first and armed only before a sleep, so a busy loop never subscribes;
// after arming every source is probed once more, so no wake-up is lost. serve() may hand back
// the routing's own awaitable: a payload then costs no coroutine frame of the transport's.
template <class T>
auto receive(FeedInputs& in, const ReceiveTexts& texts, T& transport) -> decltype(transport.stop()) {
  bool commands_open = true;
  bool armed = false;
  runtime::Select sel;
  for (;;) {
    transport.begin_pass();
    for (bool served = false; !served;) {
      if (runtime::stop_requested(in.shutdown_rx)) {
        auto stopping = transport.stop();
        co_return co_await std::move(stopping);
      }

      if (commands_open) {
        auto command = in.control_rx.try_recv();
        if (command.value) {
          const auto depth = std::get<l2_types::ControlCommand::SetDepth>(command.value->value).depth;
          auto sending = transport.send_depth(depth);
          const auto failure = co_await std::move(sending);
          if (failure) {
            log::warn(texts.log_target, fmt::runtime(texts.depth_failed), *failure);
          } else {
            log::debug(texts.log_target, fmt::runtime(texts.sent_depth), depth, in.symbol);
          }
          served = true;
          continue;
        }
        if (command.closed) {
          log::debug(texts.log_target, fmt::runtime(texts.commands_closed), in.symbol);
          commands_open = false;
          served = true;
          continue;
        }
      }

      if (transport.ready()) {
        auto serving = transport.serve();
        const bool ends = co_await std::move(serving);
        if (ends) {
          auto finishing = transport.finish();
          co_return co_await std::move(finishing);
        }
        served = true;
        continue;
      }

      if (!armed) {
        if (commands_open) {
          sel.arm(in.shutdown_rx, in.control_rx, transport);
        } else {
          sel.arm(in.shutdown_rx, transport);
        }
        armed = true;
        continue;
      }
      transport.before_sleep();
      co_await sel.wait();
      armed = false;
    }
    armed = false;
  }
}

}  // namespace ladderline::relay_session
