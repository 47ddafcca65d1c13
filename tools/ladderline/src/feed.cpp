/*
 * Builds the bounded channel pairs and stop signals that join one connection's feed to the
 * backend. Each factory makes fresh sender/receiver pairs with the capacities from the header.
 * `open_relay_channels` combines the six feed channels, the command channel and a shared connected
 * flag that starts false. Stop signals are latest-value booleans that start false.
 */
#include "feed.hpp"

namespace ladderline::feed {

// Every holder of the returned pointer shares one flag, so a store by one holder is seen by all
// the others.
FeedConnected make_feed_connected(bool initial) { return std::make_shared<std::atomic<bool>>(initial); }

FeedChannels relay_feed_channels() {
  auto [depth_tx, depth_rx] = runtime::channel<DepthUpdate>(depth_capacity);
  auto [trade_tx, trade_rx] = runtime::channel<TradeUpdate>(trade_capacity);
  auto [rt_volume_tx, rt_volume_rx] = runtime::channel<RtVolumeUpdate>(rt_volume_capacity);
  auto [company_info_tx, company_info_rx] = runtime::channel<CompanyInfo>(company_info_capacity);
  auto [status_tx, status_rx] = runtime::channel<DepthStatusText>(relay_status_capacity);
  auto [luld_tx, luld_rx] = runtime::channel<LuldUpdate>(relay_luld_capacity);
  // Senders and receivers go to separate structs, so each end can be handed to a different task.
  return FeedChannels{
      FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(rt_volume_tx), std::move(company_info_tx),
                  std::move(status_tx), std::move(luld_tx)},
      FeedReceivers{std::move(depth_rx), std::move(trade_rx), std::move(rt_volume_rx), std::move(company_info_rx),
                    std::move(status_rx), std::move(luld_rx)}};
}

ControlChannel control_channel() {
  auto [control_tx, control_rx] = runtime::channel<ControlCommand>(control_capacity);
  return ControlChannel{std::move(control_tx), std::move(control_rx)};
}

RelayChannels open_relay_channels() {
  FeedChannels feed = relay_feed_channels();
  ControlChannel control = control_channel();
  return RelayChannels{std::move(feed.senders), std::move(feed.receivers), std::move(control.control_tx),
                       std::move(control.control_rx), make_feed_connected(false)};
}

PlaceholderChannels placeholder_channels() {
  auto [status_tx, status_rx] = runtime::channel<DepthStatusText>(placeholder_capacity);
  auto [luld_tx, luld_rx] = runtime::channel<LuldUpdate>(placeholder_capacity);
  return PlaceholderChannels{std::move(status_tx), std::move(status_rx), std::move(luld_tx), std::move(luld_rx)};
}

namespace {
// Each call makes its own watch, so the shutdown signal and the LULD stop signal are independent
// and setting one never stops holders of the other.
StopSignal stop_signal() {
  auto [tx, rx] = runtime::watch<bool>(false);
  return StopSignal{std::move(tx), std::move(rx)};
}
}  // namespace

StopSignal shutdown_signal() { return stop_signal(); }
StopSignal luld_stop_signal() { return stop_signal(); }

}  // namespace ladderline::feed
