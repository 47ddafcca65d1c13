// The five forwarders: what each does with an element, and the signal-first loop.
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "forwarders.hpp"
#include "recording_host.hpp"

namespace ladderline_gui {
namespace {

using namespace std::chrono_literals;
namespace feed = ladderline::feed;
// Sent as a trade price to check that it comes out as JSON null.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

class Forwarders : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every spawned task is aborted and joined, including ones that already ended, so none
    // outlives host_ and state_.
    for (auto& t : tasks_) {
      t.abort();
      rt::block_on(t.join());
    }
  }
  // tasks_ keeps the task for TearDown, and the returned handle lets the test poll it.
  rt::Task start(rt::Awaitable<void> body) {
    tasks_.push_back(rt::spawn(std::move(body)));
    return tasks_.back();
  }
  // Polling under a deadline turns a task that never ends into a failed check instead of a hung
  // test.
  static bool finished_within(const rt::Task& t, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!t.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return t.finished();
  }
  template <class T>
  static void send(rt::Sender<T>& tx, T v) {
    ASSERT_TRUE(static_cast<bool>(rt::block_on(tx.send(std::move(v)))));
  }

  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(AppSettings{}, 10, 10, false);
  feed::StopSignal shutdown_ = feed::shutdown_signal();
  std::vector<rt::Task> tasks_;
};

TEST_F(Forwarders, TradesBecomeTradeUpdateEventsInOrder) {
  auto [tx, rx] = rt::channel<feed::TradeUpdate>(feed::trade_capacity);
  start(ws_trades_background(host_, std::move(rx), shutdown_.rx));
  send(tx, feed::TradeUpdate{"09:30:01", 10.5, 200, "ARCA"});
  send(tx, feed::TradeUpdate{"09:30:02", quiet_nan, 5, ""});
  // Waits for both events. They keep send order, the NaN price prints as null and the empty
  // exchange as "".
  ASSERT_TRUE(host_->wait_for("trade-update", 2));
  EXPECT_EQ(host_->raw("trade-update"),
            (std::vector<std::string>{R"({"time":"09:30:01","price":10.5,"size":200,"exchange":"ARCA"})",
                                      R"({"time":"09:30:02","price":null,"size":5,"exchange":""})"}));
}

// Sends without waiting for ever: a forwarder that stopped taking fails the test instead of
// hanging it.
template <class T>
bool send_within(rt::Sender<T>& tx, T v, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // try_send keeps the wait under the deadline. A full channel is retried every millisecond.
  while (!tx.try_send(v)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(Forwarders, APageThatFallsBehindHoldsNothingBackAndGetsTheLatestTapeRowsInOrder) {
  host_->hold(true);
  auto [tx, rx] = rt::channel<feed::TradeUpdate>(feed::trade_capacity);
  start(ws_trades_background(host_, std::move(rx), shutdown_.rx));
  // Each trade's time carries its index, so the delivered rows show which ones were kept.
  const auto trade = [](int i) { return feed::TradeUpdate{"T" + std::to_string(i), 411.0, 1000000 + i, "NSDQ"}; };
  // Three channels' worth: a forwarder held by the page would have stopped taking at one.
  const int sent = 3 * static_cast<int>(feed::trade_capacity);
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(send_within(tx, trade(i))) << "trade " << i;
  // All sent emissions were made while the page was held, so the forwarder kept taking from the
  // channel.
  ASSERT_TRUE(host_->wait_emitted_while_held(static_cast<std::size_t>(sent)));
  // At most tape_rows rows were ever waiting: each new row beyond that pushed out the oldest.
  EXPECT_EQ(host_->most_waiting(), tape_rows);
  // Nothing reaches the page while it is held.
  EXPECT_EQ(host_->count("trade-update"), 0u);

  host_->hold(false);
  const auto trades = host_->named("trade-update");
  // After release exactly tape_rows rows arrive, oldest first: the last ones sent, from T(sent −
  // tape_rows) to T(sent − 1).
  ASSERT_EQ(trades.size(), tape_rows);
  for (std::size_t k = 0; k < tape_rows; ++k)
    ASSERT_EQ(trades[k]["time"], "T" + std::to_string(sent - static_cast<int>(tape_rows) + static_cast<int>(k)));
}

TEST_F(Forwarders, RtVolumeKeepsOnlyFiguresAboveZero) {
  struct Case {
    double volume, vwap;
    double want_volume, want_vwap;
  };
  // Each row starts from total volume 1000 and VWAP 20.
  const Case cases[] = {
      {0.0, 25.3, 1000.0, 25.3}, {5000.0, 0.0, 5000.0, 20.0}, {-1.0, -2.0, 1000.0, 20.0},
      {quiet_nan, quiet_nan, 1000.0, 20.0},  {6000.0, 21.5, 6000.0, 21.5},
  };
  // A figure is kept only if it is above zero. {0, 25.3} keeps volume 1000 and takes VWAP 25.3,
  // while negatives and NaN, which fail a greater-than-zero test, leave 1000 and 20.
  for (const auto& c : cases) {
    // Reset on each round, so every case starts from 1000 and 20 whatever the last case left.
    rt::block_on(write_field(state_->total_volume, 1000.0));
    rt::block_on(write_field(state_->vwap, 20.0));
    // Each case gets a fresh channel and task. Closing the sender ends the task, and waiting for
    // that end makes sure the update was applied before the state is read.
    auto [tx, rx] = rt::channel<feed::RtVolumeUpdate>(feed::rt_volume_capacity);
    auto task = start(ws_rtvolume_background(state_, std::move(rx), shutdown_.rx));
    send(tx, feed::RtVolumeUpdate{c.volume, c.vwap});
    tx.reset();
    ASSERT_TRUE(finished_within(task, 2s));
    EXPECT_EQ(rt::block_on(read_field(state_->total_volume)), c.want_volume) << c.volume << " " << c.vwap;
    EXPECT_EQ(rt::block_on(read_field(state_->vwap)), c.want_vwap) << c.volume << " " << c.vwap;
  }
  // The RtVolume forwarder only writes state; it emits no events.
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(Forwarders, CompanyInfoIsStoredBeforeItsEventAndAnEmptyElementEndsTheTask) {
  auto [tx, rx] = rt::channel<feed::CompanyInfo>(feed::company_info_capacity);
  auto task = start(ws_info_background(host_, state_, std::move(rx), shutdown_.rx));
  send(tx, feed::CompanyInfo(ladderline::l2_types::CompanyDetails{"APPLE INC", "Technology", "Computers"}));
  ASSERT_TRUE(host_->wait_for("company-info"));
  const CompanyInfoPayload apple{"APPLE INC", "Technology", "Computers"};
  // The state already holds the info when its event is seen, since it is stored before the event
  // is emitted.
  EXPECT_EQ(rt::block_on(read_field(state_->company_info)), apple);
  EXPECT_EQ(host_->raw("company-info").at(0),
            R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers"})");

  // An empty CompanyInfo ends the task and leaves the stored info as it was.
  send(tx, feed::CompanyInfo(std::nullopt));
  // The task may already be gone: then this send fails, which is as good.
  feed::CompanyInfo later(ladderline::l2_types::CompanyDetails{"LATER", "x", "y"});
  (void)tx.try_send(later);
  ASSERT_TRUE(finished_within(task, 2s));
  // The later element, even if it was taken, was neither emitted nor stored.
  EXPECT_EQ(host_->count("company-info"), 1u);
  EXPECT_EQ(rt::block_on(read_field(state_->company_info)), apple);
}

TEST_F(Forwarders, StatusTextsGoOutAsBareJsonStrings) {
  auto [tx, rx] = rt::channel<feed::DepthStatusText>(feed::relay_status_capacity);
  start(ws_status_background(host_, std::move(rx), shutdown_.rx));
  // The quotes, the backslash and the line break must come out escaped.
  send(tx, std::string("Depth \"SMART\"\\\nline"));
  send(tx, std::string());
  ASSERT_TRUE(host_->wait_for("depth-status", 2));
  // Each text is emitted as a bare JSON string literal, not wrapped in an object. The empty text
  // becomes "".
  EXPECT_EQ(host_->raw("depth-status"), (std::vector<std::string>{R"("Depth \"SMART\"\\\nline")", R"("")"}));
}

TEST_F(Forwarders, ASignalSetFalseGoesOnAndTrueEndsWithElementsStillWaiting) {
  auto [tx, rx] = rt::channel<feed::TradeUpdate>(feed::trade_capacity);
  auto task = start(ws_trades_background(host_, std::move(rx), shutdown_.rx));
  // A false value is not a stop, so the first forwarder goes on.
  shutdown_.tx.set(false);
  send(tx, feed::TradeUpdate{"t1", 1.0, 1, ""});
  ASSERT_TRUE(host_->wait_for("trade-update"));
  EXPECT_FALSE(task.finished());

  // Signal and elements ready together: the signal wins and the elements are dropped.
  auto [tx2, rx2] = rt::channel<feed::TradeUpdate>(feed::trade_capacity);
  // Fifty elements wait in a second channel before its forwarder starts.
  for (int i = 0; i < 50; ++i) {
    feed::TradeUpdate t{"late", 2.0, 1, ""};
    ASSERT_TRUE(tx2.try_send(t));
  }
  auto stop = feed::shutdown_signal();
  // The signal is already true when the second forwarder starts, so it finds the signal ready
  // along with the elements.
  stop.tx.set(true);
  auto task2 = start(ws_trades_background(host_, std::move(rx2), stop.rx));
  ASSERT_TRUE(finished_within(task2, 2s));
  shutdown_.tx.set(true);
  ASSERT_TRUE(finished_within(task, 2s));
  // Only "t1" was emitted; none of the 50 "late" elements was.
  EXPECT_EQ(host_->count("trade-update"), 1u);
  // The ended forwarder has let go of its receiver, so later sends fail.
  EXPECT_TRUE(tx2.receiver_gone());
}

TEST_F(Forwarders, AClosedChannelEndsEachForwarderSilently) {
  // Capacity 1 is enough: nothing is sent, and each channel is only closed.
  auto [t_tx, t_rx] = rt::channel<feed::TradeUpdate>(1);
  auto [v_tx, v_rx] = rt::channel<feed::RtVolumeUpdate>(1);
  auto [i_tx, i_rx] = rt::channel<feed::CompanyInfo>(1);
  auto [s_tx, s_rx] = rt::channel<feed::DepthStatusText>(1);
  const rt::Task tasks[] = {
      start(ws_trades_background(host_, std::move(t_rx), shutdown_.rx)),
      start(ws_rtvolume_background(state_, std::move(v_rx), shutdown_.rx)),
      start(ws_info_background(host_, state_, std::move(i_rx), shutdown_.rx)),
      start(ws_status_background(host_, std::move(s_rx), shutdown_.rx)),
  };
  t_tx.reset();
  v_tx.reset();
  i_tx.reset();
  s_tx.reset();
  for (const auto& t : tasks) EXPECT_TRUE(finished_within(t, 2s));
  // Every forwarder ended on its closed channel without emitting anything.
  EXPECT_TRUE(host_->events().empty());
}

TEST_F(Forwarders, LuldWithTheSwitchOnAnnouncesItselfForwardsBandsAndSaysGoodbye) {
  // With luld_enabled set, the task announces connected:true and sets luld_active when it starts.
  rt::block_on(write_field(state_->luld_enabled, true));
  auto [tx, rx] = rt::channel<feed::LuldUpdate>(feed::relay_luld_capacity);
  // The LULD task gets a stop signal of its own, separate from the connection's shutdown_.
  auto stop = feed::luld_stop_signal();
  auto task = start(luld_multiplexed_background(host_, state_, "AAPL", std::move(rx), stop.rx));
  ASSERT_TRUE(host_->wait_for("luld-connection-status"));
  EXPECT_TRUE(rt::block_on(read_field(state_->luld_active)));
  send(tx, feed::LuldUpdate{199.5, 180.25});
  ASSERT_TRUE(host_->wait_for("luld-update"));
  stop.tx.set(true);
  ASSERT_TRUE(finished_within(task, 2s));
  EXPECT_FALSE(rt::block_on(read_field(state_->luld_active)));
  std::vector<std::string> seen;
  for (const auto& e : host_->events()) seen.push_back(e.name + " " + e.json);
  // The order is the announcement, then the band with the symbol passed in and a null indicator,
  // then connected:false on stop.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(luld-connection-status {"connected":true})",
                      R"(luld-update {"symbol":"AAPL","limit_up":199.5,"limit_down":180.25,"indicator":null})",
                      R"(luld-connection-status {"connected":false})"}));
}

TEST_F(Forwarders, LuldWithTheSwitchOffStillForwardsAndEndsWhenItsChannelCloses) {
  // luld_enabled is not set here: the event list below has no connected:true announcement, yet
  // updates are still forwarded.
  auto [tx, rx] = rt::channel<feed::LuldUpdate>(feed::relay_luld_capacity);
  auto stop = feed::luld_stop_signal();
  auto task = start(luld_multiplexed_background(host_, state_, "MSFT", std::move(rx), stop.rx));
  send(tx, feed::LuldUpdate{1.0, 0.5});
  ASSERT_TRUE(host_->wait_for("luld-update"));
  // The connection's shutdown signal is not this task's: only its own stop signal or its channel.
  // An update sent after the signal is still forwarded.
  shutdown_.tx.set(true);
  send(tx, feed::LuldUpdate{2.0, 1.5});
  ASSERT_TRUE(host_->wait_for("luld-update", 2));
  EXPECT_FALSE(task.finished());
  // Closing the channel ends the task, which still emits connected:false and clears luld_active.
  tx.reset();
  ASSERT_TRUE(finished_within(task, 2s));
  std::vector<std::string> names;
  for (const auto& e : host_->events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"luld-update", "luld-update", "luld-connection-status"}));
  EXPECT_EQ(host_->raw("luld-connection-status").at(0), R"({"connected":false})");
  EXPECT_FALSE(rt::block_on(read_field(state_->luld_active)));
}

}  // namespace
}  // namespace ladderline_gui
