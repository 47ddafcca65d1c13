#pragma once
// Connection control: start and stop the feed of one symbol.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app_state.hpp"
#include "events.hpp"
#include "feed.hpp"

namespace ladderline_gui {

// Empty on success, else the error text that the page shows unchanged.
using ConnectError = std::optional<std::string>;

// Stops whatever runs, resets the per-symbol state, starts the transport that the protocol
// setting names (compared exactly) and finishes the connection. Holds `connect_lock` throughout.
// `symbol` is already trimmed, upper-cased and non-empty.
rt::Awaitable<ConnectError> connect_inner(HostHandle app, std::shared_ptr<AppState> state, std::string symbol);

// Supersedes every connect asked for before: sets the running shutdown signal, so a connect under
// way ends its attempt now and gives up at its next step. Returns the new connect number.
rt::Awaitable<std::uint64_t> supersede_connects(std::shared_ptr<AppState> state);
// Whether a connect has been asked for and has neither finished nor been superseded.
bool connect_under_way(const AppState& state);

// Marks the state connected, tells the page, titles the window and starts the six forwarding tasks.
rt::Awaitable<ConnectError> finish_connect(HostHandle app, std::shared_ptr<AppState> state, std::string symbol,
                                           std::string protocol, ladderline::feed::FeedReceivers receivers,
                                           rt::WatchReceiver<bool> shutdown_rx);

// Signals the feed to stop, aborts and awaits the forwarding tasks, clears the connection flags.
// Safe with nothing connected.
rt::Awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);
rt::Awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

// Tells the page that nothing is connected and takes the symbol out of the window title.
rt::Awaitable<void> announce_disconnected(HostHandle app, std::shared_ptr<AppState> state);

// What the quic-tunnel start gives `connect_inner`: the six receiving ends, and what it must keep
// until it returns (the two placeholder senders and the feed's `feed_connected`).
struct TunnelFeed {
  ladderline::feed::FeedReceivers receivers;
  ladderline::feed::PlaceholderChannels placeholders;
  ladderline::feed::FeedConnected feed_connected;
};
using TunnelStart = std::variant<TunnelFeed, std::string>;

// The start of the brokerage path through the QUIC tunnel (the protocol "quic-tunnel").
rt::Awaitable<TunnelStart> start_quic_tunnel(AppSettings settings, std::string symbol,
                                             rt::WatchReceiver<bool> shutdown_rx);

}  // namespace ladderline_gui
