#pragma once
// The order book of one symbol, keyed by row position, with its price-ladder view.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ladderline::book {

// One byte; usable as `Side::Bid` / `Side::Ask` in comparisons and switches.
class Side {
 public:
  enum Value : std::uint8_t { Bid = 0, Ask = 1 };
  constexpr Side(Value v = Bid) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }

  // Exactly "bid" is the bid side; every other text is the ask side.
  static Side from_text(std::string_view text) noexcept;
  // Brokerage side code: 1 is the bid side, every other code the ask side.
  static Side from_code(std::int32_t code) noexcept;

 private:
  Value value_;
};

class DepthOperation {
 public:
  enum Value : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };
  constexpr DepthOperation(Value v = Insert) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }

  // 0 Insert, 2 Delete, anything else Update.
  static DepthOperation from_code(std::int32_t code) noexcept;

 private:
  Value value_;
};

struct DepthUpdate {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  Side side = Side::Bid;
  DepthOperation operation = DepthOperation::Insert;

  bool operator==(const DepthUpdate&) const = default;
};

// Brokerage sizes arrive as doubles: rounds toward zero, saturates at the i64 range, NaN gives 0.
std::int64_t saturating_size(double size) noexcept;

// The ladder level a price belongs to: price x 10,000 rounded half away from zero, saturated to
// the i64 range, NaN gives 0.
std::int64_t price_key(double price) noexcept;

struct BookEntry {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;

  bool operator==(const BookEntry&) const = default;
};

struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  // (market maker, size), largest size first.
  std::vector<std::pair<std::string, std::int64_t>> exchanges;

  bool operator==(const AggregatedLevel&) const = default;
};

using BookSide = std::unordered_map<std::int32_t, BookEntry>;

// Real feeds number a side's rows from 0 up to their depth: a few hundred rows on the deepest
// book. Rows at ever-new positions beyond this come from a broken or hostile peer, and would grow
// the book and every ladder it sends without end.
inline constexpr std::size_t max_rows_per_side = 10'000;

// Rows whose price is not finite (NaN, an infinity) stay in the maps but are left out of the
// ladder and the top of book.
struct L2Book {
  std::string symbol;
  std::chrono::steady_clock::time_point last_update;
  BookSide bids;
  BookSide asks;
  std::uint64_t update_count = 0;
  // Updates refused for a full side since the last warning about them, and when that was.
  std::uint64_t refused_rows = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_warning;

  explicit L2Book(std::string symbol = {});

  // Delete, or a size of 0, removes the row at the position; Insert and Update store it whole,
  // except a new row on a side that holds max_rows_per_side rows, which is refused with a WARN
  // (at most one a second). Every update counts in update_count.
  void apply(const DepthUpdate& update);
  void apply(DepthUpdate&& update);

  // At most `depth` levels: bids Descending (highest first), asks Ascending.
  enum class Order { Ascending, Descending };
  static std::vector<AggregatedLevel> aggregate(const BookSide& side, std::size_t depth, Order order);

  // Over every row of the side, not only the rows within the display depth.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;

 private:
  void refuse_row(const DepthUpdate& update);
};

}  // namespace ladderline::book
