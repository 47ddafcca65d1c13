/*
 * Maintains one symbol's depth book as two hash maps from row position to entry, and builds the
 * price ladder from them. apply erases, stores or refuses rows; refusals past the per-side cap are
 * counted in refused_rows, and refuse_row warns about them at most once per period. aggregate is
 * static and reads one side at a time: it groups finite-priced rows by price_key, ranks the groups
 * and lists each group's market makers. saturating_size and price_key share saturate_to_i64 to
 * turn feed doubles into integers.
 */
#include "book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log.hpp"

namespace ladderline::book {

namespace {

// 2^63: the first double past the i64 range; every double below it and at or above -2^63 fits.
constexpr double two_pow_63 = 9223372036854775808.0;

// NaN compares false with everything, so it is caught before the range checks; e.g. 1e19 gives
// INT64_MAX, -1e19 gives INT64_MIN, and an in-range value is cast, truncating toward zero.
std::int64_t saturate_to_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
  if (v < -two_pow_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Returns a reference into the book, so writes through it change the book itself.
BookSide& side_map(L2Book& book, Side side) { return side == Side::Bid ? book.bids : book.asks; }

constexpr std::string_view log_target = "ladderline::book";
constexpr auto refusal_warning_period = std::chrono::seconds(1);

// Skips non-finite prices; an empty side, or one with no finite price, gives nullopt, and `better`
// decides which of two prices wins.
template <class Better>
std::optional<double> best_price(const BookSide& side, Better better) {
  std::optional<double> best;
  for (const auto& [position, entry] : side) {
    if (!std::isfinite(entry.price)) continue;
    if (!best || better(entry.price, *best)) best = entry.price;
  }
  return best;
}

}  // namespace

Side Side::from_text(std::string_view text) noexcept { return text == "bid" ? Side::Bid : Side::Ask; }

Side Side::from_code(std::int32_t code) noexcept { return code == 1 ? Side::Bid : Side::Ask; }

DepthOperation DepthOperation::from_code(std::int32_t code) noexcept {
  switch (code) {
    case 0: return DepthOperation::Insert;
    case 2: return DepthOperation::Delete;
    default: return DepthOperation::Update;
  }
}

std::int64_t saturating_size(double size) noexcept { return saturate_to_i64(std::trunc(size)); }

// std::round rounds halves away from zero, unlike the default floating-point rounding mode.
std::int64_t price_key(double price) noexcept { return saturate_to_i64(std::round(price * 10000.0)); }

// last_update starts at construction, so a book that never got an update still has an age.
L2Book::L2Book(std::string symbol_in)
    : symbol(std::move(symbol_in)), last_update(std::chrono::steady_clock::now()) {}

// Copies the update and hands the copy to the rvalue overload, so both overloads share one body.
void L2Book::apply(const DepthUpdate& update) { apply(DepthUpdate(update)); }

void L2Book::apply(DepthUpdate&& update) {
  BookSide& side = side_map(*this, update.side);
  // Any operation with size 0 erases, as Delete does; erasing an absent position changes nothing.
  if (update.operation == DepthOperation::Delete || update.size == 0) {
    side.erase(update.position);
  } else if (side.size() >= max_rows_per_side && !side.contains(update.position)) {
    // Reached only for a position not yet on a full side; an existing position is still
    // overwritten when the side is full.
    refuse_row(update);
  } else {
    // operator[] creates the row if absent; the market maker is moved out of the update this
    // overload owns.
    BookEntry& entry = side[update.position];
    entry.market_maker = std::move(update.market_maker);
    entry.price = update.price;
    entry.size = update.size;
  }
  // Deletes and refused updates also refresh last_update and count in update_count.
  last_update = std::chrono::steady_clock::now();
  ++update_count;
}

void L2Book::refuse_row(const DepthUpdate& update) {
  // Refusals inside the quiet period keep adding up here, so the next warning reports them
  // together and then resets the count to 0.
  ++refused_rows;
  const auto now = std::chrono::steady_clock::now();
  // The first refusal always warns, since last_refusal_warning starts empty.
  if (last_refusal_warning && now - *last_refusal_warning < refusal_warning_period) return;
  log::warn(log_target,
            "Refused a new {} row for {} at position {}: the side already holds {} rows ({} refused since the last "
            "warning)",
            update.side == Side::Bid ? "bid" : "ask", symbol, update.position, max_rows_per_side, refused_rows);
  refused_rows = 0;
  last_refusal_warning = now;
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& side, std::size_t depth, Order by) {
  const bool descending = by == Order::Descending;
  std::vector<AggregatedLevel> out;
  // Zero depth or an empty side gives an empty ladder.
  if (depth == 0 || side.empty()) return out;

  // Levels are ranked before any exchange list is built, so rows beyond the cut cost one hash
  // lookup each and no allocation.
  struct Level {
    double price;
    std::int64_t total;
    // Indices into rows; next_row links a level's rows into a list that ends in UINT32_MAX.
    std::uint32_t first_row;
    std::uint32_t last_row;
    // Used to reserve the level's exchange list.
    std::uint32_t rows;
  };
  std::vector<const BookEntry*> rows;
  std::vector<std::uint32_t> next_row;  // rows of one level in walk order
  std::vector<Level> levels;
  // Maps a price key to that level's index in levels.
  std::unordered_map<std::int64_t, std::uint32_t> level_of_key;
  rows.reserve(side.size());
  next_row.reserve(side.size());
  level_of_key.reserve(side.size());

  for (const auto& [position, entry] : side) {
    if (!std::isfinite(entry.price)) continue;
    const auto row = static_cast<std::uint32_t>(rows.size());
    rows.push_back(&entry);
    next_row.push_back(UINT32_MAX);
    // A level opens only for an unseen key, taking levels.size() as its index; e.g. 10.00001 and
    // 10.00004 both key to 100000, and the level keeps the price of whichever row the walk reaches
    // first.
    auto [it, opened] = level_of_key.try_emplace(price_key(entry.price), static_cast<std::uint32_t>(levels.size()));
    if (opened) {
      levels.push_back(Level{entry.price, 0, row, row, 0});
    } else {
      Level& level = levels[it->second];
      // Appends the row at the tail of the level's list.
      next_row[level.last_row] = row;
      level.last_row = row;
    }
    // Looked up again because push_back may have reallocated levels.
    Level& level = levels[it->second];
    // Wrapping, not undefined, when a hostile feed's sizes overflow the sum.
    level.total = static_cast<std::int64_t>(static_cast<std::uint64_t>(level.total) +
                                            static_cast<std::uint64_t>(entry.size));
    ++level.rows;
  }

  // Distinct keys mean distinct prices, so the ranking has no ties and needs no stable sort.
  std::vector<std::uint32_t> order(levels.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // E.g. depth 10 on a side with 3 levels keeps 3.
  const std::size_t kept = std::min(depth, order.size());
  auto by_price = [&](std::uint32_t a, std::uint32_t b) {
    return descending ? levels[a].price > levels[b].price : levels[a].price < levels[b].price;
  };
  // Only the first `kept` indices come out ordered; the rest stay in no set order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), by_price);

  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const Level& level = levels[order[i]];
    AggregatedLevel& agg = out.emplace_back();
    agg.price = level.price;
    agg.total_size = level.total;
    agg.exchanges.reserve(level.rows);
    // Walks the level's list from first_row, so exchanges start in walk order.
    for (std::uint32_t r = level.first_row; r != UINT32_MAX; r = next_row[r]) {
      agg.exchanges.emplace_back(rows[r]->market_maker, rows[r]->size);
    }
    // Largest size first; the stable sort keeps walk order among equal sizes.
    std::stable_sort(agg.exchanges.begin(), agg.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return out;
}

// Highest finite price among all bid rows.
std::optional<double> L2Book::best_bid() const {
  return best_price(bids, [](double a, double b) { return a > b; });
}

// Lowest finite price among all ask rows.
std::optional<double> L2Book::best_ask() const {
  return best_price(asks, [](double a, double b) { return a < b; });
}

}  // namespace ladderline::book
