#pragma once
// The one shared record of the desktop program. Every field has its own async lock, except
// `connect_lock` (a lock guarding nothing, held for a whole connect) and `depth_refresh`.
//
// Lock order: `connect_lock` before any other; "get_state" holds symbol, connected, depth,
// ibkr_rows, company_info, stats_visible, always_on_top together, in that order; any other
// holder of two field locks takes them in the order of the fields below; no lock is held
// across an emit or across `connect_inner` called from another command.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "book.hpp"
#include "events.hpp"
#include "feed.hpp"
#include "metrics.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"

namespace ladderline_gui {

namespace rt = ladderline::runtime;

using TaskSlot = rt::Mutex<std::optional<rt::Task>>;
using StopSender = std::optional<rt::WatchSender<bool>>;

struct AppState {
  // The start-up values of the set-up hook (depth as given, not clamped).
  AppState(AppSettings settings, std::size_t depth, std::int32_t ibkr_rows, bool luld_enabled);

  rt::Mutex<ladderline::book::L2Book> book;
  rt::Mutex<ladderline::metrics::MetricsTracker> metrics;
  rt::Mutex<std::optional<std::string>> symbol;
  rt::Mutex<bool> connected{false};
  // A reconnect stopped a running connection and could not start the next: the next change of
  // settings tries again, as it would have while connected.
  rt::Mutex<bool> restart_failed{false};
  rt::Mutex<std::size_t> depth;
  rt::Mutex<std::int32_t> ibkr_rows;
  rt::Mutex<std::optional<CompanyInfoPayload>> company_info;
  rt::Mutex<StopSender> shutdown_tx;
  TaskSlot depth_task;
  TaskSlot trades_task;
  TaskSlot rtvolume_task;
  TaskSlot info_task;
  TaskSlot status_task;
  rt::Mutex<double> total_volume{0.0};
  rt::Mutex<double> vwap{0.0};
  rt::Mutex<bool> stats_visible{true};
  rt::Mutex<bool> always_on_top{false};
  rt::Mutex<bool> luld_enabled;
  rt::Mutex<bool> luld_active{false};
  rt::Mutex<StopSender> luld_stop_tx;
  TaskSlot luld_task;
  // The running connection's feed flag, which the depth engine watches; empty before the first.
  rt::Mutex<ladderline::feed::FeedConnected> feed_connected;
  // What the page was last told of that flag ("feed-status"), for a page that asks afterwards.
  std::atomic<bool> feed_live{false};
  rt::AsyncMutex connect_lock;
  // Bumped by every connect and disconnect as it is asked for: a connect whose number is no
  // longer the latest has been superseded and gives up at its next step.
  std::atomic<std::uint64_t> connect_epoch{0};
  // The number of the connect under way and not yet superseded; 0 when there is none.
  std::atomic<std::uint64_t> connecting_epoch{0};
  rt::Mutex<AppSettings> settings;
  std::atomic<bool> depth_refresh{false};
};

// Copies the value under its lock.
template <class T>
rt::Awaitable<T> read_field(rt::Mutex<T>& field) {
  auto g = co_await field.lock();
  co_return *g;
}

template <class T, class V>
rt::Awaitable<void> write_field(rt::Mutex<T>& field, V&& value) {
  auto g = co_await field.lock();
  *g = std::forward<V>(value);
}

}  // namespace ladderline_gui
