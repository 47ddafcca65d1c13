/*
 * Keeps the state's book current from the feed's depth channel and publishes it to the page on a
 * 100 ms tick. The background task applies each update under the book lock. On a tick it reports
 * feed subscription changes and, when the book changed or a redraw was asked for, builds one
 * payload from cut_ladder, add_figures and the volume fields, then emits it. A closed depth
 * channel marks the state disconnected and tells the page.
 */
#include "depth_engine.hpp"

#include "log.hpp"

namespace ladderline_gui {

namespace log = ladderline::log;
using ladderline::book::L2Book;

// Bids run highest price first and asks lowest first, each cut to `depth` rows. The spread is set
// only when both sides have a best price: a bid of 10.00 and an ask of 10.02 give 0.02.
DepthUpdatePayload cut_ladder(const L2Book& book, std::size_t depth) {
  DepthUpdatePayload p;
  p.bids = L2Book::aggregate(book.bids, depth, L2Book::Order::Descending);
  p.asks = L2Book::aggregate(book.asks, depth, L2Book::Order::Ascending);
  p.best_bid = book.best_bid();
  p.best_ask = book.best_ask();
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  p.update_count = book.update_count;
  return p;
}

void add_figures(DepthUpdatePayload& p, ladderline::metrics::MetricsTracker& tracker) {
  const auto f = tracker.update(p.bids, p.asks, p.best_bid);
  p.pressure = f.pressure;
  p.pressure_z = f.pressure_z;
  p.cum100 = f.cum100;
  p.cum20 = f.cum20;
  p.cum5 = f.cum5;
  p.upticks = f.upticks;
  p.downticks = f.downticks;
}

namespace {

// The book lock is released before the metrics lock is taken, so at most one of the two is held at
// a time.
rt::Awaitable<void> publish(Host& app, AppState& state) {
  const std::size_t depth = co_await read_field(state.depth);
  DepthUpdatePayload payload;
  {
    auto book = co_await state.book.lock();
    payload = cut_ladder(*book, depth);
  }
  {
    auto tracker = co_await state.metrics.lock();
    add_figures(payload, *tracker);
  }
  payload.total_volume = co_await read_field(state.total_volume);
  payload.vwap = co_await read_field(state.vwap);
  auto json = to_json(payload);
  co_await app.emit("depth-update", std::move(json));
}

// Sends a disconnected status carrying the last symbol and row count, with no protocol.
rt::Awaitable<void> stream_ended(Host& app, AppState& state) {
  log::info(log_target, "WS depth stream ended");
  co_await write_field(state.connected, false);
  auto symbol = co_await read_field(state.symbol);
  const auto ibkr_rows = co_await read_field(state.ibkr_rows);
  ConnectionStatusPayload status{false, std::move(symbol), ibkr_rows, std::nullopt};
  co_await emit_connection_status(app, std::move(status));
}

// Tells the page when the feed's subscription comes or goes; the page takes a connection as
// not live until told otherwise.
rt::Awaitable<void> watch_feed(Host& app, AppState& state, const ladderline::feed::FeedConnected& feed) {
  if (!feed) co_return;
  const bool now = feed->load();
  if (now == state.feed_live.load()) co_return;
  state.feed_live.store(now);
  auto symbol = co_await read_field(state.symbol);
  FeedStatusPayload status{std::move(symbol), now};
  co_await emit_feed_status(app, std::move(status));
}

}  // namespace

rt::Awaitable<void> ws_depth_background(HostHandle app, std::shared_ptr<AppState> state,
                                        rt::Receiver<ladderline::book::DepthUpdate> depth_rx,
                                        rt::WatchReceiver<bool> shutdown_rx) {
  rt::Interval tick(depth_tick_period);
  bool book_changed = false;
  // Read once: this is the feed handle of the connection this task serves, kept for the whole run.
  const auto feed = co_await read_field(state->feed_connected);
  rt::Select select;
  for (;;) {
    select.arm(shutdown_rx, depth_rx);

    if (rt::stop_requested(shutdown_rx)) {
      log::info(log_target, "WS depth background task shutting down");
      co_return;
    }

    // Each queued update is applied and the loop comes straight back here, so every update
    // received so far is in the book before the tick is looked at.
    auto next = depth_rx.try_recv();
    if (next.value) {
      {
        auto book = co_await state->book.lock();
        book->apply(std::move(*next.value));
      }
      book_changed = true;
      continue;
    }
    if (next.closed) {
      co_await stream_ended(*app, *state);
      co_return;
    }

    if (tick.poll()) {
      co_await watch_feed(*app, *state, feed);
      // Cleared as it is read, so one redraw request yields one publication even when the book is
      // unchanged.
      const bool refresh = state->depth_refresh.exchange(false);
      if (refresh || book_changed) {
        co_await publish(*app, *state);
        book_changed = false;
      }
      continue;
    }

    co_await select.wait_until(tick.deadline());
  }
}

}  // namespace ladderline_gui
