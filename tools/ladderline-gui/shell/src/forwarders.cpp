/*
 * Turns one connection's feed channels into page events and state writes through one shared loop.
 * Each task hands every element of its channel to a small handler. Trades, company info and status
 * text become events, volume figures are stored in the state, and price bands are forwarded while
 * the LULD task also reports its own start and end. A task ends on its stop signal, on a closed
 * channel or when a handler returns false.
 */
#include "forwarders.hpp"

namespace ladderline_gui {

namespace {

// The shared forwarding loop: the signal first (true ends, false goes on), then the channel
// (closed ends, an element is handed to `handle`, which returns false to end the task).
template <class T, class Handle>
rt::Awaitable<void> forward(rt::WatchReceiver<bool>& signal, rt::Receiver<T>& rx, Handle handle) {
  rt::Select select;
  for (;;) {
    select.arm(signal, rx);
    if (rt::stop_requested(signal)) co_return;
    auto next = rx.try_recv();
    if (next.value) {
      // The handler's awaitable runs to completion before the next element is taken, so elements
      // are handled one at a time in channel order.
      auto handling = handle(std::move(*next.value));
      const bool go_on = co_await std::move(handling);
      if (!go_on) co_return;
      continue;
    }
    if (next.closed) co_return;
    // Nothing is ready and the channel is not closed, so the loop sleeps until the signal or the
    // channel has news.
    co_await select.wait();
  }
}

}  // namespace

rt::Awaitable<void> ws_trades_background(HostHandle app, rt::Receiver<feed::TradeUpdate> trade_rx,
                                         rt::WatchReceiver<bool> shutdown_rx) {
  co_await forward(shutdown_rx, trade_rx, [&](feed::TradeUpdate t) -> rt::Awaitable<bool> {
    auto json = to_json(TradeUpdatePayload{std::move(t.time), t.price, t.size, std::move(t.exchange)});
    co_await app->emit("trade-update", std::move(json));
    co_return true;
  });
}

rt::Awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                           rt::Receiver<feed::RtVolumeUpdate> rt_volume_rx,
                                           rt::WatchReceiver<bool> shutdown_rx) {
  co_await forward(shutdown_rx, rt_volume_rx, [&](feed::RtVolumeUpdate v) -> rt::Awaitable<bool> {
    // A figure that is not greater than 0 (NaN included) is not given by this update.
    if (v.total_volume > 0) co_await write_field(state->total_volume, v.total_volume);
    if (v.vwap > 0) co_await write_field(state->vwap, v.vwap);
    co_return true;
  });
}

rt::Awaitable<void> ws_info_background(HostHandle app, std::shared_ptr<AppState> state,
                                       rt::Receiver<feed::CompanyInfo> company_info_rx,
                                       rt::WatchReceiver<bool> shutdown_rx) {
  co_await forward(shutdown_rx, company_info_rx, [&](feed::CompanyInfo info) -> rt::Awaitable<bool> {
    // A record with no company info ends the task rather than being skipped.
    if (!info) co_return false;
    CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry), std::move(info->category)};
    // Stored before the event, so a "get_state" after the event sees it.
    co_await write_field(state->company_info, payload);
    auto json = to_json(payload);
    co_await app->emit("company-info", std::move(json));
    co_return true;
  });
}

rt::Awaitable<void> ws_status_background(HostHandle app, rt::Receiver<feed::DepthStatusText> status_rx,
                                         rt::WatchReceiver<bool> shutdown_rx) {
  co_await forward(shutdown_rx, status_rx, [&](feed::DepthStatusText text) -> rt::Awaitable<bool> {
    auto json = json_string(text);
    co_await app->emit("depth-status", std::move(json));
    co_return true;
  });
}

rt::Awaitable<void> luld_multiplexed_background(HostHandle app, std::shared_ptr<AppState> state, std::string symbol,
                                                rt::Receiver<feed::LuldUpdate> luld_rx,
                                                rt::WatchReceiver<bool> luld_stop_rx) {
  const bool luld_enabled = co_await read_field(state->luld_enabled);
  // With LULD disabled no "true" status is sent, but the bands are still forwarded.
  if (luld_enabled) {
    co_await write_field(state->luld_active, true);
    co_await emit_luld_connection_status(*app, true);
  }
  co_await forward(luld_stop_rx, luld_rx, [&](feed::LuldUpdate band) -> rt::Awaitable<bool> {
    // The indicator is always null on this path; the symbol is the one given at task start.
    auto json = to_json(LuldUpdatePayload{symbol, band.limit_up, band.limit_down, std::nullopt});
    co_await app->emit("luld-update", std::move(json));
    co_return true;
  });
  // Reached on the stop signal and on a closed channel alike, so the page hears the LULD link go
  // down either way.
  co_await write_field(state->luld_active, false);
  co_await emit_luld_connection_status(*app, false);
}

}  // namespace ladderline_gui
