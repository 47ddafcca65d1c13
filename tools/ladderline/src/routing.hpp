#pragma once
// What both relay clients do with each decoded envelope: the sequence check, then the routing of
// its message into the feed channels.
#include <cstdint>
#include <string_view>
#include <vector>

#include "feed.hpp"
#include "l2_types.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::routing {

// The WARN line of a sequence gap, logged under the client's own target:
// "<prefix>: {} messages missed (last={}, got={})".
struct GapWarning {
  std::string_view target;
  std::string_view prefix;
};

// `last` is the connection's sequence state (0: none seen yet); it always becomes `got`.
void track_sequence(std::uint64_t got, std::uint64_t& last, const GapWarning& warning);

// Sends the message's record(s), waiting for room. True when the connection must end: the depth,
// trade or RT-volume receiver is gone. Other failed sends, and a failed snapshot replay, are ignored.
// `senders` must outlive the awaited call.
runtime::Awaitable<bool> dispatch_l2_message(l2_types::L2Message message, feed::FeedSenders& senders);

// Bid rows, then ask rows, as inserts on their own side text; stops at the first failed send.
runtime::Awaitable<void> replay_snapshot_entries(std::vector<l2_types::SnapshotEntry> bids,
                                                 std::vector<l2_types::SnapshotEntry> asks,
                                                 runtime::Sender<book::DepthUpdate>& depth_tx);

}  // namespace ladderline::routing
