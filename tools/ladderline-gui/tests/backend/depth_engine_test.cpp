// The depth engine's emission rules, against the real runtime and its 100 ms tick.
#include <thread>

#include <gtest/gtest.h>

#include "depth_engine.hpp"
#include "log.hpp"
#include "recording_host.hpp"

namespace ladderline_gui {
namespace {

using ladderline::book::DepthOperation;
using ladderline::book::DepthUpdate;
using ladderline::book::Side;
using namespace std::chrono_literals;

// Builds an Insert of one level at the given position. For example, Bid, position 0, size 300
// becomes the only bid level, and the default market maker gives the ["NSDQ",300] entry in its
// exchanges array.
DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ") {
  return DepthUpdate{std::move(mm), price, size, position, side, DepthOperation::Insert};
}

// Reads update_count under the book's lock, so the test thread can poll it while the engine runs.
// Each applied update adds one: 1000 updates sent give a count of 1000.
rt::Awaitable<std::uint64_t> update_count(std::shared_ptr<AppState> state) {
  auto book = co_await state->book.lock();
  co_return book->update_count;
}

class DepthEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel gets the feed's depth capacity, so a test that fills it meets the same limit the
    // engine's producer would.
    auto [tx, rx] = rt::channel<DepthUpdate>(ladderline::feed::depth_capacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void TearDown() override { stop(); }

  // rx_ is moved into the engine, so start can be called only once per test. Updates sent before
  // start are already queued when the engine's first tick is due.
  void start() { task_ = rt::spawn(ws_depth_background(host_, state_, std::move(rx_), shutdown_.rx)); }
  // The task is aborted, then joined, so TearDown returns only after the engine has stopped using
  // host_ and state_. The valid() check lets a test that never called start tear down.
  void stop() {
    if (!task_.valid()) return;
    task_.abort();
    rt::block_on(task_.join());
  }
  // Waits for room in the channel. A failed send, with the engine gone, fails the test instead of
  // being ignored.
  void send(DepthUpdate u) { ASSERT_TRUE(static_cast<bool>(rt::block_on(tx_.send(std::move(u))))); }
  // write_field goes through the state's lock, the same path the engine uses to read depth.
  void set_depth(std::size_t d) { rt::block_on(write_field(state_->depth, d)); }
  // Polls every 5 ms instead of joining, so a task that never ends fails the check after limit
  // instead of hanging the test.
  bool finished_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task_.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return task_.finished();
  }
  std::vector<nlohmann::ordered_json> depth_events() const { return host_->named("depth-update"); }
  // Lets three ticks go by, then sends a change that alters no row: its event must be the next
  // one, so the engine, still running, emitted nothing at those ticks.
  void expect_quiet_ticks() {
    // Remembers how many depth events there were and the last update_count, or 0 if there was
    // none. The probe's event must then sit at index before and carry that count plus one, for
    // example 1 then 2.
    const std::size_t before = host_->count("depth-update");
    const std::int64_t count = before ? depth_events().back()["update_count"].get<std::int64_t>() : 0;
    std::this_thread::sleep_for(3 * depth_tick_period);
    // A Delete at ask position 9999 alters no row but still counts as an update, so it forces
    // exactly one emission with an unchanged ladder.
    auto probe = row(Side::Ask, 9999, 0.0, 0);
    probe.operation = DepthOperation::Delete;
    send(std::move(probe));
    ASSERT_TRUE(host_->wait_for("depth-update", before + 1));
    const auto events = depth_events();
    ASSERT_GE(events.size(), before + 1);
    // Any emission during the three ticks would take index before, and its count would not be
    // count + 1.
    EXPECT_EQ(events[before]["update_count"], count + 1);
  }

  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  // With these arguments the published ladders hold at most 10 levels per side, and
  // connection-status reports ibkr_rows 7.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(AppSettings{}, 10, 7, false);
  // The test sets shutdown_.tx, and shutdown_.rx is handed to the engine as its stop signal.
  ladderline::feed::StopSignal shutdown_ = ladderline::feed::shutdown_signal();
  rt::Sender<DepthUpdate> tx_;
  rt::Receiver<DepthUpdate> rx_;
  rt::Task task_;
};

TEST_F(DepthEngine, NoUpdateAndNoRedrawRequestEmitsNothing) {
  start();
  // With nothing sent and depth_refresh unset, the probe's event must be the first depth-update of
  // all.
  expect_quiet_ticks();
  EXPECT_FALSE(task_.finished());
}

TEST_F(DepthEngine, OneUpdateGivesExactlyOneEventAtTheNextTick) {
  start();
  send(row(Side::Bid, 0, 10.0, 300));
  ASSERT_TRUE(host_->wait_for("depth-update"));
  expect_quiet_ticks();
  const auto events = host_->raw("depth-update");
  // The exact text pins key order and the nulls for the empty ask side. With a single bid,
  // pressure and the three cum figures come out as 1.
  EXPECT_EQ(events[0],
            R"({"bids":[{"price":10,"total_size":300,"exchanges":[["NSDQ",300]]}],"asks":[],"spread":null,)"
            R"("best_bid":10,"best_ask":null,"update_count":1,"pressure":1,"pressure_z":null,"cum100":1,)"
            R"("cum20":1,"cum5":1,"upticks":0,"downticks":0,"total_volume":0,"vwap":0})");
}

TEST_F(DepthEngine, AThousandQueuedUpdatesAreAllAppliedBeforeTheTick) {
  // Queued before the engine starts, when its first tick is already due.
  for (int i = 0; i < 1000; ++i) {
    // Even i go to bids and odd i to asks, each side at positions 0 to 499. Bids step down from
    // 10.00 and asks up from 10.01 in steps of 0.01, so the best bid is 10.00 and the best ask
    // 10.01.
    auto u = row(i % 2 ? Side::Ask : Side::Bid, i / 2, i % 2 ? 10.01 + (i / 2) * 0.01 : 10.0 - (i / 2) * 0.01, 100);
    // All 1000 go in with try_send before start, so the assert fails here if the channel cannot
    // hold them.
    ASSERT_TRUE(tx_.try_send(u));
  }
  start();
  ASSERT_TRUE(host_->wait_for("depth-update"));
  expect_quiet_ticks();
  const auto events = depth_events();
  // A first event with count 1000 shows every queued update was applied before the first tick
  // published.
  EXPECT_EQ(events[0]["update_count"], 1000);
  // The ladder is cut to the 10-level depth while the book below keeps all 500 levels per side.
  EXPECT_EQ(events[0]["bids"].size(), 10u);
  EXPECT_EQ(events[0]["asks"].size(), 10u);
  EXPECT_EQ(events[0]["best_bid"], 10.0);
  EXPECT_DOUBLE_EQ(events[0]["best_ask"].get<double>(), 10.01);
  auto book = rt::block_on(read_field(state_->book));
  EXPECT_EQ(book.bids.size(), 500u);
  EXPECT_EQ(book.asks.size(), 500u);
}

// A page that has fallen behind never holds the book back: every update is applied at once,
// and the page, when it comes back, gets the latest ladder.
TEST_F(DepthEngine, APageThatFallsBehindNeverHoldsTheBookBack) {
  // With hold(true) the host keeps events waiting instead of delivering them, as a page that has
  // fallen behind would.
  host_->hold(true);
  start();
  // Five channels' worth: if publishing blocked the engine's reads, try_send would stall after one
  // channel's worth and the 10 s deadline would fail the test.
  const int sent = 5 * static_cast<int>(ladderline::feed::depth_capacity);
  for (int i = 1; i <= sent; ++i) {
    // Each update rewrites bid position 0 with size i, so the last one leaves total_size equal to
    // sent.
    auto u = row(Side::Bid, 0, 10.0, i);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!tx_.try_send(u)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine stopped taking at update " << i;
      std::this_thread::sleep_for(1ms);
    }
  }
  const auto applied = [&] { return rt::block_on(update_count(state_)); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Progress is read from the book, because the held events cannot show it.
  while (applied() < static_cast<std::uint64_t>(sent) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(applied(), static_cast<std::uint64_t>(sent));
  // Ladders waiting for the page replace each other.
  ASSERT_TRUE(host_->wait_emitted_while_held(1));
  // The host never had more than one ladder waiting at once.
  EXPECT_EQ(host_->most_waiting(), 1u);

  host_->hold(false);
  // After release, the ladder with update_count equal to sent must still arrive.
  const auto last = host_->wait_for_payload("depth-update", [&](const auto& p) { return p["update_count"] == sent; });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["bids"][0]["total_size"], sent);
  const auto events = depth_events();
  // Counts never go down across delivered events, so an older ladder never arrives after a newer
  // one.
  for (std::size_t k = 1; k < events.size(); ++k)
    EXPECT_LE(events[k - 1]["update_count"].get<std::uint64_t>(), events[k]["update_count"].get<std::uint64_t>());
}

TEST_F(DepthEngine, ARedrawRequestWithAnUnchangedBookEmitsOnceAtTheNewDepth) {
  // Five bids sized 100 to 500 and one ask of 100: six updates queued before start.
  for (int i = 0; i < 5; ++i) send(row(Side::Bid, i, 10.0 - i * 0.01, 100 * (i + 1)));
  send(row(Side::Ask, 0, 10.01, 100));
  start();
  ASSERT_TRUE(host_->wait_for("depth-update"));
  EXPECT_EQ(depth_events()[0]["bids"].size(), 5u);

  // The new depth changes no book row. The depth_refresh flag is what asks for the redraw.
  set_depth(3);
  state_->depth_refresh.store(true);
  // Waits for the second event, the redraw.
  ASSERT_TRUE(host_->wait_for("depth-update", 2));
  // Two publications, two pressure samples.
  EXPECT_EQ(rt::block_on(read_field(state_->metrics)).pressure_history.size(), 2u);
  expect_quiet_ticks();
  const auto events = depth_events();
  EXPECT_EQ(events[1]["bids"].size(), 3u);
  EXPECT_EQ(events[1]["bids"][0]["price"], 10.0);
  // update_count stays at 6: the redraw is emitted without counting as an update.
  EXPECT_EQ(events[1]["update_count"], 6);
  // The cut ladder feeds the figures: 100+200+300 against 100.
  EXPECT_DOUBLE_EQ(events[1]["pressure"].get<double>(), 6.0);
  // The engine clears the flag once it has published, so one request gives one event, which
  // expect_quiet_ticks confirms.
  EXPECT_FALSE(state_->depth_refresh.load());
}

TEST_F(DepthEngine, DepthZeroGivesEmptyLadderButTheTopOfBookOfTheWholeBook) {
  // Depth is set before start, so the first ladder is already cut to zero levels.
  set_depth(0);
  send(row(Side::Bid, 0, 10.0, 100));
  send(row(Side::Ask, 0, 10.02, 100));
  start();
  ASSERT_TRUE(host_->wait_for("depth-update"));
  const auto e = depth_events().at(0);
  EXPECT_TRUE(e["bids"].empty());
  EXPECT_TRUE(e["asks"].empty());
  // With both ladders empty, pressure is 1 and cum5 is 0. best_bid, best_ask and spread still come
  // from the whole book.
  EXPECT_EQ(e["pressure"], 1.0);
  EXPECT_EQ(e["cum5"], 0.0);
  EXPECT_EQ(e["best_bid"], 10.0);
  EXPECT_EQ(e["best_ask"], 10.02);
  EXPECT_NEAR(e["spread"].get<double>(), 0.02, 1e-9);
  auto tracker = rt::block_on(read_field(state_->metrics));
  // No cum5 sample is recorded from an empty cut ladder.
  EXPECT_EQ(tracker.cum5_window.size(), 0u);
}

TEST_F(DepthEngine, ACrossedBookGivesANegativeSpread) {
  send(row(Side::Bid, 0, 10.05, 100));
  send(row(Side::Ask, 0, 10.00, 100));
  start();
  ASSERT_TRUE(host_->wait_for("depth-update"));
  // Spread is best ask minus best bid, 10.00 − 10.05 = −0.05, and it is not clamped when the book
  // is crossed.
  EXPECT_NEAR(depth_events().at(0)["spread"].get<double>(), -0.05, 1e-9);
}

TEST_F(DepthEngine, PublishesTheStateVolumeAndVwap) {
  // Volume and VWAP are written into the state directly, and the payload carries them unchanged.
  rt::block_on(write_field(state_->total_volume, 1234.0));
  rt::block_on(write_field(state_->vwap, 25.3));
  send(row(Side::Bid, 0, 10.0, 100));
  start();
  ASSERT_TRUE(host_->wait_for("depth-update"));
  EXPECT_EQ(depth_events().at(0)["total_volume"], 1234.0);
  EXPECT_EQ(depth_events().at(0)["vwap"], 25.3);
}

TEST_F(DepthEngine, AClosedChannelEndsTheConnectionAndTellsThePage) {
  rt::block_on(write_field(state_->symbol, std::optional<std::string>("AAPL")));
  rt::block_on(write_field(state_->connected, true));
  // The capture collects log lines from here on, for the contains checks below.
  ladderline::log::Capture logs;
  start();
  // Dropping the only sender closes the channel, so the engine sees the stream end.
  tx_.reset();
  ASSERT_TRUE(host_->wait_for("connection-status"));
  EXPECT_TRUE(finished_within(2s));
  EXPECT_TRUE(logs.contains("INFO ladderline_gui: WS depth stream ended"));
  // On stream end the engine marks the state disconnected and emits connection-status with the
  // stored symbol. It emits no depth-update, since nothing was sent.
  EXPECT_FALSE(rt::block_on(read_field(state_->connected)));
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":7,"protocol":null})"});
  EXPECT_EQ(host_->count("depth-update"), 0u);
}

TEST_F(DepthEngine, ShutdownFalseGoesOnAndTrueEndsWithoutAnEvent) {
  ladderline::log::Capture logs;
  start();
  // A false value on the signal is not a stop, and the engine keeps applying updates.
  shutdown_.tx.set(false);
  send(row(Side::Bid, 0, 10.0, 100));
  ASSERT_TRUE(host_->wait_for("depth-update"));
  EXPECT_FALSE(task_.finished());

  shutdown_.tx.set(true);
  EXPECT_TRUE(finished_within(2s));
  EXPECT_TRUE(logs.contains("INFO ladderline_gui: WS depth background task shutting down"));
  // A stop through the signal does not take the stream-ended path: that log line and
  // connection-status are both absent.
  EXPECT_FALSE(logs.contains("WS depth stream ended"));
  // Updates that arrive afterwards are neither applied nor published.
  EXPECT_TRUE(tx_.receiver_gone());
  // Only the update sent before the signal was published.
  EXPECT_EQ(host_->count("depth-update"), 1u);
  EXPECT_EQ(host_->count("connection-status"), 0u);
}

}  // namespace
}  // namespace ladderline_gui
