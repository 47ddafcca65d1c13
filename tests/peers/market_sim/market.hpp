#pragma once
// A plausible moving Level II market for one symbol, produced as relay messages: a ladder of
// quotes from several exchanges around a drifting mid price, trades at the touch, the day's
// volume and VWAP, company information, a LULD band and depth-status texts.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace market_sim {

struct DepthMsg {
  int32_t position;
  int32_t operation;  // 0 insert, 1 update, 2 delete
  std::string side;   // "bid" or "ask"
  double price;
  int64_t size;
  std::string exchange;
};
struct TradeMsg {
  std::string time;
  double price;
  int64_t size;
  std::string exchange;
};
struct RtVolumeMsg {
  double total_volume;
  double vwap;
};
struct ContractInfoMsg {
  std::string long_name, industry, category;
};
struct SnapshotRow {
  int32_t position;
  std::string side;
  double price;
  int64_t size;
  std::string exchange;
};
struct SnapshotMsg {
  std::vector<SnapshotRow> bids, asks;
};
struct DepthStatusMsg {
  std::string message;
};
struct LuldMsg {
  double limit_up, limit_down;
  std::optional<std::string> indicator;
};

using Message = std::variant<DepthMsg, TradeMsg, RtVolumeMsg, ContractInfoMsg, SnapshotMsg, DepthStatusMsg, LuldMsg>;

// One relay envelope in MessagePack: a map with "seq", "type", "symbol" and the kind's fields.
std::vector<uint8_t> encode(uint64_t seq, const std::string& symbol, const Message& msg);

class Market {
 public:
  // `rows_per_side` quotes on each side; the seed makes a run repeatable. Sizes are whole lots.
  Market(std::string symbol, uint64_t seed, int rows_per_side = 24, int64_t lot = 100);

  const std::string& symbol() const { return symbol_; }

  // What a fresh subscriber gets first: status, company information, the whole book.
  std::vector<Message> opening(bool with_luld);

  // One step of the market: a few quote changes, now and then a move of the mid price
  // (every quote re-priced), trades, volume, a LULD refresh when subscribed.
  void step(std::vector<Message>& out, bool with_luld);

  double mid() const { return mid_; }

  // One trade at the touch, as a step makes now and then.
  void trade(std::vector<Message>& out);

 private:
  struct Row {
    int ticks_from_touch;  // 0 at the best price of its side
    int64_t size;
    std::string exchange;
    double price;
  };

  void build_side(std::vector<Row>& rows);
  double row_price(bool bid, const Row& r) const;
  void reprice(std::vector<Message>& out);
  LuldMsg band() const;
  std::string clock_text();

  std::string symbol_;
  std::mt19937_64 rng_;
  int64_t lot_;
  double mid_;
  double tick_ = 0.01;
  int half_spread_ticks_ = 1;
  std::vector<Row> bids_, asks_;
  double total_volume_ = 0;
  double notional_ = 0;
  double luld_reference_;
  uint64_t steps_ = 0;
  int64_t clock_seconds_ = 9 * 3600 + 30 * 60;  // the open, 09:30:00 UTC-ish
};

// The opening price of a symbol: a known figure for a few large names, else one derived from the text.
double opening_price(const std::string& symbol);

}  // namespace market_sim
