/*
 * Checks the order-book metrics: push_window's running-sum window, and MetricsTracker::update,
 * which takes one update's bid and ask levels and an optional best bid. From them it yields a
 * pressure, that pressure's z-score over recent history, imbalance sums over windows of 5, 20 and
 * 100 samples, and counts of best-bid up and down moves. Each test starts from a fresh tracker and
 * feeds it levels made by totals, so every expected figure follows from the sizes given.
 */
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "metrics.hpp"

namespace {

using ladderline::book::AggregatedLevel;
using namespace ladderline::metrics;

using Levels = std::vector<AggregatedLevel>;

// Prices rise by 0.01 from 10.01. Each level's total is the given size, held by one venue with
// that same size, so totals({200, 300}) gives two levels whose bid total is 500.
Levels totals(std::initializer_list<std::int64_t> sizes) {
  Levels out;
  double price = 10.0;
  for (auto s : sizes) out.push_back(AggregatedLevel{price += 0.01, s, {{"NSDQ", s}}});
  return out;
}

// With a limit of 3, the first three pushes drop nothing. The fourth drops the oldest value, 1.0,
// so the sum goes from 7 to 14 (7 − 1 + 8). The fifth drops 2.0, leaving 4, 8 and 16 for a sum of
// 28.
TEST(PushWindow, KeepsTheSumAndReturnsWhatFellOut) {
  Window<double> w(4);
  double sum = 0.0;
  EXPECT_EQ(push_window(w, sum, 3, 1.0), std::nullopt);
  EXPECT_EQ(push_window(w, sum, 3, 2.0), std::nullopt);
  EXPECT_EQ(push_window(w, sum, 3, 4.0), std::nullopt);
  EXPECT_EQ(sum, 7.0);
  EXPECT_EQ(push_window(w, sum, 3, 8.0), 1.0);
  EXPECT_EQ(sum, 14.0);
  EXPECT_EQ(push_window(w, sum, 3, 16.0), 2.0);
  EXPECT_EQ(sum, 28.0);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w.front(), 4.0);
  EXPECT_EQ(w.back(), 16.0);
}

// The room given to the constructor is not a cap. With a limit of 100, all ten values stay in push
// order and the sum is 1 + … + 10 = 55.
TEST(PushWindow, GrowsWhenPushedPastItsRoom) {
  Window<double> w(2);
  double sum = 0.0;
  for (int k = 1; k <= 10; ++k) push_window(w, sum, 100, k);
  ASSERT_EQ(w.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(w[k], static_cast<double>(k + 1));
  EXPECT_EQ(sum, 55.0);
}

TEST(Metrics, FreshTracker) {
  MetricsTracker t;
  EXPECT_TRUE(t.pressure_history.empty());
  EXPECT_TRUE(t.tick_directions.empty());
  EXPECT_EQ(t.cum5 + t.cum20 + t.cum100, 0.0);
  EXPECT_FALSE(t.last_best_bid);
}

// The cases fit pressure = bid total / ask total (300 / 150 = 2), read as 1 whenever the ask total
// is not positive and as 0 with asks but no bids. Imbalance is (bid − ask) / (bid + ask): for
// example (100 − (−50)) / 50 = 3. No imbalance sample is taken when that sum is zero.
TEST(Metrics, PressureAndImbalanceOfOneUpdate) {
  const struct {
    const char* name;
    Levels bids, asks;
    double pressure;
    std::optional<double> imbalance;  // none: no sample taken
  } cases[] = {
      {"bids_only", totals({200, 300}), {}, 1.0, 1.0},
      {"asks_only", {}, totals({300}), 0.0, -1.0},
      {"both_empty", {}, {}, 1.0, std::nullopt},
      {"ask_total_negative", totals({100}), totals({-50}), 1.0, 3.0},
      {"balanced_ratio", totals({300}), totals({100, 50}), 2.0, (300.0 - 150.0) / 450.0},
      {"totals_cancel", totals({100}), totals({-100}), 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    MetricsTracker t;
    const auto f = t.update(c.bids, c.asks, std::nullopt);
    EXPECT_EQ(f.pressure, c.pressure) << c.name;
    EXPECT_EQ(t.pressure_history.size(), 1u) << c.name;
    // A single update never has a z-score. With no sample the windows stay empty and every sum
    // reads 0; with one sample, all three sums equal it.
    EXPECT_EQ(f.pressure_z, std::nullopt) << c.name;
    const double expected = c.imbalance.value_or(0.0);
    EXPECT_EQ(f.cum5, expected) << c.name;
    EXPECT_EQ(f.cum20, expected) << c.name;
    EXPECT_EQ(f.cum100, expected) << c.name;
    EXPECT_EQ(t.cum5_window.size(), c.imbalance ? 1u : 0u) << c.name;
  }
}

// No z-score is given until the history holds five pressures.
TEST(Metrics, ZScoreNeedsFiveValuesOfTheLastTwenty) {
  MetricsTracker t;
  for (int k = 0; k < 4; ++k) EXPECT_EQ(t.update(totals({100}), totals({100}), std::nullopt).pressure_z, std::nullopt);
  // Five equal pressures: no deviation, a z-score of exactly 0.
  EXPECT_EQ(t.update(totals({100}), totals({100}), std::nullopt).pressure_z, 0.0);

  // History 1,1,1,1,1,3: the population deviation, not the sample one.
  const auto f = t.update(totals({300}), totals({100}), std::nullopt);
  // The mean 8/6 and the variance come from all six values, dividing by 6 as the population
  // deviation does.
  const std::vector<double> h = {1, 1, 1, 1, 1, 3};
  double mean = 0;
  for (double v : h) mean += v;
  mean /= 6;
  double var = 0;
  for (double v : h) var += (v - mean) * (v - mean);
  var /= 6;
  ASSERT_TRUE(f.pressure_z);
  EXPECT_DOUBLE_EQ(*f.pressure_z, (3.0 - mean) / std::sqrt(var));

  // After 30 equal pressures the history keeps only the last 20, so the deviation is zero again.
  for (int k = 0; k < 30; ++k) t.update(totals({100}), totals({100}), std::nullopt);
  EXPECT_EQ(t.pressure_history.size(), 20u);
  EXPECT_EQ(t.update(totals({100}), totals({100}), std::nullopt).pressure_z, 0.0) << "the 3.0 has left the window";
}

// Bids only give an imbalance of +1 per update. After six updates the 5-window sums to 5, while
// the 20 and 100 windows hold all 6. Then 200 ask-only updates fill every window with −1, so each
// sum is minus its window length.
TEST(Metrics, CumulativeWindows) {
  MetricsTracker t;
  MetricsFigures f;
  for (int k = 0; k < 6; ++k) f = t.update(totals({100}), {}, std::nullopt);
  EXPECT_EQ(f.cum5, 5.0);
  EXPECT_EQ(f.cum20, 6.0);
  EXPECT_EQ(f.cum100, 6.0);
  for (int k = 0; k < 200; ++k) f = t.update({}, totals({100}), std::nullopt);
  EXPECT_EQ(f.cum5, -5.0);
  EXPECT_EQ(f.cum20, -20.0);
  EXPECT_EQ(f.cum100, -100.0);
  // Both sides empty: no sample, sums unchanged.
  f = t.update({}, {}, std::nullopt);
  EXPECT_EQ(f.cum100, -100.0);
  EXPECT_EQ(f.pressure, 1.0);
}

// A move counts only when the new best bid differs from the remembered one by more than 0.00001.
// Every bid is remembered, even one within that margin: 10.000005 replaces 10.00, so 10.00002 is
// then an uptick. A missing bid leaves both the remembered bid and the counts as they were.
TEST(Metrics, BestBidMoves) {
  MetricsTracker t;
  const Levels none;
  auto step = [&](std::optional<double> bid) { return t.update(none, none, bid); };

  EXPECT_EQ(step(10.00).upticks, 0u);  // first best bid: no move
  EXPECT_EQ(t.last_best_bid, 10.00);
  auto f = step(10.000005);  // within 0.00001: no move, remembered
  EXPECT_EQ(f.upticks + f.downticks, 0u);
  EXPECT_EQ(t.last_best_bid, 10.000005);
  EXPECT_EQ(step(10.00002).upticks, 1u);
  f = step(std::nullopt);  // no best bid: nothing changes
  EXPECT_EQ(t.last_best_bid, 10.00002);
  EXPECT_EQ(f.upticks, 1u);
  f = step(9.5);
  EXPECT_EQ(f.upticks, 1u);
  EXPECT_EQ(f.downticks, 1u);

  // Twenty-six rising bids make 25 upward moves, but only 20 are counted, matching tick_directions
  // holding 20 entries.
  MetricsTracker up;
  for (int k = 0; k <= 25; ++k) f = up.update(none, none, 10.0 + k * 0.01);
  EXPECT_EQ(f.upticks, 20u);
  EXPECT_EQ(f.downticks, 0u);
  EXPECT_EQ(up.tick_directions.size(), 20u);
}

// Each window's capacity starts one above its length (21 for 20, 6 for 5, 101 for 100). After 1000
// updates none of the capacities has grown.
TEST(Metrics, WindowsNeverGrowOnceFull) {
  MetricsTracker t;
  const std::size_t before[] = {t.pressure_history.capacity(), t.cum5_window.capacity(), t.cum20_window.capacity(),
                                t.cum100_window.capacity(), t.tick_directions.capacity()};
  EXPECT_EQ(before[0], 21u);
  EXPECT_EQ(before[1], 6u);
  EXPECT_EQ(before[3], 101u);
  for (int k = 0; k < 1000; ++k) t.update(totals({100 + k % 7}), totals({90}), 10.0 + (k % 2) * 0.01);
  const std::size_t after[] = {t.pressure_history.capacity(), t.cum5_window.capacity(), t.cum20_window.capacity(),
                               t.cum100_window.capacity(), t.tick_directions.capacity()};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(before[k], after[k]) << k;
  EXPECT_EQ(t.cum100_window.size(), 100u);
}

}  // namespace
