// The hand-over of work from the runtime's threads to the main thread, on a real GLib main loop
// (no window: it also runs under ThreadSanitizer, which cannot follow GTK's own threads).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "webview/main_thread.hpp"

namespace {

namespace main_thread = ladderline::webview::main_thread;
using namespace std::chrono_literals;

// Runs the default context until done() holds or the deadline passes.
template <class Done>
bool pump_until(Done done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

TEST(MainThread, WorkFromManyThreadsRunsThereOnceEachInEachThreadsOrder) {
  main_thread::adopt();
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  // Touched by the main thread only: a race here is one the sanitizer reports.
  std::vector<std::vector<int>> seen(producers);
  int off_main = 0;
  int total = 0;

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        // Data made on the producer's thread and read on the main thread.
        auto item = std::make_unique<int>(i);
        main_thread::post([&, p, item = std::shared_ptr<int>(std::move(item))] {
          if (!main_thread::is_current()) ++off_main;
          seen[p].push_back(*item);
          ++total;
        });
      }
    });
  }
  ASSERT_TRUE(pump_until([&] { return total == producers * per_producer; }));
  for (auto& t : threads) t.join();

  EXPECT_EQ(off_main, 0);
  for (int p = 0; p < producers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(per_producer)) << "producer " << p;
    for (int i = 0; i < per_producer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST(MainThread, OnTheMainThreadItRunsAtOnceUnlessEarlierWorkIsStillQueued) {
  main_thread::adopt();
  std::vector<std::string> order;

  main_thread::post([&] { order.push_back("inline"); });
  EXPECT_EQ(order, std::vector<std::string>{"inline"});

  std::thread([&] { main_thread::post([&] { order.push_back("from a thread"); }); }).join();
  main_thread::post([&] { order.push_back("main, after it"); });
  EXPECT_EQ(order.size(), 1u);
  ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "from a thread", "main, after it"}));
}

// Records the items joined into it; each producer hands over its numbers one at a time.
struct Numbers final : main_thread::Batch {
  explicit Numbers(std::vector<std::vector<int>>& seen, int& batches) : seen(seen), batches(batches) {}
  std::vector<std::pair<int, int>> items;  // producer, number
  std::vector<std::vector<int>>& seen;
  int& batches;
  void run() override {
    ++batches;
    for (const auto& [p, n] : items) seen[p].push_back(n);
  }
};

void hand_over(std::vector<std::vector<int>>& seen, int& batches, int producer, int number) {
  const bool joined = main_thread::join_last([&](main_thread::Batch& last) {
    auto* numbers = dynamic_cast<Numbers*>(&last);
    if (!numbers) return false;
    numbers->items.emplace_back(producer, number);
    return true;
  });
  if (joined) return;
  auto batch = std::make_shared<Numbers>(seen, batches);
  batch->items.emplace_back(producer, number);
  main_thread::post(std::move(batch));
}

TEST(MainThread, BatchesTakeWorkOnlyWhileTheyWaitLastSoEachThreadKeepsItsOrder) {
  main_thread::adopt();
  std::vector<std::vector<int>> seen(1);
  int batches = 0;
  std::vector<std::string> order;
  std::thread([&] {
    hand_over(seen, batches, 0, 1);
    hand_over(seen, batches, 0, 2);
    main_thread::post([&] { order.push_back("other work after 2: seen " + std::to_string(seen[0].size())); });
    hand_over(seen, batches, 0, 3);
  }).join();
  ASSERT_TRUE(pump_until([&] { return seen[0].size() == 3; }));
  EXPECT_EQ(seen[0], (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(order, std::vector<std::string>{"other work after 2: seen 2"});

  // Many producers, and other work of theirs between the numbers.
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  seen.assign(producers, {});
  batches = 0;
  int others = 0, others_in_place = 0;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        hand_over(seen, batches, p, i);
        if (i % 100 == 99)
          main_thread::post([&, p, i] {
            ++others;
            others_in_place += seen[p].size() == static_cast<std::size_t>(i + 1);
          });
      }
    });
  }
  const auto total = [&] {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.size();
    return n;
  };
  ASSERT_TRUE(pump_until([&] { return total() == producers * per_producer && others == producers * 20; }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(others_in_place, others);
  for (int p = 0; p < producers; ++p)
    for (int i = 0; i < per_producer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
}

}  // namespace
