#pragma once
// The market-data relay over WebSocket: one feed task per connection that connects, subscribes,
// decodes binary frames into the feed channels, answers heartbeats and reconnects after 5 s.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feed.hpp"
#include "l2_types.hpp"
#include "relay_session.hpp"
#include "routing.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::ws_client {

using relay_session::Subscription;

inline constexpr std::chrono::seconds handshake_limit{10};
// A frame that has begun and receives nothing for this long is a lost connection.
inline constexpr std::chrono::seconds frame_stall_limit{60};

struct Options {
  // The whole connect: name look-up, TCP, TLS and the opening handshake.
  std::chrono::milliseconds handshake_timeout = handshake_limit;
  std::chrono::milliseconds frame_stall_timeout = frame_stall_limit;
};

// Creates the feed channels, the command channel and `feed_connected` (false), builds the connect
// URL from `remote` and `api_key` and starts the feed task on the runtime. Never fails: every
// failure is handled inside the task.
Subscription subscribe(std::string remote, std::optional<std::string> api_key, std::string symbol,
                       runtime::WatchReceiver<bool> shutdown_rx, feed::Luld luld, feed::Levels levels,
                       Options options = {});

// `remote` unchanged without a key; else with "api_key=<key, percent-encoded>" appended after "&"
// when `remote` already holds a "?", after "?" otherwise.
std::string connect_url(std::string_view remote, const std::optional<std::string>& api_key);
// RFC 3986 unreserved bytes stay; every other byte becomes "%XX".
std::string percent_encode(std::string_view value);

// Control messages: compact JSON, members in alphabetical order.
std::string subscribe_message(std::string_view symbol, feed::Levels levels);
std::string luld_subscribe_message(std::string_view symbol);
std::string set_depth_message(std::string_view symbol, std::int32_t depth);
std::string pong_message();

// The shared sequence rule with this client's own warning line and target.
void track_sequence(std::uint64_t got, std::uint64_t& last);
using routing::dispatch_l2_message;
using routing::replay_snapshot_entries;

}  // namespace ladderline::ws_client
