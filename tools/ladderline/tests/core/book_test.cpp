/*
 * Tests the level-two order book: decoding feed codes and text into Side and DepthOperation, the
 * size and price-key conversions, L2Book::apply, and L2Book::aggregate. Rows are kept per side by
 * position. Each applied update is counted and timestamped. aggregate buckets a side's
 * finite-priced rows by price_key, orders the levels best first and cuts them to a depth. A plain
 * reference model checks aggregate on a seeded random book, and a log capture checks the warning
 * from the per-side row bound.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book.hpp"
#include "log.hpp"

namespace {

using namespace ladderline::book;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Only the exact lowercase text "bid" maps to Bid; case, spaces, empty text and anything else fall
// back to Ask.
TEST(FeedRecords, SideFromText) {
  EXPECT_EQ(Side::from_text("bid"), Side::Bid);
  for (const char* other : {"Bid", "BID", " bid", "bid ", "", "ask", "bids"}) {
    EXPECT_EQ(Side::from_text(other), Side::Ask) << '"' << other << '"';
  }
  // A four-byte view with a trailing NUL is still Ask, so the comparison uses the view's full
  // length and doesn't stop at a NUL.
  EXPECT_EQ(Side::from_text(std::string_view("bid\0", 4)), Side::Ask);
}

// Code 1 is the only bid code. For operations, 0 is insert and 2 is delete, and every other code,
// including negatives and the extremes, decodes to update.
TEST(FeedRecords, SideAndOperationFromCode) {
  EXPECT_EQ(Side::from_code(1), Side::Bid);
  for (std::int32_t code : {0, 2, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(Side::from_code(code), Side::Ask) << code;
  }
  EXPECT_EQ(DepthOperation::from_code(0), DepthOperation::Insert);
  EXPECT_EQ(DepthOperation::from_code(2), DepthOperation::Delete);
  for (std::int32_t code : {1, 3, -1, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(DepthOperation::from_code(code), DepthOperation::Update) << code;
  }
  // Both wrappers must stay one byte in size.
  static_assert(sizeof(Side) == 1 && sizeof(DepthOperation) == 1);
}

// saturating_size truncates toward zero (99.9 to 99, -99.9 to -99, -0.5 to 0), maps NaN to 0 and
// clamps to the int64 range. 2^63 is one past the maximum so it clamps, while -2^63 is exactly the
// minimum. 9223372036854774784 is the largest double below 2^63 and converts exactly.
TEST(FeedRecords, SaturatingSize) {
  const struct {
    double in;
    std::int64_t out;
  } cases[] = {
      {1e30, i64_max},       {-1e30, i64_min},       {nan, 0},          {inf, i64_max},
      {-inf, i64_min},       {99.9, 99},             {-0.5, 0},         {-99.9, -99},
      {9223372036854775808.0, i64_max},              {-9223372036854775808.0, i64_min},
      {9223372036854774784.0, 9223372036854774784},  {0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_size(c.in), c.out) << c.in;
}

// price_key scales by ten thousand and rounds to nearest, halves away from zero: 0.03125 gives
// 312.5 and so 313, -0.03125 gives -313, 10.00004 gives 100000 and 10.00006 gives 100001. NaN and
// negative zero give 0, and huge or infinite prices clamp to the int64 limits.
TEST(Book, PriceKey) {
  const struct {
    double price;
    std::int64_t key;
  } cases[] = {
      {0.03125, 313},  {-0.03125, -313},   {10.00004, 100000}, {10.00006, 100001}, {10.00001, 100000},
      {10.0, 100000},  {0.0, 0},           {-0.0, 0},          {nan, 0},           {1e300, i64_max},
      {-1e300, i64_min}, {inf, i64_max},   {0.00005, 1},       {-0.00005, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << c.price;
}

// Defaults to one maker and Insert; the braces follow DepthUpdate's member order: maker, price,
// size, position, side, operation.
DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ",
                DepthOperation op = DepthOperation::Insert) {
  return DepthUpdate{std::move(mm), price, size, position, side, op};
}

TEST(Book, StartsEmpty) {
  const auto before = std::chrono::steady_clock::now();
  L2Book book("AAPL");
  EXPECT_EQ(book.symbol, "AAPL");
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0u);
  // last_update is set at construction, so it is no earlier than a time taken just before.
  EXPECT_GE(book.last_update, before);
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.best_ask());
}

// Copies a side into a std::map keyed by position so comparisons don't depend on the side's own
// iteration order.
std::map<std::int32_t, BookEntry> sorted(const BookSide& side) { return {side.begin(), side.end()}; }

// Position keys the row. An update of an absent position creates it, and an insert replaces the
// whole entry including its maker. Delete removes whatever its size and changes nothing when the
// row is absent. A size of 0 on insert or update removes the row, while negative sizes are stored
// as given.
TEST(Book, ApplyRules) {
  using Op = DepthOperation;
  struct Case {
    const char* name;
    std::vector<DepthUpdate> updates;
    std::map<std::int32_t, BookEntry> bids;
    std::map<std::int32_t, BookEntry> asks;
  };
  const Case cases[] = {
      {"update_of_absent_row_creates_it", {row(Side::Bid, 4, 10.0, 100, "A", Op::Update)}, {{4, {"A", 10.0, 100}}}, {}},
      {"insert_over_a_row_replaces_it_whole",
       {row(Side::Bid, 0, 10.0, 100, "A"), row(Side::Bid, 0, 9.5, 50, "", Op::Insert)},
       {{0, {"", 9.5, 50}}},
       {}},
      {"delete_removes", {row(Side::Ask, 1, 10.0, 100), row(Side::Ask, 1, 0, 0, "", Op::Delete)}, {}, {}},
      {"delete_of_absent_row_changes_nothing", {row(Side::Ask, 1, 10.0, 100), row(Side::Ask, 2, 0, 0, "", Op::Delete)},
       {},
       {{1, {"NSDQ", 10.0, 100}}}},
      {"delete_ignores_its_size", {row(Side::Bid, 1, 10.0, 100), row(Side::Bid, 1, 10.0, 100, "", Op::Delete)}, {}, {}},
      {"insert_of_size_0_removes", {row(Side::Bid, 1, 10.0, 100), row(Side::Bid, 1, 10.0, 0, "", Op::Insert)}, {}, {}},
      {"update_of_size_0_removes", {row(Side::Bid, 1, 10.0, 100), row(Side::Bid, 1, 10.0, 0, "", Op::Update)}, {}, {}},
      {"negative_size_is_stored", {row(Side::Bid, 1, 10.0, -5)}, {{1, {"NSDQ", 10.0, -5}}}, {}},
      {"same_position_on_both_sides", {row(Side::Bid, 0, 9.0, 1), row(Side::Ask, 0, 11.0, 2)},
       {{0, {"NSDQ", 9.0, 1}}},
       {{0, {"NSDQ", 11.0, 2}}}},
  };
  for (const auto& c : cases) {
    L2Book book("X");
    auto last = book.last_update;
    // Each update must leave last_update no earlier than before, and each one counts toward
    // update_count, deletes of absent rows included.
    for (const auto& u : c.updates) {
      book.apply(u);
      EXPECT_GE(book.last_update, last) << c.name;
      last = book.last_update;
    }
    EXPECT_EQ(book.update_count, c.updates.size()) << c.name;
    EXPECT_EQ(sorted(book.bids), c.bids) << c.name;
    EXPECT_EQ(sorted(book.asks), c.asks) << c.name;
  }
}

using Exchanges = std::vector<std::pair<std::string, std::int64_t>>;

// Fills a side directly, bypassing apply and its rules, so aggregate is tested on exact contents.
BookSide side_of(std::initializer_list<std::tuple<std::int32_t, double, std::int64_t, std::string>> rows) {
  BookSide side;
  for (const auto& [pos, price, size, mm] : rows) side[pos] = BookEntry{mm, price, size};
  return side;
}

// Rows at one price merge into a level with the summed size (100 + 300 = 400), and the maker list
// is ordered largest size first.
TEST(Aggregate, GroupsRowsOfOnePriceLargestFirst) {
  const auto side = side_of({{0, 10.00, 100, "ARCA"}, {1, 10.00, 300, "NSDQ"}, {2, 9.99, 50, "BATS"}});
  const auto levels = L2Book::aggregate(side, 10, L2Book::Order::Descending);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0], (AggregatedLevel{10.00, 400, {{"NSDQ", 300}, {"ARCA", 100}}}));
  EXPECT_EQ(levels[1], (AggregatedLevel{9.99, 50, {{"BATS", 50}}}));
}

// Levels follow price_key, not the raw price: 10.00004 and 10.00006 fall in keys 100000 and 100001
// and stay apart, while 10.00001 and 10.00004 share 100000 and merge with a total of 3.
TEST(Aggregate, LevelsAreTenThousandthsOfADollar) {
  const auto apart = L2Book::aggregate(side_of({{0, 10.00004, 1, "A"}, {1, 10.00006, 2, "B"}}), 10, L2Book::Order::Ascending);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].price, 10.00004);
  EXPECT_EQ(apart[1].price, 10.00006);

  const auto side = side_of({{0, 10.00001, 1, "A"}, {1, 10.00004, 2, "B"}});
  const auto together = L2Book::aggregate(side, 10, L2Book::Order::Ascending);
  ASSERT_EQ(together.size(), 1u);
  EXPECT_EQ(together[0].total_size, 3);
  // The level carries the price of the row the walk met first.
  EXPECT_EQ(together[0].price, side.begin()->second.price);
}

// With eight equal sizes the maker list must equal the side's own walk order, so the size sort is
// stable.
TEST(Aggregate, EqualSizesKeepWalkOrder) {
  BookSide side;
  for (std::int32_t p = 0; p < 8; ++p) side[p] = BookEntry{"MM" + std::to_string(p), 5.0, 10};
  Exchanges walk;
  for (const auto& [pos, e] : side) walk.emplace_back(e.market_maker, e.size);
  const auto levels = L2Book::aggregate(side, 1, L2Book::Order::Descending);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].exchanges, walk);
}

// Descending puts the highest prices first for bids and Ascending the lowest first for asks, and
// the depth cut comes after ordering. A depth of 0 or an empty side gives no levels, and a depth
// above the level count returns all five.
TEST(Aggregate, CutsToDepthBestFirst) {
  const auto side = side_of({{0, 10.0, 1, "A"}, {1, 10.2, 1, "A"}, {2, 9.9, 1, "A"}, {3, 10.1, 1, "A"}, {4, 9.8, 1, "A"}});
  std::vector<double> bids, asks;
  for (const auto& l : L2Book::aggregate(side, 3, L2Book::Order::Descending)) bids.push_back(l.price);
  for (const auto& l : L2Book::aggregate(side, 3, L2Book::Order::Ascending)) asks.push_back(l.price);
  EXPECT_EQ(bids, (std::vector<double>{10.2, 10.1, 10.0}));
  EXPECT_EQ(asks, (std::vector<double>{9.8, 9.9, 10.0}));
  EXPECT_TRUE(L2Book::aggregate(side, 0, L2Book::Order::Descending).empty());
  EXPECT_TRUE(L2Book::aggregate(BookSide{}, 10, L2Book::Order::Descending).empty());
  EXPECT_EQ(L2Book::aggregate(side, 100, L2Book::Order::Descending).size(), 5u);
}

// NaN of either sign and both infinities are dropped, leaving levels 10.0 and 9.0 in either order.
TEST(Aggregate, NonFinitePricesAreLeftOut) {
  const auto side = side_of({{0, 10.0, 1, "A"}, {1, nan, 500, "B"}, {2, 9.0, 2, "C"}, {3, -nan, 7, "D"},
                             {4, inf, 8, "E"}, {5, -inf, 9, "F"}});
  for (const auto order : {L2Book::Order::Descending, L2Book::Order::Ascending}) {
    const bool descending = order == L2Book::Order::Descending;
    const auto levels = L2Book::aggregate(side, 10, order);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[descending ? 0 : 1], (AggregatedLevel{10.0, 1, {{"A", 1}}}));
    EXPECT_EQ(levels[descending ? 1 : 0], (AggregatedLevel{9.0, 2, {{"C", 2}}}));
  }

  L2Book book("X");
  book.bids = side;
  book.asks = side;
  // best_bid takes the highest finite price and best_ask the lowest over the same rows; a side
  // holding only non-finite prices has neither.
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_EQ(book.best_ask(), 9.0);
  for (const double price : {nan, inf, -inf}) {
    book.bids = side_of({{0, price, 1, "A"}});
    book.asks = side_of({{0, price, 1, "A"}});
    EXPECT_FALSE(book.best_bid()) << price;
    EXPECT_FALSE(book.best_ask()) << price;
    EXPECT_TRUE(L2Book::aggregate(book.bids, 10, L2Book::Order::Descending).empty()) << price;
  }
}

TEST(Book, RowsPerSideAreBoundedWithOneWarningPerBurst) {
  // Collects log lines so the refusal warning can be read back.
  ladderline::log::Capture log;
  L2Book book("AAPL");
  // Positions 0, 7, 14 and so on fill the side to the bound, so the bound counts rows, not
  // position values.
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(max_rows_per_side); ++p)
    book.apply(row(Side::Bid, p * 7, 411.0 + p * 0.01, 100));
  ASSERT_EQ(book.bids.size(), max_rows_per_side);

  // Hostile positions: all refused, one warning for the burst, every update still counted.
  for (std::int32_t p = 0; p < 1000; ++p) book.apply(row(Side::Bid, 2'000'000'000 - p, 1.0, 100));
  // Refused rows are not stored, yet update_count still grows by all 1000.
  EXPECT_EQ(book.bids.size(), max_rows_per_side);
  EXPECT_FALSE(book.bids.contains(2'000'000'000));
  EXPECT_EQ(book.update_count, max_rows_per_side + 1000);
  // Only the first refusal of the burst logs a warning, which reports the count refused since the
  // previous warning.
  const auto warnings = log.matching("ladderline::book: Refused");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" WARN ladderline::book: Refused a new bid row for AAPL at position 2000000000: the side "
                             "already holds 10000 rows (1 refused since the last warning)"),
            std::string::npos)
      << warnings[0];

  // Rows already held change and go as usual; a freed place takes a new row; the other side is free.
  book.apply(row(Side::Bid, 7, 411.5, 300, "ARCA"));
  EXPECT_EQ(book.bids.at(7), (BookEntry{"ARCA", 411.5, 300}));
  // Deleting position 0 frees one place, so the new position 3 is accepted and the side is back at
  // the bound.
  book.apply(row(Side::Bid, 0, 0.0, 0));
  book.apply(row(Side::Bid, 3, 412.0, 100));
  EXPECT_TRUE(book.bids.contains(3));
  EXPECT_EQ(book.bids.size(), max_rows_per_side);
  // The bound is per side: the asks still take a position the bids refused.
  book.apply(row(Side::Ask, 2'000'000'000, 412.0, 100));
  EXPECT_TRUE(book.asks.contains(2'000'000'000));
}

// best_bid reads raw prices over every row, while the top aggregated level carries the price of
// the first row of its key in the walk. The two may differ, but only within one key's width of
// 0.0001, and here the level's price must not exceed the best bid.
TEST(TopOfBook, OverEveryRowOfTheSide) {
  L2Book book("X");
  // Three rows share the key 100,000; the lowest of them opens the level in this walk.
  for (std::int32_t p = 0; p < 40; ++p) book.apply(row(Side::Bid, p, 5.0 + p * 0.01, 10));
  book.apply(row(Side::Bid, 100, 10.00001, 1));
  book.apply(row(Side::Bid, 101, 10.00004, 1));
  book.apply(row(Side::Ask, 0, 11.0, 1));
  book.apply(row(Side::Ask, 1, 10.5, 1));
  EXPECT_EQ(book.best_bid(), 10.00004);
  EXPECT_EQ(book.best_ask(), 10.5);
  const auto top = L2Book::aggregate(book.bids, 1, L2Book::Order::Descending);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_LE(top[0].price, *book.best_bid());
  EXPECT_LT(*book.best_bid() - top[0].price, 0.0001);
}

// A plain model of the aggregation: one level per key in walk order, stable sorts, then the cut.
std::vector<AggregatedLevel> reference_aggregate(const BookSide& side, std::size_t depth, bool descending) {
  std::vector<AggregatedLevel> levels;
  std::map<std::int64_t, std::size_t> index;
  for (const auto& [pos, e] : side) {
    // Skips non-finite prices, as aggregate does.
    if (!std::isfinite(e.price)) continue;
    // try_emplace keeps the index of the first row with this key, so the level takes that row's
    // price.
    auto [it, fresh] = index.try_emplace(price_key(e.price), levels.size());
    if (fresh) levels.push_back(AggregatedLevel{e.price, 0, {}});
    auto& level = levels[it->second];
    level.total_size += e.size;
    level.exchanges.emplace_back(e.market_maker, e.size);
  }
  for (auto& l : levels) {
    // Stable sorts keep walk order among equal sizes and among levels of equal price.
    std::stable_sort(l.exchanges.begin(), l.exchanges.end(), [](auto& a, auto& b) { return a.second > b.second; });
  }
  std::stable_sort(levels.begin(), levels.end(),
                   [&](auto& a, auto& b) { return descending ? a.price > b.price : a.price < b.price; });
  // The cut comes last, after ordering.
  if (levels.size() > depth) levels.resize(depth);
  return levels;
}

TEST(Aggregate, MatchesAPlainModelOnARandomBook) {
  // A fixed seed keeps the random book the same on every run.
  std::mt19937 rng(11);
  L2Book book("X");
  const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", ""};
  for (int n = 0; n < 20000; ++n) {
    const auto op = static_cast<DepthOperation::Value>(rng() % 3);
    // Prices lie on a 0.005 grid plus small offsets, so some rows sharing a key carry different
    // prices; sizes are steps of 100, including 0, which removes.
    const double price = 100.0 + static_cast<double>(rng() % 400) * 0.005 + (rng() % 4) * 0.00002;
    book.apply(row(rng() % 2 ? Side::Bid : Side::Ask, static_cast<std::int32_t>(rng() % 1000), price,
                   static_cast<std::int64_t>(rng() % 5) * 100, makers[rng() % 6], op));
  }
  // The book must be large enough that the depth cuts below actually bite.
  ASSERT_GT(book.bids.size(), 100u);
  // Depth 0 covers the empty cut, and 5000 exceeds any level count.
  for (std::size_t depth : {0, 1, 10, 50, 5000}) {
    EXPECT_EQ(L2Book::aggregate(book.bids, depth, L2Book::Order::Descending), reference_aggregate(book.bids, depth, true)) << depth;
    EXPECT_EQ(L2Book::aggregate(book.asks, depth, L2Book::Order::Ascending), reference_aggregate(book.asks, depth, false)) << depth;
  }
}

}  // namespace
