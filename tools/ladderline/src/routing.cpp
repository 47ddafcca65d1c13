/*
 * Checks envelope sequence numbers for gaps and turns each decoded L2 message into the record of
 * its feed channel, awaiting room there. The dispatch result tells the caller whether to end the
 * connection: only depth, trade and RT-volume sends can say so, while company info, status, LULD
 * and snapshot replays swallow their failed sends.
 */
#include "routing.hpp"

#include <type_traits>
#include <utility>

#include "log.hpp"

namespace ladderline::routing {

using book::DepthOperation;
using book::DepthUpdate;
using book::Side;
using l2_types::L2Message;

void track_sequence(std::uint64_t got, std::uint64_t& last, const GapWarning& warning) {
  // No warning for the first number (last 0), a repeat or a number going back; last=5, got=9 logs
  // 3 missed. last takes got in every case, even backwards.
  if (last != 0 && got > last && got - last > 1) {
    log::warn(warning.target, "{}: {} messages missed (last={}, got={})", warning.prefix, got - last - 1, last, got);
  }
  last = got;
}

// Every record is built as a named local before it is awaited on: g++ 12 destroys temporaries
// inside a co_await expression twice.

runtime::Awaitable<void> replay_snapshot_entries(std::vector<l2_types::SnapshotEntry> bids,
                                                 std::vector<l2_types::SnapshotEntry> asks,
                                                 runtime::Sender<DepthUpdate>& depth_tx) {
  // Pointers to the two vectors avoid copying them; all bids are replayed before any ask.
  for (auto* rows : {&bids, &asks}) {
    for (const auto& row : *rows) {
      DepthUpdate update{row.exchange, row.price, row.size, row.position, Side::from_text(row.side),
                         DepthOperation::Insert};
      auto sent = co_await depth_tx.send(std::move(update));
      if (!sent) co_return;
    }
  }
}

runtime::Awaitable<bool> dispatch_l2_message(L2Message message, feed::FeedSenders& senders) {
  // The switch works on variant indices, so the first and last alternatives are pinned here; the
  // default branch is index 6.
  static_assert(std::is_same_v<std::variant_alternative_t<0, L2Message::Kind>, L2Message::Depth> &&
                std::is_same_v<std::variant_alternative_t<6, L2Message::Kind>, L2Message::Luld>);
  switch (message.value.index()) {
    case 0: {
      auto& m = std::get<L2Message::Depth>(message.value);
      DepthUpdate update{std::move(m.exchange), m.price, m.size, m.position, Side::from_text(m.side),
                         DepthOperation::from_code(m.operation)};
      auto sent = co_await senders.depth_tx.send(std::move(update));
      // A failed send means the receiver is gone, and true ends the connection.
      co_return !sent;
    }
    case 1: {
      auto& m = std::get<L2Message::Trade>(message.value);
      l2_types::TradeUpdate trade{std::move(m.time), m.price, m.size, std::move(m.exchange)};
      auto sent = co_await senders.trade_tx.send(std::move(trade));
      co_return !sent;
    }
    case 2: {
      auto& m = std::get<L2Message::RtVolume>(message.value);
      l2_types::RtVolumeUpdate volume{m.total_volume, m.vwap};
      auto sent = co_await senders.rt_volume_tx.send(volume);
      co_return !sent;
    }
    case 3: {
      auto& m = std::get<L2Message::ContractInfo>(message.value);
      l2_types::CompanyInfo info =
          l2_types::CompanyDetails{std::move(m.long_name), std::move(m.industry), std::move(m.category)};
      auto ignored = co_await senders.company_info_tx.send(std::move(info));
      (void)ignored;
      co_return false;
    }
    case 4: {
      auto& m = std::get<L2Message::Snapshot>(message.value);
      // Snapshot rows go out as single inserts; if the depth receiver is gone the replay just
      // stops and this still returns false.
      co_await replay_snapshot_entries(std::move(m.bids), std::move(m.asks), senders.depth_tx);
      co_return false;
    }
    case 5: {
      auto& m = std::get<L2Message::DepthStatus>(message.value);
      auto ignored = co_await senders.status_tx.send(std::move(m.message));
      (void)ignored;
      co_return false;
    }
    default: {
      auto& m = std::get<L2Message::Luld>(message.value);
      luld::LuldUpdate band{m.limit_up, m.limit_down};
      auto ignored = co_await senders.luld_tx.send(band);
      (void)ignored;
      co_return false;
    }
  }
}

}  // namespace ladderline::routing
