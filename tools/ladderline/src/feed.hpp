#pragma once
// The channels and signals that join one connection's feed to the backend.
#include <atomic>
#include <cstddef>
#include <memory>

#include "book.hpp"
#include "l2_types.hpp"
#include "luld.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::feed {

using book::DepthUpdate;
using l2_types::CompanyInfo;
using l2_types::ControlCommand;
using l2_types::DepthStatusText;
using l2_types::RtVolumeUpdate;
using l2_types::TradeUpdate;
using luld::LuldUpdate;

inline constexpr std::size_t depth_capacity = 1000;
inline constexpr std::size_t trade_capacity = 1000;
inline constexpr std::size_t rt_volume_capacity = 200;
inline constexpr std::size_t company_info_capacity = 4;
inline constexpr std::size_t relay_status_capacity = 16;
inline constexpr std::size_t relay_luld_capacity = 50;
// The quic-tunnel path produces no status texts and no LULD bands.
inline constexpr std::size_t placeholder_capacity = 1;
inline constexpr std::size_t control_capacity = 16;

// What a subscription asks its source for: the L2 book or the top of the book only, and the
// LULD bands or not.
enum class Levels { L2, L1Only };
enum class Luld { Off, On };

struct FeedSenders {
  runtime::Sender<DepthUpdate> depth_tx;
  runtime::Sender<TradeUpdate> trade_tx;
  runtime::Sender<RtVolumeUpdate> rt_volume_tx;
  runtime::Sender<CompanyInfo> company_info_tx;
  runtime::Sender<DepthStatusText> status_tx;
  runtime::Sender<LuldUpdate> luld_tx;
};

struct FeedReceivers {
  runtime::Receiver<DepthUpdate> depth_rx;
  runtime::Receiver<TradeUpdate> trade_rx;
  runtime::Receiver<RtVolumeUpdate> rt_volume_rx;
  runtime::Receiver<CompanyInfo> company_info_rx;
  runtime::Receiver<DepthStatusText> status_rx;
  runtime::Receiver<LuldUpdate> luld_rx;
};

struct FeedChannels {
  FeedSenders senders;
  FeedReceivers receivers;
};

// Set by the feed alone while it is connected (and subscribed); released with its last holder.
using FeedConnected = std::shared_ptr<std::atomic<bool>>;
FeedConnected make_feed_connected(bool initial);

// What a relay client's start operation creates, in this order: the six feed channels with the
// relay capacities, the command channel, then `feed_connected` (false).
struct RelayChannels {
  FeedSenders senders;
  FeedReceivers receivers;
  runtime::Sender<ControlCommand> control_tx;
  runtime::Receiver<ControlCommand> control_rx;
  FeedConnected feed_connected;
};
RelayChannels open_relay_channels();

// The six feed channels with the relay capacities.
FeedChannels relay_feed_channels();

struct ControlChannel {
  runtime::Sender<ControlCommand> control_tx;
  runtime::Receiver<ControlCommand> control_rx;
};
ControlChannel control_channel();

// The quic-tunnel connection's depth-status and LULD channels, on which nothing is sent.
struct PlaceholderChannels {
  runtime::Sender<DepthStatusText> status_tx;
  runtime::Receiver<DepthStatusText> status_rx;
  runtime::Sender<LuldUpdate> luld_tx;
  runtime::Receiver<LuldUpdate> luld_rx;
};
PlaceholderChannels placeholder_channels();

// A latest-value boolean: false while running, true once the holders must stop.
struct StopSignal {
  runtime::WatchSender<bool> tx;
  runtime::WatchReceiver<bool> rx;
};
// The shutdown signal of one connection (`shutdown_tx` / `shutdown_rx`).
StopSignal shutdown_signal();
// The LULD forwarder's stop signal (`luld_stop_tx` / `luld_stop_rx`).
StopSignal luld_stop_signal();

}  // namespace ladderline::feed
