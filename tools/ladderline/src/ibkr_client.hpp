#pragma once
// Start operation of the brokerage feed: one API connection, the depth, trade, RT-volume and
// company-info tasks, and the holder that keeps the connection for the life of the shutdown signal.
#include <string>

#include "feed.hpp"
#include "ibkr.hpp"
#include "runtime/runtime.hpp"
#include "tws/result.hpp"

namespace ladderline::ibkr_client {

struct Subscribed {
  runtime::Receiver<book::DepthUpdate> depth_rx;
  runtime::Receiver<l2_types::TradeUpdate> trade_rx;
  runtime::Receiver<l2_types::RtVolumeUpdate> rt_volume_rx;
  runtime::Receiver<l2_types::CompanyInfo> company_info_rx;
  feed::FeedConnected feed_connected;
};

// Connects (ibkr::connect), starts every task detached and returns without waiting for any
// subscription to be accepted; the error is ibkr::connect's. Arguments are taken by value: the
// coroutine outlives the caller's temporaries.
runtime::Awaitable<tws::Result<Subscribed>> subscribe(ibkr::Settings settings, std::string symbol,
                                                      runtime::WatchReceiver<bool> shutdown_rx, feed::Levels levels,
                                                      tws::ConnectOptions connect_options = {});

// Keeps `client` until the shutdown signal turns true or its sender goes, then clears
// `feed_connected` and releases it.
runtime::Awaitable<void> connection_holder(std::string symbol, runtime::WatchReceiver<bool> shutdown_rx,
                                           feed::FeedConnected feed_connected, ibkr::ClientRef client);

}  // namespace ladderline::ibkr_client
