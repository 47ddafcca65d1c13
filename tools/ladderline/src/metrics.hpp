#pragma once
// Order-flow figures of one connection, updated once per published ladder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "book.hpp"

namespace ladderline::metrics {

// A double-ended queue over a ring whose room is reserved up front, so a full rolling window
// never allocates again. Grows only when pushed past that room.
template <class T>
class Window {
 public:
  explicit Window(std::size_t reserve = 0) : ring_(reserve == 0 ? 1 : reserve) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return ring_.size(); }

  // Oldest first.
  const T& operator[](std::size_t i) const noexcept { return ring_[(head_ + i) % ring_.size()]; }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) % ring_.size()] = value;
    ++size_;
  }
  // Only when !empty().
  T pop_front() noexcept {
    T value = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return value;
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  void grow() {
    std::vector<T> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    ring_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Appends `value` and adds it to `sum`; past `size` values, drops the oldest, takes it off the
// sum and returns it.
std::optional<double> push_window(Window<double>& window, double& sum, std::size_t size, double value);

struct MetricsFigures {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;

  bool operator==(const MetricsFigures&) const = default;
};

struct MetricsTracker {
  static constexpr std::size_t pressure_size = 20;
  static constexpr std::size_t cum5_size = 5;
  static constexpr std::size_t cum20_size = 20;
  static constexpr std::size_t cum100_size = 100;
  static constexpr std::size_t tick_size = 20;

  Window<double> pressure_history{pressure_size + 1};
  Window<double> cum5_window{cum5_size + 1};
  Window<double> cum20_window{cum20_size + 1};
  Window<double> cum100_window{cum100_size + 1};
  Window<std::int8_t> tick_directions{tick_size + 1};
  double cum5 = 0.0;
  double cum20 = 0.0;
  double cum100 = 0.0;
  std::optional<double> last_best_bid;

  // `bids` and `asks` as cut to the display depth; `best_bid` over the whole bid side.
  MetricsFigures update(const std::vector<book::AggregatedLevel>& bids,
                        const std::vector<book::AggregatedLevel>& asks, std::optional<double> best_bid);
};

}  // namespace ladderline::metrics
