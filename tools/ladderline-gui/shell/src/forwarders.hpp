#pragma once
// The five forwarding tasks that turn one connection's feed records into state updates and
// page events. Each looks at its stop signal before its channel, so nothing is forwarded once
// the task has seen the signal true.
#include <memory>
#include <string>

#include "app_state.hpp"
#include "events.hpp"
#include "feed.hpp"

namespace ladderline_gui {

namespace feed = ladderline::feed;

rt::Awaitable<void> ws_trades_background(HostHandle app, rt::Receiver<feed::TradeUpdate> trade_rx,
                                         rt::WatchReceiver<bool> shutdown_rx);

rt::Awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                           rt::Receiver<feed::RtVolumeUpdate> rt_volume_rx,
                                           rt::WatchReceiver<bool> shutdown_rx);

rt::Awaitable<void> ws_info_background(HostHandle app, std::shared_ptr<AppState> state,
                                       rt::Receiver<feed::CompanyInfo> company_info_rx,
                                       rt::WatchReceiver<bool> shutdown_rx);

rt::Awaitable<void> ws_status_background(HostHandle app, rt::Receiver<feed::DepthStatusText> status_rx,
                                         rt::WatchReceiver<bool> shutdown_rx);

rt::Awaitable<void> luld_multiplexed_background(HostHandle app, std::shared_ptr<AppState> state, std::string symbol,
                                                rt::Receiver<feed::LuldUpdate> luld_rx,
                                                rt::WatchReceiver<bool> luld_stop_rx);

}  // namespace ladderline_gui
