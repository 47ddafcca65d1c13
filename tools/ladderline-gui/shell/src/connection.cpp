/*
 * Starts, stops and supersedes the feed connection kept in AppState. connect_inner bumps the
 * connect epoch, waits for connect_lock, tears down the previous connection, resets the book and
 * metrics, and subscribes over the tunnel, QUIC or WebSocket relay. It then lets finish_connect
 * mark the state connected and spawn one background task per feed stream. Stops go through stored
 * watch senders that signal_stop takes out and fires, and tasks through slots that stop_slot
 * empties, aborts and joins. The epoch is checked between steps, so a connect overtaken by a later
 * connect or disconnect returns no error.
 */
#include "connection.hpp"

#include "depth_engine.hpp"
#include "forwarders.hpp"
#include "ibkr_client.hpp"
#include "log.hpp"
#include "quic_client.hpp"
#include "tunnel_client.hpp"
#include "ws_client.hpp"

namespace ladderline_gui {

namespace log = ladderline::log;
namespace feed = ladderline::feed;

namespace {

// Empties the slot, then aborts and joins the task it held; an empty slot does nothing. The guard
// stays held through the join, so a start into the same slot waits until the old task has ended.
rt::Awaitable<void> stop_slot(TaskSlot& slot) {
  // The slot stays locked while its task winds down.
  auto g = co_await slot.lock();
  std::optional<rt::Task> task = std::exchange(*g, std::nullopt);
  if (task) {
    task->abort();
    co_await task->join();
  }
}

// Takes the sender out under the lock and fires it only after the lock is released. A second call
// finds the field empty and does nothing.
rt::Awaitable<void> signal_stop(rt::Mutex<StopSender>& field) {
  StopSender tx;
  {
    auto g = co_await field.lock();
    tx = std::exchange(*g, std::nullopt);
  }
  if (tx) tx->set(true);
}

// Holds what a relay start gives back beyond the receivers, until `connect_inner` returns.
struct RelayKeep {
  rt::Sender<ladderline::l2_types::ControlCommand> control_tx;
  feed::FeedConnected feed_connected;
};

}  // namespace

// Answers an error text or a TunnelFeed: opens a local tunnel listener, then subscribes the
// brokerage client to that listener's address and port. The brokerage link yields depth, trades,
// RT volume and company info only, so the status and LULD receivers come from placeholder channels
// whose senders travel in the result.
rt::Awaitable<TunnelStart> start_quic_tunnel(AppSettings settings, std::string symbol,
                                             rt::WatchReceiver<bool> shutdown_rx) {
  std::string api_key = settings.api_key.value_or("");
  if (api_key.empty()) co_return std::string("API key is required for quic-tunnel mode");
  if (settings.tunnel_ibkr_host.empty()) co_return std::string("Tunnel IBKR Host is required for quic-tunnel mode");

  auto listener = ladderline::tunnel_client::start_tunnel(settings.tunnel_quic_url, api_key, "ibkr", shutdown_rx);
  if (!listener) co_return "Failed to start tunnel: " + listener.error();
  const auto address = listener.value();
  log::info(log_target, "L2 GUI: tunnel started on {} -> {} -> {}",
            ladderline::tunnel_client::format_address(address), settings.tunnel_quic_url,
            settings.tunnel_ibkr_host);

  ladderline::ibkr::Settings gateway;
  gateway.host = address.address().to_string();
  gateway.port = address.port();
  // The brokerage handshake outwaits the tunnel, so a tunnel that cannot reach its gateway ends it
  // as a closed connection and the next client id is tried.
  ladderline::tws::ConnectOptions bounds;
  bounds.handshake_timeout += ladderline::tunnel_client::session_setup_limit();
  auto subscribing = ladderline::ibkr_client::subscribe(std::move(gateway), symbol, shutdown_rx, feed::Levels::L2,
                                                        bounds);
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) co_return "IBKR connect via tunnel failed: " + subscribed.error().message;

  auto& brokerage = subscribed.value();
  auto placeholders = feed::placeholder_channels();
  TunnelFeed started;
  started.receivers.depth_rx = std::move(brokerage.depth_rx);
  started.receivers.trade_rx = std::move(brokerage.trade_rx);
  started.receivers.rt_volume_rx = std::move(brokerage.rt_volume_rx);
  started.receivers.company_info_rx = std::move(brokerage.company_info_rx);
  started.receivers.status_rx = std::move(placeholders.status_rx);
  started.receivers.luld_rx = std::move(placeholders.luld_rx);
  started.placeholders = std::move(placeholders);
  started.feed_connected = std::move(brokerage.feed_connected);
  co_return TunnelStart(std::move(started));
}

// Stops LULD on its own: its stop signal, then abort and join of its task, then the active flag is
// cleared.
rt::Awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
  co_await signal_stop(state->luld_stop_tx);
  co_await stop_slot(state->luld_task);
  co_await write_field(state->luld_active, false);
  log::info(log_target, "LULD WS disconnected");
}

// The shutdown signal fires before the tasks are aborted, then the five feed slots go in fixed
// order, then LULD, then the flags and running totals. With nothing running, each step finds an
// empty field or slot and passes.
rt::Awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
  co_await signal_stop(state->shutdown_tx);
  for (TaskSlot* slot :
       {&state->depth_task, &state->trades_task, &state->rtvolume_task, &state->info_task, &state->status_task})
    co_await stop_slot(*slot);
  co_await stop_luld_task(state);
  co_await write_field(state->connected, false);
  co_await write_field(state->feed_connected, feed::FeedConnected());
  state->feed_live.store(false);
  co_await write_field(state->total_volume, 0.0);
  co_await write_field(state->vwap, 0.0);
}

// The symbol and row count are kept in the payload, with no protocol; the title changes only if a
// main window exists.
rt::Awaitable<void> announce_disconnected(HostHandle app, std::shared_ptr<AppState> state) {
  auto symbol = co_await read_field(state->symbol);
  const auto ibkr_rows = co_await read_field(state->ibkr_rows);
  ConnectionStatusPayload status{false, std::move(symbol), ibkr_rows, std::nullopt};
  co_await emit_connection_status(*app, std::move(status));
  if (auto window = main_window(*app)) window->set_title(disconnected_title());
}

// The state reads connected and the page is told so before any task starts. LULD gets a stop
// signal of its own rather than the shared shutdown receiver, so stop_luld_task can end it alone.
// The answer is always no error.
rt::Awaitable<ConnectError> finish_connect(HostHandle app, std::shared_ptr<AppState> state, std::string symbol,
                                           std::string protocol, feed::FeedReceivers receivers,
                                           rt::WatchReceiver<bool> shutdown_rx) {
  co_await write_field(state->connected, true);
  const auto ibkr_rows = co_await read_field(state->ibkr_rows);
  ConnectionStatusPayload status{true, symbol, ibkr_rows, protocol};
  co_await emit_connection_status(*app, std::move(status));
  if (auto window = main_window(*app)) window->set_title(connected_title(symbol));

  auto start = [](TaskSlot& slot, rt::Awaitable<void> body) -> rt::Awaitable<void> {
    rt::Task task = rt::spawn(std::move(body));
    auto g = co_await slot.lock();
    *g = std::move(task);
  };
  co_await start(state->depth_task,
                 ws_depth_background(app, state, std::move(receivers.depth_rx), shutdown_rx));
  co_await start(state->trades_task, ws_trades_background(app, std::move(receivers.trade_rx), shutdown_rx));
  co_await start(state->rtvolume_task,
                 ws_rtvolume_background(state, std::move(receivers.rt_volume_rx), shutdown_rx));
  co_await start(state->info_task,
                 ws_info_background(app, state, std::move(receivers.company_info_rx), shutdown_rx));
  co_await start(state->status_task, ws_status_background(app, std::move(receivers.status_rx), shutdown_rx));

  auto luld_stop = feed::luld_stop_signal();
  co_await write_field(state->luld_stop_tx, StopSender(std::move(luld_stop.tx)));
  co_await start(state->luld_task, luld_multiplexed_background(app, state, symbol, std::move(receivers.luld_rx),
                                                               std::move(luld_stop.rx)));
  co_return std::nullopt;
}

// With a connect running as epoch 4, a disconnect makes it 5; the connect's next check sees 5
// against 4 and gives up. Clearing connecting_epoch makes connect_under_way false at once.
rt::Awaitable<std::uint64_t> supersede_connects(std::shared_ptr<AppState> state) {
  const std::uint64_t epoch = ++state->connect_epoch;
  state->connecting_epoch.store(0);
  // Ends the connect under way (tunnel, handshake, client-id retries) and the running feed now,
  // rather than when the lock comes free.
  co_await signal_stop(state->shutdown_tx);
  co_return epoch;
}

bool connect_under_way(const AppState& state) { return state.connecting_epoch.load() != 0; }

rt::Awaitable<ConnectError> connect_inner(HostHandle app, std::shared_ptr<AppState> state, std::string symbol) {
  const std::uint64_t epoch = co_await supersede_connects(state);
  // Stored after supersede_connects cleared it, so connect_under_way reads true while this attempt
  // still waits for the lock.
  state->connecting_epoch.store(epoch);
  struct EndOfConnect {
    AppState& state;
    std::uint64_t epoch;
    ~EndOfConnect() {
      std::uint64_t mine = epoch;
      // Clears only this connect's own number: if connect 5 has replaced 4, connect 4's exit
      // leaves 5 in place.
      state.connecting_epoch.compare_exchange_strong(mine, 0);
    }
  };
  const EndOfConnect end_of_connect{*state, epoch};
  auto superseded = [&state, epoch] { return state->connect_epoch.load() != epoch; };

  // Taken after the epoch bump, so a newer request can supersede this one while it waits here.
  auto connect_guard = co_await state->connect_lock.lock();
  // A later connect or a disconnect has been asked for: it says what the page sees.
  if (superseded()) co_return std::nullopt;

  // Read before the teardown resets it, so that a failed restart can be told from a failed first
  // connect.
  const bool was_connected = co_await read_field(state->connected);
  co_await disconnect_inner(state);
  state->depth_refresh.store(false);
  ladderline::book::L2Book fresh_book(symbol);
  co_await write_field(state->book, std::move(fresh_book));
  ladderline::metrics::MetricsTracker fresh_metrics;
  co_await write_field(state->metrics, std::move(fresh_metrics));
  co_await write_field(state->symbol, std::optional<std::string>(symbol));
  co_await write_field(state->company_info, std::nullopt);
  const AppSettings settings = co_await read_field(state->settings);
  auto shutdown = feed::shutdown_signal();
  // The receiver is copied before the sender moves into the state; the feed clients and tasks all
  // watch this one signal.
  rt::WatchReceiver<bool> shutdown_rx = shutdown.rx;
  co_await write_field(state->shutdown_tx, StopSender(std::move(shutdown.tx)));
  // Whoever superseded this connect may have looked for a signal before this one was stored.
  auto give_up = [](std::shared_ptr<AppState> s) -> rt::Awaitable<ConnectError> {
    co_await signal_stop(s->shutdown_tx);
    co_return std::nullopt;
  };
  if (superseded()) co_return co_await give_up(state);
  const bool luld_enabled = co_await read_field(state->luld_enabled);
  const auto luld = luld_enabled ? feed::Luld::On : feed::Luld::Off;

  // The page shows the new symbol's empty book, not live, for as long as the connect takes.
  state->feed_live.store(false);
  FeedStatusPayload connecting{symbol, false};
  co_await emit_feed_status(*app, std::move(connecting));

  feed::FeedReceivers receivers;
  RelayKeep relay;
  std::optional<TunnelFeed> tunnel;
  if (settings.protocol == "quic-tunnel") {
    auto started = co_await start_quic_tunnel(settings, symbol, shutdown_rx);
    if (superseded()) co_return co_await give_up(state);
    if (auto* error = std::get_if<std::string>(&started)) {
      // Only a connection that was up records a failed restart, which the next settings save
      // retries; a failed first connect leaves the flag untouched.
      if (was_connected) co_await write_field(state->restart_failed, true);
      // The page was told a connect was under way: it must not go on waiting for it.
      co_await announce_disconnected(app, state);
      co_return std::move(*error);
    }
    tunnel.emplace(std::move(std::get<TunnelFeed>(started)));
    receivers = std::move(tunnel->receivers);
    co_await write_field(state->feed_connected, tunnel->feed_connected);
  } else if (settings.protocol == "quic") {
    log::info(log_target, "L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
    auto sub = ladderline::quic_client::subscribe(settings.quic_url, settings.api_key, symbol, shutdown_rx, luld,
                                                  feed::Levels::L2);
    receivers = std::move(sub.receivers);
    // The relay keeps the command sender and feed flag until the end of the connect; the flag is
    // also copied into the state.
    relay = RelayKeep{std::move(sub.control_tx), std::move(sub.feed_connected)};
    co_await write_field(state->feed_connected, relay.feed_connected);
  } else {
    // Any protocol other than "quic-tunnel" or "quic" takes the WebSocket relay at
    // settings.remote.
    auto sub = ladderline::ws_client::subscribe(settings.remote, settings.api_key, symbol, shutdown_rx, luld,
                                                feed::Levels::L2);
    receivers = std::move(sub.receivers);
    relay = RelayKeep{std::move(sub.control_tx), std::move(sub.feed_connected)};
    co_await write_field(state->feed_connected, relay.feed_connected);
  }
  // This is the last epoch check; past it, the connect is committed.
  if (superseded()) co_return co_await give_up(state);

  auto result = co_await finish_connect(app, state, symbol, settings.protocol, std::move(receivers),
                                        std::move(shutdown_rx));
  co_await write_field(state->restart_failed, false);
  // Released in this order: the command channel (or the placeholders), `feed_connected`, the lock.
  relay.control_tx.reset();
  if (tunnel) {
    tunnel->placeholders.status_tx.reset();
    tunnel->placeholders.luld_tx.reset();
    tunnel->feed_connected.reset();
  }
  relay.feed_connected.reset();
  connect_guard.unlock();
  co_return result;
}

}  // namespace ladderline_gui
