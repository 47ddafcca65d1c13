#pragma once
// The depth engine: applies every depth update of the feed to the state's book as it arrives,
// and at most every 100 ms, when the book changed or a redraw was asked for, publishes the ladder
// cut to the display depth with the order-flow figures as one "depth-update".
#include <chrono>
#include <memory>

#include "app_state.hpp"
#include "book.hpp"
#include "events.hpp"
#include "feed.hpp"
#include "metrics.hpp"

namespace ladderline_gui {

inline constexpr std::chrono::milliseconds depth_tick_period{100};

// One publication's view of the book: both sides cut to `depth`, top of book over every row.
DepthUpdatePayload cut_ladder(const ladderline::book::L2Book& book, std::size_t depth);
// Adds the order-flow figures of one update of `tracker` to the payload.
void add_figures(DepthUpdatePayload& payload, ladderline::metrics::MetricsTracker& tracker);

// Serves, in this order: the shutdown signal, the depth channel, the 100 ms tick.
rt::Awaitable<void> ws_depth_background(HostHandle app, std::shared_ptr<AppState> state,
                                        rt::Receiver<ladderline::book::DepthUpdate> depth_rx,
                                        rt::WatchReceiver<bool> shutdown_rx);

}  // namespace ladderline_gui
