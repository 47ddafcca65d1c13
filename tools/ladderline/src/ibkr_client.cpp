#include "ibkr_client.hpp"

#include "log.hpp"

namespace ladderline::ibkr_client {

namespace {
constexpr std::string_view log_target = "ladderline::ibkr_client";
}

runtime::Awaitable<void> connection_holder(std::string symbol, runtime::WatchReceiver<bool> shutdown_rx,
                                           feed::FeedConnected feed_connected, ibkr::ClientRef client) {
  // Returns once the shutdown value turns true or its sender is gone.
  co_await runtime::until_stop(shutdown_rx);
  // Cleared before the reference goes, so readers of the flag stop treating the feed as live by
  // the time the connection may close.
  feed_connected->store(false);
  // Only the holder's reference is dropped here; the connection closes once the subscription tasks
  // have released theirs too.
  client.reset();
  log::info(log_target, "IBKR direct connection released for {}", symbol);
}

runtime::Awaitable<tws::Result<Subscribed>> subscribe(ibkr::Settings settings, std::string symbol,
                                                      runtime::WatchReceiver<bool> shutdown_rx, feed::Levels levels,
                                                      tws::ConnectOptions connect_options) {
  // A stop ends the attempt under way, its retries included; what it opened closes with it.
  runtime::WatchReceiver<bool> stop = shutdown_rx;
  // The outcome is a variant; it holds a ConnectResult only when the connect finished before
  // `stop` fired.
  auto connecting = runtime::bounded(ibkr::connect(settings, connect_options, shutdown_rx), &stop, std::nullopt);
  auto outcome = co_await std::move(connecting);
  auto* connected = std::get_if<ibkr::ConnectResult>(&outcome);
  // No ConnectResult means the stop won the race, and the connect coroutine ended with the bound.
  if (!connected) co_return tws::Error{"Connect cancelled"};
  if (!*connected) co_return connected->error();
  ibkr::ClientRef client = std::move(*connected).value();

  Subscribed out;
  if (levels == feed::Levels::L2) {
    auto depth = ibkr::subscribe_depth(client, symbol, settings.rows);
    out.depth_rx = std::move(depth.depth_rx);
    out.feed_connected = std::move(depth.feed_connected);
  } else {
    // Released at once, so the depth reader finds the channel closed.
    auto [depth_tx, depth_rx] = runtime::channel<book::DepthUpdate>(1);
    out.depth_rx = std::move(depth_rx);
    // No depth stream exists to clear this flag, so only the holder clears it at shutdown.
    out.feed_connected = feed::make_feed_connected(true);
  }
  out.trade_rx = ibkr::subscribe_trades(client, symbol);
  out.rt_volume_rx = ibkr::subscribe_rtvolume(client, symbol);

  auto [company_info_tx, company_info_rx] = runtime::channel<l2_types::CompanyInfo>(feed::company_info_capacity);
  out.company_info_rx = std::move(company_info_rx);
  runtime::spawn(ibkr::company_info_task(client, symbol, std::move(company_info_tx)));

  // Spawned last, after every task has taken its copy of `client`, so the holder's reference is
  // the final one moved in.
  runtime::spawn(connection_holder(symbol, std::move(shutdown_rx), out.feed_connected, std::move(client)));
  co_return std::move(out);
}

}  // namespace ladderline::ibkr_client
