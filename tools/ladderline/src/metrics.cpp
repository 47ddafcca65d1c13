/*
 * Turns each published ladder into order-flow figures: bid/ask pressure with its z-score over the
 * last 20 updates, rolling sums of the size imbalance over 5, 20 and 100 updates, and counts of
 * best-bid up and down moves over the last 20 moves. All state lives in the MetricsTracker, so
 * updates must arrive in ladder order for one connection.
 */
#include "metrics.hpp"

#include <cmath>

namespace ladderline::metrics {

namespace {

// Wrapping sums: a hostile feed's sizes must not make the arithmetic undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  // Adds in unsigned arithmetic, where overflow wraps, then casts back. Example: INT64_MAX + 1
  // gives INT64_MIN rather than undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t total_of(const std::vector<book::AggregatedLevel>& levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = wrapping_add(total, level.total_size);
  return total;
}

// A best-bid change no larger than this counts as no move, so rounding noise between equal prices
// is not taken as a tick.
constexpr double tick_threshold = 0.00001;

}  // namespace

// Each window is reserved one slot beyond its size, so the push that comes before the pop never
// grows the ring. The sum is kept by adding the new value and subtracting the dropped one, rather
// than being summed again.
std::optional<double> push_window(Window<double>& window, double& sum, std::size_t size, double value) {
  window.push_back(value);
  sum = sum + value;
  if (window.size() > size) {
    const double oldest = window.pop_front();
    sum = sum - oldest;
    return oldest;
  }
  return std::nullopt;
}

MetricsFigures MetricsTracker::update(const std::vector<book::AggregatedLevel>& bids,
                                      const std::vector<book::AggregatedLevel>& asks,
                                      std::optional<double> best_bid) {
  MetricsFigures out;
  const std::int64_t bid_total = total_of(bids);
  const std::int64_t ask_total = total_of(asks);

  // Without any ask size the pressure is a neutral 1.0. Otherwise, for example, bids of 300 and
  // asks of 200 give 1.5.
  out.pressure = ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;

  pressure_history.push_back(out.pressure);
  if (pressure_history.size() > pressure_size) pressure_history.pop_front();

  // A z-score needs at least five samples. If the population deviation is 1e-9 or less, it is 0
  // rather than a division by almost nothing.
  if (pressure_history.size() >= 5) {
    const auto n = static_cast<double>(pressure_history.size());
    double sum = 0.0;
    pressure_history.for_each([&](double v) { sum += v; });
    const double mean = sum / n;
    double squares = 0.0;
    pressure_history.for_each([&](double v) { squares += (v - mean) * (v - mean); });
    const double deviation = std::sqrt(squares / n);
    out.pressure_z = deviation > 1e-9 ? (out.pressure - mean) / deviation : 0.0;
  }

  const std::int64_t both = wrapping_add(bid_total, ask_total);
  if (both > 0) {
    // The imbalance lies in [-1, 1]; bids 300 and asks 100 give (300 - 100) / 400 = 0.5. An empty
    // book pushes nothing, so the three sums keep their last values.
    const double imbalance = static_cast<double>(wrapping_sub(bid_total, ask_total)) / static_cast<double>(both);
    push_window(cum5_window, cum5, cum5_size, imbalance);
    push_window(cum20_window, cum20, cum20_size, imbalance);
    push_window(cum100_window, cum100, cum100_size, imbalance);
  }

  // Without a best bid, last_best_bid is kept, so the next bid is compared with the last one seen.
  // A flat move is not recorded.
  if (best_bid) {
    if (last_best_bid) {
      std::int8_t move = 0;
      if (*best_bid > *last_best_bid + tick_threshold) move = 1;
      else if (*best_bid < *last_best_bid - tick_threshold) move = -1;
      if (move != 0) {
        tick_directions.push_back(move);
        if (tick_directions.size() > tick_size) tick_directions.pop_front();
      }
    }
    last_best_bid = best_bid;
  }

  // Upticks and downticks are counted again from the whole window on every call.
  tick_directions.for_each([&](std::int8_t d) {
    if (d > 0) ++out.upticks;
    if (d < 0) ++out.downticks;
  });

  out.cum100 = cum100;
  out.cum20 = cum20;
  out.cum5 = cum5;
  return out;
}

}  // namespace ladderline::metrics
