/*
 * Exercises the coroutine runtime's primitives: bounded channels, watch values and stop signals,
 * bounded steps, spawned tasks and their abort, the async mutex, Interval and Select. Most tests
 * start coroutines on the runtime's executor with spawn and drive them from the test thread with
 * block_on. The test thread and the tasks share state only through atomics and the primitives
 * under test. Where a test must see that a coroutine is parked rather than just slow, it drives a
 * private io_context with poll, which runs only ready handlers on the calling thread. The helper
 * eventually bounds every cross-thread wait, so a hung task fails its test instead of hanging the
 * run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"

using namespace ladderline::runtime;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) from the test thread for a condition that a task brings about.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  // The end is fixed once. The condition is then sampled about every millisecond, so a success is
  // seen with at most about a millisecond of delay.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return f();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel

TEST(Channel, DeliversInOrderAndReportsClosedAfterBufferedRecords) {
  // Capacity 8 is above the 5 sends, so no send suspends and one coroutine can fill the channel
  // and then drain it.
  auto [tx, rx] = channel<int>(8);
  std::vector<int> got = block_on([](Sender<int> tx, Receiver<int> rx) -> Awaitable<std::vector<int>> {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
    tx.reset();  // last sender gone: the buffered records still come first
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, FullChannelMakesTheSenderWaitAndLosesNothing) {
  // Capacity 1000 against 1001 sends: exactly one send has to park until the receiver takes
  // something.
  auto [tx, rx] = channel<int>(1000);
  std::atomic<int> sent{0};
  auto producer = spawn([](Sender<int> tx, std::atomic<int>& sent) -> Awaitable<void> {
    for (int i = 0; i < 1001; ++i) {
      co_await tx.send(i);
      ++sent;
    }
  }(tx, sent));
  // The test's own Sender is dropped, so the producer holds the last one and the channel closes
  // when the producer ends.
  tx.reset();
  // sent grows only after a send returns, so 1000 means the first 1000 sends completed.
  ASSERT_TRUE(eventually([&] { return sent.load() == 1000; }));
  // The pause gives a wrongly completing 1001st send time to show up before the count is checked
  // again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 1000) << "the 1001st send must wait while the channel is full";
  EXPECT_EQ(rx.size(), 1000u);

  // Draining makes room, which resumes the parked send. The producer then ends and drops its
  // Sender, which closes the channel, so the loop stops after all 1001 records.
  auto all = block_on([](Receiver<int>& rx) -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  ASSERT_EQ(all.size(), 1001u);
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(all[i], i);
}

TEST(Channel, SendFailsAndHandsTheRecordBackOnceTheReceiverIsGone) {
  // Both cases: the receiver already gone, and gone while the sender waits for room.
  for (bool while_waiting : {false, true}) {
    // Capacity 1, so once "first" is buffered the send of "record" has to wait for room.
    auto [tx, rx] = channel<std::string>(1);
    std::atomic<bool> done{false};
    std::optional<std::string> handed_back;
    // First case: the receiver is gone before the task even starts sending.
    if (!while_waiting) rx.reset();
    auto t = spawn([](Sender<std::string> tx, bool fill, std::optional<std::string>& back,
                      std::atomic<bool>& done) -> Awaitable<void> {
      if (fill) co_await tx.send("first");
      auto r = co_await tx.send("record");
      // A failed send converts to false and carries the unsent record in rejected.
      if (!r) back = r.rejected;
      done = true;
    }(tx, while_waiting, handed_back, done));
    if (while_waiting) {
      // A size of 1 shows "first" is buffered. After a short pause, done still false shows the
      // second send is parked, not finished.
      ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
      std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(done.load());
    }
    // Second case: dropping the receiver while the send waits must wake that send with a failure.
    if (while_waiting) rx.reset();
    ASSERT_TRUE(eventually([&] { return done.load(); })) << "while_waiting=" << while_waiting;
    ASSERT_TRUE(handed_back.has_value());
    EXPECT_EQ(*handed_back, "record");
  }
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  // 8 producers times 2000 gives 16000 values through a capacity of 16, so producers wait for room
  // nearly all the time.
  constexpr int producers = 8, each = 2000;
  auto [tx, rx] = channel<int>(16);
  std::vector<Task> tasks;
  for (int p = 0; p < producers; ++p)
    tasks.push_back(spawn([](Sender<int> tx, int p) -> Awaitable<void> {
      for (int i = 0; i < each; ++i) co_await tx.send(p * each + i);
    }(tx, p)));
  // Without the test's Sender, the channel closes only after all eight producers have finished.
  tx.reset();
  auto seen = block_on([](Receiver<int>& rx) -> Awaitable<std::vector<int>> {
    std::vector<int> last(producers, -1), count(producers, 0);
    while (auto v = co_await rx.recv()) {
      // Each value is p * each + i, so division recovers the producer. For example, 4003 / 2000 =
      // 2.
      const int p = *v / each;
      // Only the order within one producer is checked. How the producers interleave is left open.
      EXPECT_GT(*v, last[p]) << "per-producer order";
      last[p] = *v;
      ++count[p];
    }
    co_return count;
  }(rx));
  for (int c : seen) EXPECT_EQ(c, each);
}

// ---------------------------------------------------------------------------------------------
// Watch

TEST(Watch, ChangedReturnsOnSetAndOnSenderRelease) {
  auto [wtx, wrx] = watch(false);
  // The copy is taken before any set, so it keeps its own unseen state independent of wrx.
  auto copy = wrx;
  std::atomic<int> stage{0};
  auto t = spawn([](WatchReceiver<bool> rx, std::atomic<int>& stage) -> Awaitable<void> {
    EXPECT_EQ(co_await rx.changed(), WatchEvent::Changed);
    EXPECT_TRUE(rx.current());
    stage = 1;
    EXPECT_EQ(co_await rx.changed(), WatchEvent::Closed);
    stage = 2;
  }(wrx, stage));
  // After 10ms with no set, stage still 0 shows that changed() waits rather than returning at
  // once.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stage.load(), 0);
  wtx.set(true);
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  wtx.reset();  // released without a new value still wakes the waiter
  ASSERT_TRUE(eventually([&] { return stage.load() == 2; }));

  // A copy made before the set has not seen it.
  EXPECT_EQ(copy.poll_changed(), WatchEvent::Changed);
  // The copy consumed the Changed above, and its sender is now gone, so its next poll reports
  // Closed.
  EXPECT_EQ(copy.poll_changed(), WatchEvent::Closed);
}

TEST(Watch, CopyHasSeenWhatItsSourceHadSeen) {
  auto [wtx, wrx] = watch(0);
  wtx.set(1);
  EXPECT_EQ(wrx.poll_changed(), WatchEvent::Changed);
  auto copy = wrx;
  // A copy made after its source consumed the change starts with nothing new, and so does a fresh
  // subscribe.
  EXPECT_EQ(copy.poll_changed(), std::nullopt);
  EXPECT_EQ(wtx.subscribe().poll_changed(), std::nullopt);
  wtx.set(2);
  EXPECT_EQ(copy.poll_changed(), WatchEvent::Changed);
  EXPECT_EQ(copy.current(), 2);
  // wrx has not polled since the set to 2, so it still reports a pending change.
  EXPECT_TRUE(wrx.has_changed());
}

// A stop signal: true stops, and so does a sender that is gone; false never does. The answer is
// the signal's state, so looking twice gives the same answer.
TEST(StopSignal, TrueAndAGoneSenderStopAndFalseDoesNot) {
  struct Case {
    const char* what;
    void (*act)(WatchSender<bool>&);
    bool stops;
  };
  const Case cases[] = {
      {"nothing set", [](WatchSender<bool>&) {}, false},
      {"false set", [](WatchSender<bool>& tx) { tx.set(false); }, false},
      {"false set twice", [](WatchSender<bool>& tx) { tx.set(false); tx.set(false); }, false},
      {"true set", [](WatchSender<bool>& tx) { tx.set(true); }, true},
      {"true set, then the sender gone", [](WatchSender<bool>& tx) { tx.set(true); tx.reset(); }, true},
      {"sender gone without a value", [](WatchSender<bool>& tx) { tx.reset(); }, true},
      {"false set, then the sender gone", [](WatchSender<bool>& tx) { tx.set(false); tx.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = watch(false);
    c.act(tx);
    // stop_requested reads the current state rather than consuming a change, so asking twice gives
    // the same answer.
    EXPECT_EQ(stop_requested(rx), c.stops);
    EXPECT_EQ(stop_requested(rx), c.stops) << "a second look";
    // A signal that did not stop must still stop once true is set later.
    if (!c.stops) {
      tx.set(true);
      EXPECT_TRUE(stop_requested(rx));
    }
  }
}

TEST(StopSignal, UntilStopPassesOverFalseAndEndsOnTrueOrAGoneSender) {
  const std::pair<const char*, void (*)(WatchSender<bool>&)> ends[] = {
      {"true", [](WatchSender<bool>& tx) { tx.set(true); }},
      {"sender gone", [](WatchSender<bool>& tx) { tx.reset(); }},
  };
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    // One thread that runs only what is ready: a waiting coroutine is seen as waiting.
    asio::io_context io;
    // The guard keeps the context from stopping when it runs out of ready handlers, so each later
    // poll runs new work without a restart.
    auto work = asio::make_work_guard(io);
    auto [tx, rx] = watch(false);
    bool stopped = false;
    asio::co_spawn(io, [](WatchReceiver<bool> signal, bool& out) -> Awaitable<void> {
      co_await until_stop(signal);
      out = true;
    }(rx, stopped), asio::detached);
    // The first poll runs the coroutine up to its suspension inside until_stop.
    io.poll();
    tx.set(false);
    // The false value wakes the coroutine. It must look at the value and park again, so stopped
    // stays false.
    io.poll();
    EXPECT_FALSE(stopped);
    end(tx);
    io.poll();
    EXPECT_TRUE(stopped);
  }
}

// A bounded step: its value, or cut short by the stop signal or the deadline, and then gone.
TEST(BoundedStep, EndsWithTheValueOrCutShortLeavingNothingBehind) {
  struct Case {
    const char* what;
    void (*act)(WatchSender<bool>&);
    bool answers;
    bool deadline;
    // The index into the variant that bounded returns.
    std::size_t expected_index;  // 0 value, 1 stop seen, 2 timed out
  };
  const auto nothing = [](WatchSender<bool>&) {};
  const Case cases[] = {
      {"answered in time", nothing, true, false, 0},
      {"answered with the stop signal set to false", [](WatchSender<bool>& tx) { tx.set(false); }, true, false, 0},
      {"stop signal set to true", [](WatchSender<bool>& tx) { tx.set(true); }, false, false, 1},
      {"stop sender gone", [](WatchSender<bool>& tx) { tx.reset(); }, false, false, 1},
      {"stop signal set to false is no stop", [](WatchSender<bool>& tx) { tx.set(false); }, false, true, 2},
      {"no answer before the deadline", nothing, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [stop_tx, stop_rx] = watch(false);
    auto [answer_tx, answer_rx] = channel<int>(1);
    int answer = 7;
    if (c.answers) {
      // The answer is buffered before the step starts, so its recv completes at once.
      ASSERT_TRUE(answer_tx.try_send(answer));
    }
    c.act(stop_tx);
    // The coroutine frame keeps a copy of held. A use count back to 1 after block_on proves the
    // frame was destroyed, also when the step was cut short.
    auto held = std::make_shared<int>(0);
    auto step = [](std::shared_ptr<int>, Receiver<int> rx) -> Awaitable<int> {
      auto v = co_await rx.recv();
      co_return v.value_or(-1);
    }(held, std::move(answer_rx));
    // Only the timeout cases get a deadline, 20ms ahead. The others rely on the value or the stop
    // signal alone.
    const auto deadline = c.deadline ? std::optional(Clock::now() + 20ms) : std::nullopt;
    // bounded takes the step by move and the stop receiver by pointer, and returns one of three
    // outcomes.
    auto outcome = block_on(bounded(std::move(step), &stop_rx, deadline));
    EXPECT_EQ(outcome.index(), c.expected_index);
    if (outcome.index() == 0) {
      EXPECT_EQ(std::get<0>(outcome), 7);
    }
    EXPECT_EQ(held.use_count(), 1) << "the step's frame outlived the bounded wait";
  }
  // A step that throws hands its exception to the waiter, not an empty value.
  auto failing = []() -> Awaitable<int> {
    throw std::runtime_error("step failed");
    co_return 0;
  }();
  // With no stop receiver and no deadline, bounded waits on the step alone, and the step's
  // exception must come out of block_on.
  EXPECT_THROW(block_on(bounded(std::move(failing), nullptr, std::nullopt)), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Tasks and abort

TEST(Task, AbortEndsAWaitingTaskAndUnwindsItsStack) {
  struct Flag {
    std::atomic<bool>& f;
    // The destructor runs only when the coroutine frame is destroyed, so the flag proves the abort
    // unwound the stack.
    ~Flag() { f = true; }
  };
  std::atomic<bool> unwound{false};
  auto [tx, rx] = channel<int>(1);
  auto t = spawn([](Receiver<int> rx, std::atomic<bool>& unwound) -> Awaitable<void> {
    Flag flag{unwound};
    co_await rx.recv();
    ADD_FAILURE() << "resumed after abort";
  }(std::move(rx), unwound));
  // The pause lets the task reach its recv, so the abort hits a parked task.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(t.finished());
  t.abort();
  block_on(t.join());
  EXPECT_TRUE(t.finished());
  EXPECT_TRUE(unwound.load());
  // receiver_gone on the Sender turns true once the destroyed frame has released its Receiver.
  EXPECT_TRUE(tx.receiver_gone()) << "the aborted task's receiver was released";
}

TEST(Task, AbortLandsOnSleepsAndOnTasksThatNeverWaitOnOurPrimitives) {
  // Without an abort, a one-hour sleep never ends during the test. The spinner wakes every
  // millisecond and never parks for long.
  auto sleeper = spawn([]() -> Awaitable<void> { co_await sleep(1h); }());
  auto spinner = spawn([]() -> Awaitable<void> {
    for (;;) co_await sleep(1ms);
  }());
  sleeper.abort();
  spinner.abort();
  block_on(sleeper.join());
  block_on(spinner.join());
  EXPECT_TRUE(sleeper.finished() && spinner.finished());
}

TEST(Task, AbortRightAfterSpawnStillEnds) {
  // Repeated 200 times to hit the window where the abort arrives before the task has first run.
  for (int i = 0; i < 200; ++i) {
    auto [wtx, wrx] = watch(false);
    // wtx stays alive for the iteration, so changed() never returns on its own and only the abort
    // can end the task.
    auto t = spawn([](WatchReceiver<bool> rx) -> Awaitable<void> { co_await rx.changed(); }(wrx));
    t.abort();
    block_on(t.join());
  }
}

TEST(Task, OnAGivenStrandItRunsThereAndNothingRunsAfterItsAbort) {
  // The abort comes from the test thread, or from a spawner on the same strand that awaits it.
  for (const bool from_the_strand : {false, true}) {
    SCOPED_TRACE(from_the_strand ? "aborted by a task on its strand" : "aborted from outside");
    // A fresh strand each round, so the check below can tell this strand from any other.
    auto strand = asio::make_strand(executor());
    auto [tx, rx] = channel<int>(1);
    std::atomic<bool> on_strand{false}, waiting{false}, resumed{false};
    auto body = [](Receiver<int> rx, asio::strand<asio::any_io_executor> strand, std::atomic<bool>& on_strand,
                   std::atomic<bool>& waiting, std::atomic<bool>& resumed) -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // target yields null when the coroutine's executor is not a strand of this type.
      const auto* runs_on = ex.target<asio::strand<asio::any_io_executor>>();
      // True only when the task's executor is this very strand and the strand is running on the
      // current thread.
      on_strand = runs_on != nullptr && *runs_on == strand && strand.running_in_this_thread();
      waiting = true;
      auto got = co_await rx.recv();
      resumed = true;
      (void)got;
    };
    // spawn_on binds the task to the strand, so every resumption of it runs there.
    auto t = spawn_on(strand, body(std::move(rx), strand, on_strand, waiting, resumed));
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    if (from_the_strand) {
      // The spawner shares the strand, so its abort and join run while the target task cannot be
      // running at the same moment.
      auto spawner = [](Task t) -> Awaitable<void> {
        t.abort();
        co_await t.join();
      };
      block_on(spawn_on(strand, spawner(t)).join());
    } else {
      t.abort();
      block_on(t.join());
    }
    EXPECT_TRUE(t.finished());
    int record = 1;
    // try_send fails once the receiver is released, so false is the expected result.
    EXPECT_FALSE(tx.try_send(record)) << "the aborted task's receiver was not released";
    EXPECT_TRUE(on_strand.load()) << "the task ran on a strand of its own";
    EXPECT_FALSE(resumed.load()) << "the task ran on after its abort";
  }
}

TEST(Task, SpawnBlockingReturnsAndRethrows) {
  EXPECT_EQ(block_on(spawn_blocking([] { return 41 + 1; })), 42);
  // A closure owning a string, and a string result: both must survive exactly once.
  auto joined = block_on([](std::string a) -> Awaitable<std::string> {
    // The closure owns the moved string, so the blocking call must keep it alive until it runs.
    auto f = [a = std::move(a)] { return a + std::string(40, 'y'); };
    co_return co_await spawn_blocking(std::move(f));
  }(std::string(40, 'x')));
  EXPECT_EQ(joined, std::string(40, 'x') + std::string(40, 'y'));
  std::atomic<bool> ran{false};
  // A void closure still completes through block_on, and its side effect is visible afterwards.
  block_on(spawn_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(ran.load());
  // An exception thrown on the blocking side is rethrown to the awaiting coroutine.
  EXPECT_THROW(block_on(spawn_blocking([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

TEST(AsyncMutex, ExcludesUnderContention) {
  Mutex<long> counter(0);
  constexpr int tasks = 16, rounds = 500;
  std::vector<Task> ts;
  for (int i = 0; i < tasks; ++i)
    ts.push_back(spawn([](Mutex<long>& m) -> Awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        // The guard holds the lock for the whole round and grants access to the wrapped long.
        auto g = co_await m.lock();
        long v = *g;
        if (r % 7 == 0) co_await sleep(0ms);  // hold across a suspension now and then
        *g = v + 1;
      }
    }(counter)));
  for (auto& t : ts) block_on(t.join());
  // The final read also goes through the lock.
  EXPECT_EQ(block_on([](Mutex<long>& m) -> Awaitable<long> { co_return *(co_await m.lock()); }(counter)),
            long{tasks} * rounds);
}

TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
  AsyncMutex m;
  // The test thread takes the lock first, so the waiter below has to queue.
  auto holder = block_on(m.lock());
  std::atomic<bool> got{false};
  auto waiter = spawn([](AsyncMutex& m, std::atomic<bool>& got) -> Awaitable<void> {
    auto g = co_await m.lock();
    got = true;
  }(m, got));
  // The pause lets the waiter park in the queue.
  std::this_thread::sleep_for(10ms);
  // Release and abort together: whether the grant or the abort lands first, the lock must come free.
  holder.unlock();
  waiter.abort();
  block_on(waiter.join());
  // This lock would block for good if the aborted waiter still held the lock.
  auto again = block_on(m.lock());
  EXPECT_TRUE(again.owns_lock());
}

TEST(AsyncMutex, ServesWaitersFirstComeFirstServed) {
  AsyncMutex m;
  auto holder = block_on(m.lock());
  std::vector<int> order;
  // On a context of this thread, each waiter runs until it is queued before the next starts.
  asio::io_context io;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [](AsyncMutex& m, int i, std::vector<int>& order) -> Awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    }(m, i, order), asio::detached);
    // Without a work guard, the context stops each time it runs out of work, so restart is needed
    // before every poll.
    io.restart();
    io.poll();
    // Order still empty shows that each new waiter parked behind the holder.
    ASSERT_TRUE(order.empty());
  }
  holder.unlock();
  io.restart();
  // run keeps going until all five coroutines end. Each one releases its guard as it ends, which
  // grants the lock to the next in the queue.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------------------
// Interval

TEST(Interval, FirstTickAtOnceThenFixedGridSkippingMissedTicks) {
  // A fixed time point makes the grid independent of the real clock, since poll is given its now
  // explicitly.
  const auto t0 = Clock::time_point{} + 1h;
  Interval iv(100ms, t0);
  struct Step {
    int at_ms;
    bool ticks;
    int next_ms;
  };
  const Step steps[] = {
      {0, true, 100},    // first tick due at once
      {50, false, 100},  // not yet
      {100, true, 200},  // on the grid
      {250, true, 300},  // late: served, next grid point after now
      {720, true, 800},  // far behind: four missed ticks dropped, no burst
      {730, false, 800},
      {800, true, 900},
  };
  for (const auto& s : steps) {
    // Example at 720: the grid points 300 to 700 have passed. One tick is served and the deadline
    // moves to the next grid point after now, 800, so no burst of ticks follows.
    EXPECT_EQ(iv.poll(t0 + std::chrono::milliseconds(s.at_ms)), s.ticks) << "at " << s.at_ms;
    EXPECT_EQ(iv.deadline(), t0 + std::chrono::milliseconds(s.next_ms)) << "at " << s.at_ms;
  }
}

// ---------------------------------------------------------------------------------------------
// Select

TEST(Select, ServesSourcesInFixedOrderWithoutLosingTheLoser) {
  auto [stop_tx, stop_rx] = watch(false);
  auto [atx, arx] = channel<int>(10);
  auto [btx, brx] = channel<int>(10);
  // Everything ready before the loop starts: order must be stop, then a, then b.
  block_on([](Sender<int>& a, Sender<int>& b) -> Awaitable<void> {
    co_await b.send(100);
    co_await a.send(1);
    co_await a.send(2);
  }(atx, btx));
  // Setting false still counts as a change, so the stop source is ready without meaning stop.
  stop_tx.set(false);  // a change that does not mean stop

  auto served = block_on([](WatchReceiver<bool> stop, Receiver<int>& a, Receiver<int>& b) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    Select sel;
    while (log.size() < 4) {
      // Arming comes before the checks, so a source that becomes ready after its check still wakes
      // wait(). The order of the checks sets the priority.
      sel.arm(stop, a, b);
      if (auto e = stop.poll_changed()) {
        log.push_back(stop.current() ? "stop" : "signal-false");
        continue;
      }
      if (auto r = a.try_recv(); r.ready()) {
        log.push_back("a" + std::to_string(*r.value));
        continue;
      }
      if (auto r = b.try_recv(); r.ready()) {
        log.push_back("b" + std::to_string(*r.value));
        continue;
      }
      co_await sel.wait();
    }
    co_return log;
  }(stop_rx, arx, brx));
  // Stop is served first, then a, then b, even though b received its record before a.
  EXPECT_EQ(served, (std::vector<std::string>{"signal-false", "a1", "a2", "b100"}));
}

TEST(Select, WakesOnTheFirstSourceThatBecomesReadyAndOnDeadline) {
  auto [tx, rx] = channel<int>(1);
  auto feeder = spawn([](Sender<int> tx) -> Awaitable<void> {
    co_await sleep(20ms);
    co_await tx.send(7);
  }(tx));
  // The feeder holds the only Sender and sends after 20ms, so the loop must first wait in Select.
  tx.reset();
  auto got = block_on([](Receiver<int>& rx) -> Awaitable<int> {
    Select sel;
    for (;;) {
      sel.arm(rx);
      // An empty value means nothing arrived yet; the loop waits again.
      if (auto r = rx.try_recv(); r.value) co_return *r.value;
      co_await sel.wait();
    }
  }(rx));
  EXPECT_EQ(got, 7);

  auto [wtx, wrx] = watch(false);
  const auto start = Clock::now();
  // The watch is never set, so only the deadline can end this loop.
  auto timed_out = block_on([](WatchReceiver<bool> w) -> Awaitable<bool> {
    Select sel;
    const auto deadline = Clock::now() + 30ms;
    for (;;) {
      sel.arm(w);
      if (w.poll_changed()) co_return false;
      if (Clock::now() >= deadline) co_return true;
      // wait_until returns by the deadline at the latest. The loop then checks the clock itself.
      co_await sel.wait_until(deadline);
    }
  }(wrx));
  EXPECT_TRUE(timed_out);
  EXPECT_GE(Clock::now() - start, 30ms);
}

// The loop's sources wake it many times before one deadline, then it moves the deadline nearer:
// the nearer one must wake it, not the first.
TEST(Select, WaitsForTheDeadlineItIsGivenAfterManyEarlierWakeUps) {
  auto [tx, rx] = channel<int>(1);
  auto feeder = spawn([](Sender<int> tx) -> Awaitable<void> {
    // Twenty sends into a capacity of 1 wake the loop many times while it waits on the far
    // deadline.
    for (int i = 0; i < 20; ++i) co_await tx.send(i);
  }(tx));
  tx.reset();
  auto loop = [](Receiver<int>& rx) -> Awaitable<int> {
    Select sel;
    const auto far = Clock::now() + 1h;
    int received = 0;
    for (;;) {
      sel.arm(rx);
      auto r = rx.try_recv();
      if (r.value) {
        ++received;
        continue;
      }
      // Closed appears only once the feeder has ended and every record has been taken.
      if (r.closed) break;
      co_await sel.wait_until(far);
    }
    const auto near = Clock::now() + 20ms;
    while (Clock::now() < near) co_await sel.wait_until(near);
    co_return received;
  };
  // The 30s bound turns a missed wake-up into a timeout outcome instead of a hang.
  auto outcome = block_on(bounded(loop(rx), nullptr, Clock::now() + 30s));
  ASSERT_EQ(outcome.index(), 0u) << "the nearer deadline did not wake the loop";
  EXPECT_EQ(std::get<0>(outcome), 20);
}

TEST(Select, AbortWhileWaitingInSelect) {
  auto [tx, rx] = channel<int>(1);
  auto t = spawn([](Receiver<int> rx) -> Awaitable<void> {
    Select sel;
    for (;;) {
      sel.arm(rx);
      // The record is dropped; readiness alone ends the task, which never happens here, so only
      // the abort ends it.
      if (rx.try_recv().ready()) co_return;
      // A one-hour deadline, so only the abort can end the wait.
      co_await sel.wait_until(Clock::now() + 1h);
    }
  }(std::move(rx)));
  std::this_thread::sleep_for(10ms);
  t.abort();
  block_on(t.join());
  EXPECT_TRUE(t.finished());
}
