/*
 * Simulates one symbol's order book and turns each change into a typed message, and separately
 * packs any such message as a MessagePack map. A Market starts from opening_price, builds each
 * side's ladder in build_side and prices its rows from the mid through row_price. opening()
 * describes the whole book once, and each step() appends quote-size changes, occasional mid moves
 * with a full reprice, trades and LULD bands to a vector the caller owns. All randomness comes
 * from the one rng_ seeded in the constructor, so the same seed and the same order of calls replay
 * the same market.
 */
#include "market.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <msgpack.hpp>

namespace market_sim {

namespace {

// build_side labels a level's rows with consecutive entries from a random start, wrapping round; a
// level has at most three rows, so its rows always name different exchanges.
const std::vector<std::string> kExchanges = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "BYX", "EDGA", "PEARL"};

struct Known {
  const char* symbol;
  double price;
  const char* name;
  const char* industry;
  const char* category;
};
// Symbols with a fixed opening price and company details; any other symbol gets a hashed price and
// generic details.
const Known kKnown[] = {
    {"AAPL", 189.50, "APPLE INC", "Technology", "Computers"},
    {"MSFT", 411.20, "MICROSOFT CORP", "Technology", "Software"},
    {"NVDA", 121.80, "NVIDIA CORP", "Technology", "Semiconductors"},
    {"TSLA", 248.30, "TESLA INC", "Consumer, Cyclical", "Auto Manufacturers"},
    {"AMZN", 178.10, "AMAZON.COM INC", "Communications", "Internet"},
    {"SPY", 521.40, "SPDR S&P 500 ETF TRUST", "Funds", "Equity Fund"},
};

// Linear search over the short table; returns nullptr for any symbol not listed.
const Known* known(const std::string& symbol) {
  for (const auto& k : kKnown)
    if (symbol == k.symbol) return &k;
  return nullptr;
}

// Rounds to whole cents, e.g. 121.806 becomes 121.81.
double cents(double x) { return std::round(x * 100.0) / 100.0; }

// Writes a MessagePack string header followed by its bytes; used both for map keys and for string
// values.
template <class Packer>
void key(Packer& pk, std::string_view k) {
  pk.pack_str(static_cast<uint32_t>(k.size()));
  pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
}

template <class Packer>
void str(Packer& pk, std::string_view v) {
  key(pk, v);
}

}  // namespace

double opening_price(const std::string& symbol) {
  if (const Known* k = known(symbol)) return k->price;
  // h % 29000 lies in 0..28999, so an unlisted symbol opens between 10.00 and 299.99. std::hash is
  // implementation-defined, so that price is fixed within one build but can differ between
  // standard libraries.
  const size_t h = std::hash<std::string>{}(symbol);
  return cents(10.0 + static_cast<double>(h % 29000) / 100.0);
}

std::vector<uint8_t> encode(uint64_t seq, const std::string& symbol, const Message& msg) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  // `fields` counts only the kind's own entries, and three are added for seq, type and symbol, so
  // a depth message is a map of 9 entries. Each branch below must write exactly `fields` pairs or
  // the map is malformed.
  auto head = [&](uint32_t fields, std::string_view type) {
    pk.pack_map(fields + 3);
    key(pk, "seq");
    pk.pack_uint64(seq);
    key(pk, "type");
    str(pk, type);
    key(pk, "symbol");
    str(pk, symbol);
  };
  // A snapshot row is a five-element array in this fixed order: position, side, price, size,
  // exchange.
  auto row = [&](const SnapshotRow& r) {
    pk.pack_array(5);
    pk.pack_int32(r.position);
    str(pk, r.side);
    pk.pack_double(r.price);
    pk.pack_int64(r.size);
    str(pk, r.exchange);
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, DepthMsg>) {
          head(6, "depth");
          key(pk, "position"); pk.pack_int32(m.position);
          key(pk, "operation"); pk.pack_int32(m.operation);
          key(pk, "side"); str(pk, m.side);
          key(pk, "price"); pk.pack_double(m.price);
          key(pk, "size"); pk.pack_int64(m.size);
          key(pk, "exchange"); str(pk, m.exchange);
        } else if constexpr (std::is_same_v<T, TradeMsg>) {
          head(4, "trade");
          key(pk, "time"); str(pk, m.time);
          key(pk, "price"); pk.pack_double(m.price);
          key(pk, "size"); pk.pack_int64(m.size);
          key(pk, "exchange"); str(pk, m.exchange);
        } else if constexpr (std::is_same_v<T, RtVolumeMsg>) {
          head(2, "rt_volume");
          key(pk, "total_volume"); pk.pack_double(m.total_volume);
          key(pk, "vwap"); pk.pack_double(m.vwap);
        } else if constexpr (std::is_same_v<T, ContractInfoMsg>) {
          head(3, "contract_info");
          key(pk, "long_name"); str(pk, m.long_name);
          key(pk, "industry"); str(pk, m.industry);
          key(pk, "category"); str(pk, m.category);
        } else if constexpr (std::is_same_v<T, SnapshotMsg>) {
          head(2, "snapshot");
          key(pk, "bids");
          pk.pack_array(static_cast<uint32_t>(m.bids.size()));
          for (const auto& r : m.bids) row(r);
          key(pk, "asks");
          pk.pack_array(static_cast<uint32_t>(m.asks.size()));
          for (const auto& r : m.asks) row(r);
        } else if constexpr (std::is_same_v<T, DepthStatusMsg>) {
          head(1, "depth_status");
          key(pk, "message"); str(pk, m.message);
        } else if constexpr (std::is_same_v<T, LuldMsg>) {
          head(3, "luld");
          key(pk, "limit_up"); pk.pack_double(m.limit_up);
          key(pk, "limit_down"); pk.pack_double(m.limit_down);
          // A missing indicator is written as nil rather than left out, which keeps the LULD map
          // at exactly three fields.
          key(pk, "indicator");
          if (m.indicator)
            str(pk, *m.indicator);
          else
            pk.pack_nil();
        }
      },
      msg);
  // sbuffer stores chars; the bytes are copied into a vector the caller owns.
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  return {p, p + buf.size()};
}

// mid_ is computed from symbol_ and luld_reference_ from mid_, which works only because the class
// declares the members in that order.
Market::Market(std::string symbol, uint64_t seed, int rows_per_side, int64_t lot)
    : symbol_(std::move(symbol)), rng_(seed), lot_(lot), mid_(opening_price(symbol_)), luld_reference_(mid_) {
  bids_.resize(static_cast<size_t>(rows_per_side));
  asks_.resize(static_cast<size_t>(rows_per_side));
  // Bids draw from rng_ before asks, so for a given seed the ladder depends on this order.
  build_side(bids_);
  build_side(asks_);
  // Prices are filled in only after both sides are built, because build_side leaves `price` unset.
  for (auto& r : bids_) r.price = row_price(true, r);
  for (auto& r : asks_) r.price = row_price(false, r);
}

void Market::build_side(std::vector<Row>& rows) {
  // Levels one tick apart, each quoted by one to three different exchanges.
  std::uniform_int_distribution<int> per_level(1, 3);
  std::uniform_int_distribution<size_t> first(0, kExchanges.size() - 1);
  int level = 0;
  size_t i = 0;
  // Each pass fills one price level with 1 to 3 rows, and the last level may get fewer when the
  // rows run out. The next level is usually one tick deeper, and with a chance of 1 in 5 two ticks
  // deeper, which leaves a gap. Each row's size is 1 to 30 lots.
  while (i < rows.size()) {
    const int n = per_level(rng_);
    const size_t start = first(rng_);
    for (int k = 0; k < n && i < rows.size(); ++k, ++i) {
      rows[i].ticks_from_touch = level;
      rows[i].exchange = kExchanges[(start + static_cast<size_t>(k)) % kExchanges.size()];
      rows[i].size = lot_ * std::uniform_int_distribution<int64_t>(1, 30)(rng_);
    }
    level += 1 + (std::uniform_int_distribution<int>(0, 4)(rng_) == 0 ? 1 : 0);
  }
}

// The offset from the mid is the half spread plus the row's depth. With mid 189.50, a one-tick
// half spread and ticks_from_touch 2, a bid is priced 189.47 and an ask 189.53.
double Market::row_price(bool bid, const Row& r) const {
  const double offset = (half_spread_ticks_ + r.ticks_from_touch) * tick_;
  return cents(bid ? mid_ - offset : mid_ + offset);
}

// Messages go out in this order: status, contract info, an optional band, the snapshot, and
// volume/VWAP only once a trade has happened, since before that VWAP would divide by zero.
std::vector<Message> Market::opening(bool with_luld) {
  std::vector<Message> out;
  out.emplace_back(DepthStatusMsg{"Simulated depth feed for " + symbol_});
  if (const Known* k = known(symbol_))
    out.emplace_back(ContractInfoMsg{k->name, k->industry, k->category});
  else
    out.emplace_back(ContractInfoMsg{symbol_ + " SIMULATED CORP", "Simulated", "Demo"});
  if (with_luld) out.emplace_back(band());
  SnapshotMsg snap;
  // Snapshot positions are the row indices, with 0 at the touch, the same positions that later
  // DepthMsg updates use.
  for (size_t i = 0; i < bids_.size(); ++i)
    snap.bids.push_back({static_cast<int32_t>(i), "bid", bids_[i].price, bids_[i].size, bids_[i].exchange});
  for (size_t i = 0; i < asks_.size(); ++i)
    snap.asks.push_back({static_cast<int32_t>(i), "ask", asks_[i].price, asks_[i].size, asks_[i].exchange});
  out.emplace_back(std::move(snap));
  if (total_volume_ > 0) out.emplace_back(RtVolumeMsg{total_volume_, notional_ / total_volume_});
  return out;
}

// Emits an update (operation 1) only for rows whose rounded price actually changed.
void Market::reprice(std::vector<Message>& out) {
  for (size_t i = 0; i < bids_.size(); ++i) {
    const double p = row_price(true, bids_[i]);
    if (p != bids_[i].price) {
      bids_[i].price = p;
      out.emplace_back(DepthMsg{static_cast<int32_t>(i), 1, "bid", p, bids_[i].size, bids_[i].exchange});
    }
  }
  for (size_t i = 0; i < asks_.size(); ++i) {
    const double p = row_price(false, asks_[i]);
    if (p != asks_[i].price) {
      asks_[i].price = p;
      out.emplace_back(DepthMsg{static_cast<int32_t>(i), 1, "ask", p, asks_[i].size, asks_[i].exchange});
    }
  }
}

// Gives the current wall-clock time in UTC as HH:MM:SS for trade stamps, independent of the step
// count; gmtime_r is the POSIX form.
std::string Market::clock_text() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Market::trade(std::vector<Message>& out) {
  std::uniform_int_distribution<int> coin(0, 1);
  // A fair coin picks the side, and the trade prints at that side's best row, index 0.
  const bool at_ask = coin(rng_) == 1;
  std::vector<Row>& side = at_ask ? asks_ : bids_;
  Row& touch = side.front();
  // The size is 1 to 8 lots, capped at what the touch row holds.
  const int64_t size = std::min<int64_t>(touch.size, lot_ * std::uniform_int_distribution<int64_t>(1, 8)(rng_));
  const double price = touch.price;
  out.emplace_back(TradeMsg{clock_text(), price, size, touch.exchange});
  total_volume_ += static_cast<double>(size);
  notional_ += price * static_cast<double>(size);
  touch.size -= size;
  // An emptied touch row is refilled with 100 to 2000 shares rather than removed, so each side
  // keeps its row count.
  if (touch.size <= 0) touch.size = 100 * std::uniform_int_distribution<int64_t>(1, 20)(rng_);
  out.emplace_back(DepthMsg{0, 1, at_ask ? "ask" : "bid", touch.price, touch.size, touch.exchange});
  out.emplace_back(RtVolumeMsg{total_volume_, notional_ / total_volume_});
}

// For example, a reference of 100.00 gives a limit up of 105.00 and a limit down of 95.00, with no
// indicator.
LuldMsg Market::band() const {
  // Tier-1 style band: 5% around the reference price.
  return LuldMsg{cents(luld_reference_ * 1.05), cents(luld_reference_ * 0.95), std::nullopt};
}

// steps_ counts calls to this method and drives two cadences: a LULD refresh every 300th call and
// a status text every 1000th.
void Market::step(std::vector<Message>& out, bool with_luld) {
  ++steps_;
  std::uniform_int_distribution<int> pct(0, 99);
  // The range follows the bid count, but each use reduces it modulo the vector in hand, so it also
  // indexes asks and kExchanges.
  std::uniform_int_distribution<size_t> pick(0, bids_.size() - 1);

  // Quote size changes: most of the traffic of a real depth feed.
  const int changes = 1 + pct(rng_) % 3;
  // Draws 1 to 3 changes per step, each on a random side and row.
  for (int c = 0; c < changes; ++c) {
    const bool bid = pct(rng_) < 50;
    std::vector<Row>& side = bid ? bids_ : asks_;
    const size_t i = pick(rng_) % side.size();
    Row& r = side[i];
    // Moves the size by up to 500 shares either way without going below 100; in 10% of changes the
    // row's exchange is also redrawn.
    r.size = std::max<int64_t>(100, r.size + 100 * std::uniform_int_distribution<int64_t>(-5, 5)(rng_));
    if (pct(rng_) < 10) r.exchange = kExchanges[pick(rng_) % kExchanges.size()];
    out.emplace_back(DepthMsg{static_cast<int32_t>(i), 1, bid ? "bid" : "ask", r.price, r.size, r.exchange});
  }

  // The mid drifts a tick now and then; the whole ladder follows it.
  if (pct(rng_) < 6) {
    // Fires in 6% of steps and moves one tick either way, with a floor of ten ticks (0.10) on the
    // mid.
    mid_ = std::max(tick_ * 10, mid_ + (pct(rng_) < 50 ? -tick_ : tick_));
    reprice(out);
  }

  // A quarter of the steps include one trade.
  if (pct(rng_) < 25) trade(out);

  if (with_luld && steps_ % 300 == 0) {
    // The reference moves to the current mid only while LULD is requested; otherwise it stays at
    // the opening price.
    luld_reference_ = mid_;
    out.emplace_back(band());
  }
  if (steps_ % 1000 == 0) out.emplace_back(DepthStatusMsg{fmt::format("Simulated depth: {} steps", steps_)});
}

}  // namespace market_sim
