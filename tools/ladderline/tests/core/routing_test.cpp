/*
 * Checks the relay routing code through its public calls. The gap-warning tests feed sequence
 * numbers to track_sequence and read the warnings from a log capture. The Routing fixture opens
 * fresh relay channels and runs dispatch_l2_message to completion, then drains the receivers and
 * compares the records. The stop tests release receivers or senders and check which sends end the
 * connection, which channels close and whether a blocked snapshot replay still returns. Capacity
 * tests count how many try_send calls each channel accepts.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feed.hpp"
#include "log.hpp"
#include "routing.hpp"

namespace {

using namespace ladderline;
using book::DepthOperation;
using book::DepthUpdate;
using book::Side;
using l2_types::L2Message;
using l2_types::SnapshotEntry;

// Polls a condition that another thread makes true; bounded.
template <class F>
bool eventually(F&& condition) {
  // The wait is capped at ten seconds and the condition is polled every millisecond, so a
  // condition that never comes true fails the test instead of hanging it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
std::vector<T> drain(runtime::Receiver<T>& rx) {
  // Takes values until try_recv yields none, whether the channel is empty or closed. The result
  // keeps arrival order.
  std::vector<T> out;
  while (auto r = rx.try_recv().value) out.push_back(std::move(*r));
  return out;
}

// The two relay clients' wordings; the line goes under the target it is given.
constexpr routing::GapWarning quic_wording{"ladderline::quic_client", "L2 QUIC seq gap"};
// Same warning as the QUIC wording, but with the WebSocket client's target and text.
constexpr routing::GapWarning ws_wording{"ladderline::ws_client", "L2 seq gap"};

// The missed count is got minus last minus one, so 6 then 9 gives 2. A number equal to or below
// the last one warns nothing but becomes the new reference. The state starting at 0 means the
// first envelope never warns, and a 0 resets it. For 1 then max, the count is max minus 2, which
// is 18446744073709551613.
TEST(TrackSequence, WarnsOnGapsOnly) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::vector<std::uint64_t> seqs;
    std::vector<std::string> warnings;
    std::uint64_t state;
  } cases[] = {
      {"gap_of_two", {5, 6, 9}, {"2 messages missed (last=6, got=9)"}, 9},
      {"repeats_and_smaller_are_silent", {5, 5, 4, 5}, {}, 5},
      {"smaller_number_is_the_new_reference", {5, 4, 6}, {"1 messages missed (last=4, got=6)"}, 6},
      {"first_envelope_never_warns", {1000}, {}, 1000},
      {"zero_resets", {5, 0, 9}, {}, 9},
      {"datagrams_and_streams_share_the_state", {10, 9, 11}, {"1 messages missed (last=9, got=11)"}, 11},
      {"largest_numbers", {1, max}, {"18446744073709551613 messages missed (last=1, got=18446744073709551615)"}, max},
      {"after_the_largest", {max, 1}, {}, 1},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    // Zero is the starting state, meaning no envelope has been seen yet.
    std::uint64_t last = 0;
    for (auto s : c.seqs) routing::track_sequence(s, last, quic_wording);
    const auto lines = cap.matching("seq gap");
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.name;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      // Only the end of each line is compared, so whatever comes before " WARN" in the captured
      // line is not checked.
      const std::string tail = " WARN ladderline::quic_client: L2 QUIC seq gap: " + c.warnings[k];
      EXPECT_TRUE(lines[k].ends_with(tail)) << c.name << ": " << lines[k];
    }
    // After each case, the tracker holds the last sequence number it was given.
    EXPECT_EQ(last, c.state) << c.name;
  }
}

TEST(TrackSequence, WebSocketWording) {
  log::Capture cap;
  std::uint64_t last = 0;
  for (std::uint64_t s : {5, 6, 9}) routing::track_sequence(s, last, ws_wording);
  const auto lines = cap.matching("seq gap");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" WARN ladderline::ws_client: L2 seq gap: 2 messages missed (last=6, got=9)"))
      << lines[0];
}

// Every test gets its own channel set. dispatch blocks until the routing coroutine finishes and
// returns its flag, which is true when the connection should end.
class Routing : public ::testing::Test {
 protected:
  bool dispatch(L2Message m) { return runtime::block_on(routing::dispatch_l2_message(std::move(m), ch.senders)); }

  // Every field except side, operation and position is fixed, so the expected DepthUpdate can be
  // written out in full.
  static L2Message depth(std::string side, std::int32_t op, std::int32_t position = 3) {
    return L2Message{L2Message::Depth{"AAPL", position, op, std::move(side), 187.25, 200, "NSDQ"}};
  }

  feed::RelayChannels ch = feed::open_relay_channels();
};

// Only the exact word "bid" maps to Bid; "BID" and "Bid" become Ask. Operation 0 is Insert, 1 is
// Update and 2 is Delete. Any other value, such as 3 or -1, becomes Update.
TEST_F(Routing, DepthMessageBecomesADepthUpdate) {
  const struct {
    const char* side;
    std::int32_t op;
    Side want_side;
    DepthOperation want_op;
  } cases[] = {
      {"bid", 0, Side::Bid, DepthOperation::Insert}, {"BID", 1, Side::Ask, DepthOperation::Update},
      {"Bid", 2, Side::Ask, DepthOperation::Delete}, {"ask", 3, Side::Ask, DepthOperation::Update},
      {"bid", -1, Side::Bid, DepthOperation::Update},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(dispatch(depth(c.side, c.op)));
    const auto got = drain(ch.receivers.depth_rx);
    ASSERT_EQ(got.size(), 1u);
    // The expected fields are the market maker, price, size and position taken from the message,
    // followed by the mapped side and operation.
    EXPECT_EQ(got[0], (DepthUpdate{"NSDQ", 187.25, 200, 3, c.want_side, c.want_op})) << c.side << " " << c.op;
  }
}

// The message's symbol is not checked: a trade for "OTHER" still reaches the trade receiver. An
// empty depth status is forwarded as an empty string. The Luld message's last field is not carried
// into LuldUpdate.
TEST_F(Routing, EachKindGoesToItsChannel) {
  ASSERT_FALSE(dispatch(L2Message{L2Message::Trade{"OTHER", "09:30:00", 10.5, 100, "ARCA"}}));
  ASSERT_FALSE(dispatch(L2Message{L2Message::RtVolume{"AAPL", 0.0, -1.0}}));
  ASSERT_FALSE(dispatch(L2Message{L2Message::ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"}}));
  ASSERT_FALSE(dispatch(L2Message{L2Message::DepthStatus{"AAPL", ""}}));
  ASSERT_FALSE(dispatch(L2Message{L2Message::Luld{"AAPL", 190.0, 180.0, "X"}}));

  EXPECT_EQ(drain(ch.receivers.trade_rx), (std::vector<l2_types::TradeUpdate>{{"09:30:00", 10.5, 100, "ARCA"}}));
  EXPECT_EQ(drain(ch.receivers.rt_volume_rx), (std::vector<l2_types::RtVolumeUpdate>{{0.0, -1.0}}));
  EXPECT_EQ(drain(ch.receivers.company_info_rx),
            (std::vector<l2_types::CompanyInfo>{l2_types::CompanyDetails{"Apple Inc", "Technology", "Computers"}}));
  EXPECT_EQ(drain(ch.receivers.status_rx), (std::vector<std::string>{""}));
  EXPECT_EQ(drain(ch.receivers.luld_rx), (std::vector<luld::LuldUpdate>{{190.0, 180.0}}));
  EXPECT_TRUE(drain(ch.receivers.depth_rx).empty());
}

// Rows from the first list are sent before rows from the second. Each row's own side word sets its
// side, so the "ask" row in the first list becomes Ask and the "BID" row in the second list also
// becomes Ask. Every row becomes an Insert that keeps its position. An empty snapshot sends
// nothing.
TEST_F(Routing, SnapshotReplaysBidRowsThenAskRowsAsInserts) {
  L2Message snapshot{L2Message::Snapshot{
      "AAPL",
      {SnapshotEntry{0, "bid", 10.0, 100, "NSDQ"}, SnapshotEntry{7, "ask", 10.2, 5, "EDGX"},
       SnapshotEntry{1, "bid", 9.9, 50, ""}},
      {SnapshotEntry{0, "ask", 10.1, 300, "ARCA"}, SnapshotEntry{1, "BID", 10.3, 1, "IEX"}}}};
  ASSERT_FALSE(dispatch(std::move(snapshot)));
  const std::vector<DepthUpdate> want = {
      {"NSDQ", 10.0, 100, 0, Side::Bid, DepthOperation::Insert}, {"EDGX", 10.2, 5, 7, Side::Ask, DepthOperation::Insert},
      {"", 9.9, 50, 1, Side::Bid, DepthOperation::Insert},       {"ARCA", 10.1, 300, 0, Side::Ask, DepthOperation::Insert},
      {"IEX", 10.3, 1, 1, Side::Ask, DepthOperation::Insert},
  };
  EXPECT_EQ(drain(ch.receivers.depth_rx), want);

  ASSERT_FALSE(dispatch(L2Message{L2Message::Snapshot{"AAPL", {}, {}}}));
  EXPECT_TRUE(drain(ch.receivers.depth_rx).empty());
}

// One receiver is dropped per case and every message kind is sent. Only the messages at indexes 0,
// 1 and 2 (depth, trade and rt-volume) may report a stop, and each only when its own receiver is
// gone. Sends to the other dropped receivers are ignored.
TEST(RoutingStop, OnlyTheDepthTradeAndVolumeReceiversAreNeeded) {
  const std::vector<L2Message> messages = {
      L2Message{L2Message::Depth{"X", 0, 0, "bid", 1.0, 1, ""}},
      L2Message{L2Message::Trade{"X", "t", 1.0, 1, ""}},
      L2Message{L2Message::RtVolume{"X", 1.0, 1.0}},
      L2Message{L2Message::ContractInfo{"X", "a", "b", "c"}},
      L2Message{L2Message::Snapshot{"X", {SnapshotEntry{0, "bid", 1.0, 1, ""}}, {}}},
      L2Message{L2Message::DepthStatus{"X", "s"}},
      L2Message{L2Message::Luld{"X", 2.0, 1.0, std::nullopt}},
  };
  enum Dropped { Depth, Trade, RtVolume, CompanyInfo, Status, Luld };
  // For each dropped receiver, the messages (by kind index) that end the connection.
  const struct {
    Dropped dropped;
    std::vector<std::size_t> stopping;
  } cases[] = {{Depth, {0}}, {Trade, {1}}, {RtVolume, {2}}, {CompanyInfo, {}}, {Status, {}}, {Luld, {}}};

  for (const auto& c : cases) {
    auto ch = feed::open_relay_channels();
    auto& r = ch.receivers;
    switch (c.dropped) {
      case Depth: r.depth_rx.reset(); break;
      case Trade: r.trade_rx.reset(); break;
      case RtVolume: r.rt_volume_rx.reset(); break;
      case CompanyInfo: r.company_info_rx.reset(); break;
      case Status: r.status_rx.reset(); break;
      case Luld: r.luld_rx.reset(); break;
    }
    for (std::size_t k = 0; k < messages.size(); ++k) {
      const bool stop = runtime::block_on(routing::dispatch_l2_message(messages[k], ch.senders));
      const bool want = std::find(c.stopping.begin(), c.stopping.end(), k) != c.stopping.end();
      // The dropped receiver is printed by its enum number.
      EXPECT_EQ(stop, want) << "dropped " << c.dropped << ", message kind " << k;
    }
    // Two depth records are expected: one from the Depth message and one from the snapshot's
    // single bid row.
    if (c.dropped != Depth) {
      EXPECT_EQ(r.depth_rx.size(), 2u) << "depth data keeps flowing, dropped " << c.dropped;
    }
  }
}

// There are 1500 rows and the depth channel holds 1000, so the replay blocks once the channel is
// full. Releasing the receiver must make the pending send fail so that join returns.
TEST(RoutingStop, ReplayEndsAtTheFirstFailedSend) {
  auto ch = feed::open_relay_channels();
  std::vector<SnapshotEntry> rows;
  for (std::int32_t p = 0; p < 1500; ++p) rows.push_back(SnapshotEntry{p, "bid", 1.0, 1, ""});
  auto replay = runtime::spawn(routing::replay_snapshot_entries(rows, {}, ch.senders.depth_tx));
  ASSERT_TRUE(eventually([&] { return ch.receivers.depth_rx.size() == feed::depth_capacity; }));
  EXPECT_FALSE(replay.finished());
  ch.receivers.depth_rx.reset();  // the waiting send fails; the replay must end, not hang
  runtime::block_on(replay.join());
  // The sender sees that its receiver was released.
  EXPECT_TRUE(ch.senders.depth_tx.receiver_gone());
}

// The 1001st row waits until there is room. Taking one record frees a slot, and the waiting row
// then arrives last. Order is kept, so the remaining positions run from 1 to 1000.
TEST(FeedChannels, FullDepthChannelHoldsTheFeedBackAndLosesNothing) {
  auto ch = feed::open_relay_channels();
  std::vector<SnapshotEntry> rows;
  for (std::int32_t p = 0; p < 1001; ++p) rows.push_back(SnapshotEntry{p, "bid", 1.0, 1, ""});
  auto feed_task = runtime::spawn(routing::replay_snapshot_entries(rows, {}, ch.senders.depth_tx));
  auto& rx = ch.receivers.depth_rx;
  ASSERT_TRUE(eventually([&] { return rx.size() == 1000; }));
  EXPECT_FALSE(feed_task.finished()) << "the 1001st send must wait";
  auto first = rx.try_recv().value;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, 0);
  ASSERT_TRUE(eventually([&] { return rx.size() == 1000; })) << "the waiting record arrives once there is room";
  runtime::block_on(feed_task.join());
  const auto rest = drain(rx);
  ASSERT_EQ(rest.size(), 1000u);
  for (std::int32_t k = 0; k < 1000; ++k) EXPECT_EQ(rest[static_cast<std::size_t>(k)].position, k + 1);
}

// Counts the sends the channel accepts before it refuses one. Each attempt uses a fresh copy of
// the value. A result above 5000 means the channel never refused.
template <class T>
std::size_t fill(runtime::Sender<T>& tx, const T& value) {
  std::size_t n = 0;
  for (;; ++n) {
    T copy = value;
    if (!tx.try_send(copy)) return n;
    if (n > 5000) return n;
  }
}

// The test fixes each relay channel's capacity and checks that feed_connected starts false.
// Placeholder channels hold a single item each, and make_feed_connected starts at the value it is
// given.
TEST(FeedChannels, Capacities) {
  auto relay = feed::open_relay_channels();
  auto& s = relay.senders;
  EXPECT_EQ(fill(s.depth_tx, DepthUpdate{}), 1000u);
  EXPECT_EQ(fill(s.trade_tx, l2_types::TradeUpdate{}), 1000u);
  EXPECT_EQ(fill(s.rt_volume_tx, l2_types::RtVolumeUpdate{}), 200u);
  EXPECT_EQ(fill(s.company_info_tx, l2_types::CompanyInfo{}), 4u);
  EXPECT_EQ(fill(s.status_tx, std::string()), 16u);
  EXPECT_EQ(fill(s.luld_tx, luld::LuldUpdate{}), 50u);
  EXPECT_EQ(fill(relay.control_tx, l2_types::ControlCommand{}), 16u);
  EXPECT_FALSE(relay.feed_connected->load());

  auto placeholders = feed::placeholder_channels();
  EXPECT_EQ(fill(placeholders.status_tx, std::string()), 1u);
  EXPECT_EQ(fill(placeholders.luld_tx, luld::LuldUpdate{}), 1u);
  EXPECT_TRUE(feed::make_feed_connected(true)->load());
}

// Releasing one sender closes only that channel. A closed channel makes recv return nullopt and
// try_recv report closed. Depth routing still works after control_tx is released. Replacing
// senders with a default FeedSenders releases the depth sender, but the record already queued is
// still delivered before the channel reports closed.
TEST(FeedChannels, ReleasedSendersCloseTheirChannelsOnly) {
  auto relay = feed::open_relay_channels();
  auto placeholders = feed::placeholder_channels();
  relay.control_tx.reset();
  placeholders.status_tx.reset();
  placeholders.luld_tx.reset();

  EXPECT_EQ(runtime::block_on(relay.control_rx.recv()), std::nullopt);
  EXPECT_TRUE(placeholders.status_rx.try_recv().closed);
  EXPECT_TRUE(placeholders.luld_rx.try_recv().closed);

  EXPECT_FALSE(runtime::block_on(routing::dispatch_l2_message(
      L2Message{L2Message::Depth{"X", 0, 0, "bid", 1.0, 1, ""}}, relay.senders)));
  EXPECT_EQ(relay.receivers.depth_rx.size(), 1u);
  relay.senders = feed::FeedSenders{};
  EXPECT_TRUE(relay.receivers.depth_rx.try_recv().value);
  EXPECT_TRUE(relay.receivers.depth_rx.try_recv().closed);
}

// Both signal kinds start false. A waiter on a copied receiver first sees Changed once the value
// is set, then Closed once the sender is released. The last value stays readable after the close.
TEST(StopSignals, WaitersWakeOnSetAndOnRelease) {
  for (auto make : {&feed::shutdown_signal, &feed::luld_stop_signal}) {
    auto signal = make();
    EXPECT_FALSE(signal.rx.current());
    auto copy = signal.rx;
    auto waiter = runtime::spawn([](runtime::WatchReceiver<bool> rx) -> runtime::Awaitable<void> {
      EXPECT_EQ(co_await rx.changed(), runtime::WatchEvent::Changed);
      EXPECT_TRUE(rx.current());
      EXPECT_EQ(co_await rx.changed(), runtime::WatchEvent::Closed);
    }(copy));
    signal.tx.set(true);
    signal.tx.reset();
    runtime::block_on(waiter.join());
    EXPECT_TRUE(copy.current());
  }
}

}  // namespace
