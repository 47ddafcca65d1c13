#pragma once
// The feed of the protocol "quic": one task per connection that connects to the market-data
// relay, authenticates, subscribes, and routes the relay envelopes of datagrams and
// length-prefixed uni streams into the feed channels, reconnecting every 3 s until shutdown.
// Every log line has the target "ladderline::quic_client".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feed.hpp"
#include "l2_types.hpp"
#include "quic/quic.hpp"
#include "relay_session.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::quic_client {

inline constexpr std::string_view log_target = "ladderline::quic_client";
inline constexpr std::string_view alpn = "quillmere-l2";
inline constexpr std::size_t max_stream_payload = 1'000'000;
inline constexpr std::chrono::seconds reconnect_delay{3};
inline constexpr std::chrono::seconds auth_reply_limit{10};
// A uni stream that receives nothing for this long is dropped.
inline constexpr std::chrono::seconds stream_stall_limit{10};

// Control lines after the auth line (reply_line::auth_line), each a compact JSON object and a
// line feed.
std::string subscribe_line(std::string_view symbol, feed::Levels levels);
std::string luld_line(std::string_view symbol);
std::string set_depth_line(std::string_view symbol, std::int32_t depth);

// What the feed task owns, with where and how it connects; each connection run borrows it.
struct FeedInputs : relay_session::FeedInputs {
  std::string quic_url;
  std::optional<std::string> api_key;
  std::chrono::milliseconds auth_reply_timeout = auth_reply_limit;
  std::chrono::milliseconds stream_stall_timeout = stream_stall_limit;
};

using relay_session::Subscription;

// Creates the channels and starts the feed task; returns at once and cannot fail.
Subscription subscribe(std::string quic_url, std::optional<std::string> api_key, std::string symbol,
                       runtime::WatchReceiver<bool> shutdown_rx, feed::Luld luld, feed::Levels levels);

// The feed task: connection runs until the shutdown signal ends it.
runtime::Awaitable<void> run_feed(FeedInputs inputs);

// One connection run. Success: it ended on the shutdown signal or because a feed channel the
// feed needs has lost its reader.
runtime::Awaitable<quic::Result<void>> connect_and_run(FeedInputs& inputs);

}  // namespace ladderline::quic_client
