// The brokerage feed end to end against the gateway peer: what each subscription sends, what it
// logs, how each task ends, what is cancelled and when the connection closes.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed.hpp"
#include "ibkr.hpp"
#include "ibkr_client.hpp"
#include "log.hpp"
#include "support.hpp"
#include "tws_gateway.hpp"

namespace {

namespace book = ladderline::book;
namespace feed = ladderline::feed;
namespace ibkr = ladderline::ibkr;
namespace ibkr_client = ladderline::ibkr_client;
namespace l2 = ladderline::l2_types;
namespace log = ladderline::log;
namespace peers = ladderline::peers;
namespace reply = ladderline::peers::reply;
using namespace brokerage_test;
using ::testing::HasSubstr;

// Sizes too large for int64 arrive as this value; the depth and trade tests expect it for a size
// of 1e30.
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// One started brokerage feed for `symbol` against a gateway peer.
struct Feed {
  // Starts the gateway peer with the given replies; the client does not connect until start.
  explicit Feed(peers::TwsGatewayOptions options = {}) : gw(std::move(options)) {}

  // Subscribes through the client and keeps the receivers in s; a failed ASSERT_TRUE only returns
  // from start, leaving s default-constructed.
  void start(const std::string& symbol, bool l1_only = false) {
    auto args = ladderline::ibkr::Settings();
    args.host = "127.0.0.1";
    args.port = gw.port();
    auto r = runtime::block_on(ibkr_client::subscribe(args, symbol, shutdown.rx, l1_only ? feed::Levels::L1Only : feed::Levels::L2));
    ASSERT_TRUE(r) << r.error().message;
    s = std::move(*r);
  }

  peers::TwsGateway gw;
  // Each Feed has its own shutdown signal; setting it is how the tests make the client release the
  // connection.
  feed::StopSignal shutdown = feed::shutdown_signal();
  ibkr_client::Subscribed s;
};

// Collects up to n items; a timeout or a closed channel ends it early, so missing items show as a
// shorter vector in the comparison.
template <class T>
std::vector<T> take(runtime::Receiver<T>& rx, std::size_t n) {
  std::vector<T> out;
  while (out.size() < n) {
    auto r = recv_within(rx);
    if (!r.value) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

std::string line(std::string_view level, std::string_view target, std::string_view message) {
  return std::string(level) + " " + std::string(target) + ": " + std::string(message);
}

// Waits for the exact "LEVEL target: message" ending of a captured line.
bool logged(const log::Capture& cap, std::string_view level, std::string_view message,
            std::string_view target = "ladderline::ibkr") {
  return cap.wait_for(line(level, target, message));
}

// Builds the DepthUpdate a depth row is expected to become.
book::DepthUpdate depth(std::string mm, double price, std::int64_t size, std::int32_t pos, book::Side side,
                        book::DepthOperation op) {
  book::DepthUpdate u;
  u.market_maker = std::move(mm);
  u.price = price;
  u.size = size;
  u.position = pos;
  u.side = side;
  u.operation = op;
  return u;
}

TEST(IbkrStreams, DepthRowsBecomeDepthUpdates) {
  using book::DepthOperation;
  using book::Side;
  peers::TwsGatewayOptions opts;
  // The replies mix plain depth rows, L2 rows with a market maker, and two errors. Operation 0 is
  // Insert, 2 is Delete and any other value, such as 5, -1 or 2147483647, is Update; side 1 is Bid
  // and any other value, such as 0, 2 or -1, is Ask.
  opts.on_market_depth = {
      reply::depth_row(3, 0, 1, "12.34", "500.0"),
      reply::depth_l2_row(3, "ARCA", 0, 1, "12.34", "500"),
      reply::depth_row(0, 0, 0, "12.40", "100"),
      reply::depth_row(1, 5, 1, "12.30", "99.9"),
      reply::depth_row(2, 2, 2, "12.29", "-0.5"),
      reply::error(2152, "Exchanges - Depth: IEX; Top: BYX; "),
      reply::depth_l2_row(4, "IEX", 1, -1, "12.45", "1e30"),
      reply::error(10092, "Deep market data is not supported for this combination"),
      reply::depth_row(5, -1, 1, "12.20", "9223372036854775807"),
      reply::depth_row(6, 2147483647, 1, "12.10", "-1e30"),
  };
  Feed f(opts);
  log::Capture cap;
  f.start("DEPTHA");
  // Sizes are read as doubles and cut toward zero with saturation: 500.0 gives 500, 99.9 gives 99,
  // -0.5 gives 0, 1e30 the int64 maximum and -1e30 the int64 minimum. Eight rows give eight
  // updates; the two errors give none.
  EXPECT_EQ(take(f.s.depth_rx, 8), (std::vector<book::DepthUpdate>{
                                        depth("", 12.34, 500, 3, Side::Bid, DepthOperation::Insert),
                                        depth("ARCA", 12.34, 500, 3, Side::Bid, DepthOperation::Insert),
                                        depth("", 12.40, 100, 0, Side::Ask, DepthOperation::Insert),
                                        depth("", 12.30, 99, 1, Side::Bid, DepthOperation::Update),
                                        depth("", 12.29, 0, 2, Side::Ask, DepthOperation::Delete),
                                        depth("IEX", 12.45, kMaxSize, 4, Side::Ask, DepthOperation::Update),
                                        depth("", 12.20, 0, 5, Side::Bid, DepthOperation::Update),
                                        depth("", 12.10, std::numeric_limits<std::int64_t>::min(), 6, Side::Bid,
                                              DepthOperation::Update),
                                    }));
  EXPECT_TRUE(logged(cap, "INFO", "Subscribing to market depth for DEPTHA (10 rows, smart_depth=true)"));
  EXPECT_TRUE(logged(cap, "INFO", "Market depth subscription active for DEPTHA"));
  // The 2152 notice is logged with its text alone, while the 10092 error carries its code.
  EXPECT_TRUE(logged(cap, "WARN", "Depth notice for DEPTHA: Exchanges - Depth: IEX; Top: BYX; "));
  EXPECT_TRUE(logged(cap, "WARN",
                     "Depth error for DEPTHA: TWS error 10092: Deep market data is not supported for this combination"));
  // Errors and notices leave the stream open and the feed connected.
  EXPECT_TRUE(recv_within(f.s.depth_rx, 100ms).timed_out);
  EXPECT_TRUE(f.s.feed_connected->load());

  auto req = f.gw.requests_of(peers::request::kReqMktDepth).at(0);
  // The request carries the symbol with STK, SMART and USD, and the 10 rows the log line names.
  EXPECT_EQ(req.fields, (std::vector<std::string>{"5", std::to_string(req.req_id), "0", "DEPTHA", "STK", "", "", "",
                                                  "", "SMART", "", "USD", "", "", "10", "1", ""}));
}

// The gateway's "unset" double is no price: such a row is left out of the ladder and the top of
// book like a NaN row, and such a trade is not sent at all.
TEST(IbkrStreams, TheUnsetDoubleIsNoPrice) {
  // The largest double in text form, the value the gateway uses for unset.
  const std::string unset = "1.7976931348623157E308";
  peers::TwsGatewayOptions opts;
  opts.on_market_depth = {
      reply::depth_l2_row(0, "ARCA", 0, 1, "12.34", "500"),
      reply::depth_l2_row(1, "NSDQ", 0, 1, unset, "300"),
      reply::depth_l2_row(0, "IEX", 0, 0, unset, "200"),
  };
  opts.on_tick_by_tick = {
      reply::trade(1772460189, unset, "200", "ARCA"),
      reply::trade(1772460190, "101.5", "100", "NSDQ"),
  };
  Feed f(opts);
  f.start("UNSET");
  book::L2Book b("UNSET");
  // ARCA bids 12.34, NSDQ bids at the unset price and IEX asks at it; after the book applies all
  // three, only the ARCA row counts.
  for (auto& u : take(f.s.depth_rx, 3)) b.apply(std::move(u));
  EXPECT_EQ(b.best_bid(), 12.34);
  EXPECT_EQ(b.best_ask(), std::nullopt);
  const auto bids = book::L2Book::aggregate(b.bids, 10, book::L2Book::Order::Descending);
  ASSERT_EQ(bids.size(), 1u);
  EXPECT_EQ(bids[0].price, 12.34);
  EXPECT_TRUE(book::L2Book::aggregate(b.asks, 10, book::L2Book::Order::Ascending).empty());

  // The unset-price trade is dropped; the next, at 1772460190 seconds, is 14:03:10 UTC.
  EXPECT_EQ(take(f.s.trade_rx, 1), (std::vector<l2::TradeUpdate>{{"14:03:10", 101.5, 100, "NSDQ"}}));
}

TEST(IbkrStreams, TradesCarryTheirUtcTimeOfDay) {
  peers::TwsGatewayOptions opts;
  // Error 2119 is a notice and is not logged as a trade error; 10089 is logged with its code.
  // Neither becomes a trade.
  opts.on_tick_by_tick = {
      reply::trade(1772460189, "101.25", "200", "ARCA"),
      reply::error(2119, "Market data farm is connecting:usfarm"),
      reply::trade(1772424306, "101.5", "1e30", "NSDQ"),
      reply::error(10089, "Requested market data requires additional subscription"),
      reply::trade(1772496000, "101.75", "0.9", ""),
      reply::trade(1772495999, "101", "100", "IEX"),
  };
  Feed f(opts);
  log::Capture cap;
  f.start("TRADEA");
  // Times are seconds since the epoch taken modulo a day in UTC: 1772460189 is 50589 s past
  // midnight, 14:03:09, and 1772496000 is exactly midnight. A size of 1e30 saturates and 0.9 is
  // cut to 0.
  EXPECT_EQ(take(f.s.trade_rx, 4), (std::vector<l2::TradeUpdate>{
                                        {"14:03:09", 101.25, 200, "ARCA"},
                                        {"04:05:06", 101.5, kMaxSize, "NSDQ"},
                                        {"00:00:00", 101.75, 0, ""},
                                        {"23:59:59", 101.0, 100, "IEX"},
                                    }));
  EXPECT_TRUE(logged(cap, "INFO", "Subscribing to tick-by-tick trades for TRADEA"));
  EXPECT_TRUE(logged(cap, "INFO", "Trade tick subscription active for TRADEA"));
  EXPECT_TRUE(logged(
      cap, "WARN",
      "Trade tick error for TRADEA: TWS error 10089: Requested market data requires additional subscription"));
  EXPECT_FALSE(cap.contains("Market data farm is connecting")) << "a notice is not a trade error";

  auto req = f.gw.requests_of(peers::request::kReqTickByTick).at(0);
  EXPECT_EQ(req.fields, (std::vector<std::string>{std::to_string(req.req_id), "0", "TRADEA", "STK", "", "", "", "",
                                                  "SMART", "", "USD", "", "", "AllLast", "0", "0"}));
}

TEST(IbkrStreams, VolumeTicksAndTheRtVolumeVwap) {
  peers::TwsGatewayOptions opts;
  // Of these replies only volume ticks (type 8) and RT Volume strings (type 48) with a usable
  // fifth field give updates; the bid size, the price, the type 45 and 49 ticks and both errors
  // give none.
  opts.on_market_data = {
      reply::tick_req_params(),
      reply::market_data_type(1),
      reply::tick_price(4, "10.5", "100"),
      reply::tick_size(0, "5"),  // bid size: not a volume
      reply::tick_size(8, "12.5"),
      reply::tick_size(8, "0"),
      reply::tick_string(45, "1772460189"),
      reply::tick_string(48, "10.5;100;1;5000;10.25;false"),
      reply::tick_string(48, "10.5;100;1;5000"),
      reply::tick_string(48, "10.5;100;1;5000;;false"),
      reply::tick_string(48, "10.5;100;1;5000; 10.25;false"),
      reply::tick_string(48, "10.5;100;1;5000;10.25x;false"),
      reply::tick_string(48, ";;;;1.5e1"),
      reply::tick_generic(49, "0"),
      reply::error(2104, "Market data farm connection is OK:usfarm"),
      reply::error(10167, "Displaying delayed market data"),
      reply::tick_size(8, "3"),
  };
  Feed f(opts);
  log::Capture cap;
  f.start("VOLA");
  // A volume tick is sent as its value times 100 with no VWAP (12.5 gives 1250, 0 gives 0, 3 gives
  // 300); an RT Volume string is sent as its VWAP alone (10.25, and 1.5e1 gives 15). Strings with
  // no fifth field, an empty one, a leading space or a trailing x send nothing.
  EXPECT_EQ(take(f.s.rt_volume_rx, 5), (std::vector<l2::RtVolumeUpdate>{
                                           {1250.0, 0.0},
                                           {0.0, 0.0},
                                           {0.0, 10.25},
                                           {0.0, 15.0},
                                           {300.0, 0.0},
                                       }));
  EXPECT_TRUE(logged(cap, "INFO", "Subscribing to RT Volume for VOLA"));
  EXPECT_TRUE(logged(cap, "INFO", "RT Volume subscription active for VOLA"));
  EXPECT_TRUE(logged(cap, "WARN", "RT Volume tick error for VOLA: TWS error 10167: Displaying delayed market data"));
  // Only 10167 is logged as an error; the 2104 notice is not.
  EXPECT_EQ(cap.matching("RT Volume tick error for VOLA").size(), 1u);

  auto req = f.gw.requests_of(peers::request::kReqMktData).at(0);
  EXPECT_EQ(req.fields, (std::vector<std::string>{"11", std::to_string(req.req_id), "0", "VOLA", "STK", "", "", "", "",
                                                  "SMART", "", "USD", "", "", "0", "233", "0", "0", ""}));
}

TEST(IbkrStreams, CompanyInfoFromTheFirstContract) {
  peers::TwsGatewayOptions opts;
  // Answers only contract-data requests, by the symbol in field 3: an error, an empty result, more
  // entries than the client keeps, or two entries.
  opts.on_request = [](const peers::RecordedRequest& r) -> std::vector<peers::GatewayFrame> {
    if (r.message_id != peers::request::kReqContractData) return {};
    const std::string symbol = r.fields.at(3);
    if (symbol == "NONE") return {reply::error(200, "No security definition has been found for the request")};
    if (symbol == "EMPTY") return {reply::contract_data_end()};
    if (symbol == "MANY") {
      // One more than the client keeps, then the end: the first entry still gives the line.
      std::vector<peers::GatewayFrame> out{reply::contract_data({symbol, "MANY CORP", "Industrial", "Machinery", "", 7})};
      for (std::size_t i = 1; i <= ladderline::tws::max_contract_details; ++i)
        out.push_back(reply::contract_data({symbol, "MANY CORP OTHER", "Other", "Other", "", 8}));
      out.push_back(reply::contract_data_end());
      return out;
    }
    return {reply::contract_data({symbol, "APPLE INC", "Technology", "Computers", "Computers", 265598}),
            reply::contract_data({symbol, "APPLE INC 2", "Other", "Other", "Other", 2}), reply::contract_data_end()};
  };
  struct Case {
    const char* symbol;
    l2::CompanyInfo expected;
    std::string level;
    std::string message;
  } cases[] = {
      {"AAPL", l2::CompanyDetails{"APPLE INC", "Technology", "Computers"}, "INFO",
       "AAPL: APPLE INC | Technology / Computers"},
      {"NONE", std::nullopt, "WARN",
       "Failed to fetch contract details for NONE: TWS error 200: No security definition has been found for the "
       "request"},
      {"EMPTY", std::nullopt, "WARN", "No contract details found for EMPTY"},
      {"MANY", l2::CompanyDetails{"MANY CORP", "Industrial", "Machinery"}, "INFO",
       "MANY: MANY CORP | Industrial / Machinery"},
  };
  // A fresh peer and feed per case, so each case sees its own contract-details request.
  for (const auto& c : cases) {
    Feed f(opts);
    log::Capture cap;
    f.start(c.symbol);
    auto first = recv_within(f.s.company_info_rx);
    ASSERT_TRUE(first.value) << c.symbol;
    // Only the first entry is used; an error or an empty result gives no details.
    EXPECT_EQ(*first.value, c.expected) << c.symbol;
    EXPECT_TRUE(logged(cap, c.level, c.message)) << c.symbol;
    // The company-info task sends once, and then its channel closes.
    EXPECT_TRUE(recv_within(f.s.company_info_rx).closed) << c.symbol << ": one send, then the task ends";
  }
}

TEST(IbkrStreams, GatewayEndingTheStreamsEndsEveryTask) {
  // The peer drops the client's connection after one depth row; each stream task then logs its end
  // and closes its channel, while the holder keeps the client until shutdown.
  peers::TwsGatewayOptions opts;
  opts.on_market_depth = {reply::depth_row(0, 0, 1, "10", "100")};
  Feed f(opts);
  log::Capture cap;
  f.start("ENDA");
  ASSERT_TRUE(recv_within(f.s.depth_rx).value);
  // Waiting for the market-data request means the RT Volume subscription exists before the drop.
  ASSERT_TRUE(f.gw.wait_for_requests(peers::request::kReqMktData, 1));
  f.gw.drop_connection(1);
  EXPECT_TRUE(logged(cap, "WARN", "Market depth stream ended for ENDA"));
  EXPECT_TRUE(logged(cap, "WARN", "Trade tick stream ended for ENDA"));
  EXPECT_TRUE(logged(cap, "WARN", "RT Volume stream ended for ENDA"));
  EXPECT_TRUE(recv_within(f.s.depth_rx).closed);
  EXPECT_TRUE(recv_within(f.s.trade_rx).closed);
  EXPECT_TRUE(recv_within(f.s.rt_volume_rx).closed);
  EXPECT_FALSE(f.s.feed_connected->load()) << "the depth task clears it when it ends";
  EXPECT_FALSE(cap.contains("IBKR direct connection released")) << "the holder waits for the shutdown signal";
}

// A disconnect: the backend releases the receivers and sets the shutdown signal; each stream task
// ends at its next item and cancels its subscription, and the connection closes once the holder
// and every task have let go of the client.
TEST(IbkrStreams, ReleasedReceiversEndTheirTasksAtTheNextItem) {
  peers::TwsGatewayOptions opts;
  // Contract details end empty, so the company-info task finishes at once and only the three
  // stream tasks remain.
  opts.on_contract_details = {reply::contract_data_end()};
  Feed f(opts);
  log::Capture cap;
  f.start("RELA");
  ASSERT_TRUE(recv_within(f.s.company_info_rx).value);
  ASSERT_TRUE(f.gw.wait_for_requests(peers::request::kReqMktData, 1));
  // Releasing the receivers alone does not wake the tasks; each notices only when it next has an
  // item to send.
  f.s.depth_rx.reset();
  f.s.trade_rx.reset();
  f.s.rt_volume_rx.reset();
  // The shutdown signal makes the holder let go of its reference and clear feed_connected at once.
  f.shutdown.tx.set(true);
  EXPECT_TRUE(logged(cap, "INFO", "IBKR direct connection released for RELA", "ladderline::ibkr_client"));
  EXPECT_FALSE(f.s.feed_connected->load());

  // Quiet streams keep their tasks, subscriptions and the connection.
  EXPECT_FALSE(f.gw.wait_for_closed(1, 200ms));
  EXPECT_EQ(f.gw.active_subscriptions().size(), 3u);
  EXPECT_FALSE(cap.contains("stream ended for RELA"));

  const auto subs = f.gw.active_subscriptions();
  for (const auto& sub : subs) {
    // One item per subscription: each task finds its receiver gone, logs its end and cancels.
    if (sub.message_id == peers::request::kReqMktDepth) f.gw.send(sub, reply::depth_row(0, 0, 1, "10", "100"));
    if (sub.message_id == peers::request::kReqTickByTick) f.gw.send(sub, reply::trade(1772460189, "10", "1", "X"));
    if (sub.message_id == peers::request::kReqMktData) f.gw.send(sub, reply::tick_size(8, "1"));
  }
  EXPECT_TRUE(logged(cap, "WARN", "Market depth stream ended for RELA"));
  EXPECT_TRUE(logged(cap, "WARN", "Trade tick stream ended for RELA"));
  EXPECT_TRUE(logged(cap, "WARN", "RT Volume stream ended for RELA"));
  // The last task to let go of the client closes the connection.
  ASSERT_TRUE(f.gw.wait_for_closed(1)) << "the last reference closes the connection";
  EXPECT_TRUE(f.gw.active_subscriptions().empty());
  // Each stream sends exactly one cancel.
  for (int cancel : {peers::request::kCancelMktDepth, peers::request::kCancelTickByTick,
                     peers::request::kCancelMktData})
    EXPECT_EQ(f.gw.requests_of(cancel).size(), 1u) << "cancel " << cancel;
  EXPECT_EQ(cap.matching("IBKR direct connection released for RELA").size(), 1u);
}

// A trade flood while nothing takes trades: depth sent after it still arrives, the trades that
// do arrive are in the gateway's order and end with the latest ones, contiguous, and at most the
// channel, the one in hand and the backlog survive; a disconnect then ends the trade task at once
// and cancels the flood.
TEST(IbkrStreams, ATradeFloodKeepsTheLatestTradesInOrder) {
  // The peer sends 20000 trades whose size field numbers them, the last being 20000, so order and
  // gaps can be read from sizes.
  constexpr std::uint64_t kFlood = 20000;
  peers::TwsGatewayOptions opts;
  opts.flood_trades = kFlood;
  Feed f(opts);
  log::Capture cap;
  f.start("FLD");
  // No trade is taken while the flood is sent; the wait allows 60 s for all of it.
  ASSERT_TRUE(f.gw.wait_for_flooded(kFlood, 60s));
  // A depth row sent after the flood, with size 77, must still get through while the trade channel
  // is full.
  f.gw.send(f.gw.requests_of(peers::request::kReqMktDepth).at(0), reply::depth_l2_row(0, "ARCA", 0, 1, "10", "77"));
  auto marker = recv_within(f.s.depth_rx, 60s);
  ASSERT_TRUE(marker.value);
  EXPECT_EQ(marker.value->size, 77);
  EXPECT_TRUE(cap.wait_for("WARN ladderline::ibkr: Trades for FLD arrive faster than they are taken: "));

  std::vector<std::int64_t> seqs;
  // Reads until the flood's last trade, 20000, arrives.
  while (seqs.empty() || seqs.back() != static_cast<std::int64_t>(kFlood)) {
    auto t = recv_within(f.s.trade_rx);
    ASSERT_TRUE(t.value) << "after " << seqs.size() << " trades";
    seqs.push_back(t.value->size);
  }
  // At most the channel's capacity, the one trade the task holds and the backlog survive.
  EXPECT_LE(seqs.size(), feed::trade_capacity + 1 + ibkr::trade_backlog);
  // Strictly increasing sizes: trades keep the gateway's order.
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]) << i;
  ASSERT_GE(seqs.size(), ibkr::trade_backlog);
  // The last trade_backlog trades received are the last of the flood, with no gap.
  for (std::size_t k = 0; k < ibkr::trade_backlog; ++k)
    EXPECT_EQ(seqs[seqs.size() - 1 - k], static_cast<std::int64_t>(kFlood - k));
  const auto told = cap.matching("arrive faster than they are taken");
  // One warning for the whole flood; its text ends with how many are kept.
  ASSERT_EQ(told.size(), 1u) << "one line for one short flood";
  EXPECT_THAT(told[0], ::testing::EndsWith("dropped, keeping the latest 200"));
}

TEST(IbkrStreams, AReleasedTradeReceiverEndsAnEndlessFlood) {
  peers::TwsGatewayOptions opts;
  // A count of 0 floods without end.
  opts.flood_trades = 0;
  Feed f(opts);
  log::Capture cap;
  f.start("FLD");
  ASSERT_TRUE(f.gw.wait_for_flooded(20000, 60s));
  // One trade taken shows the flood reaches the channel before the receiver is released.
  ASSERT_TRUE(recv_within(f.s.trade_rx).value);
  // Releasing the trade receiver ends the trade task at its next send, which also cancels the
  // tick-by-tick subscription.
  f.s.trade_rx.reset();
  EXPECT_TRUE(logged(cap, "WARN", "Trade tick stream ended for FLD"));
  EXPECT_TRUE(f.gw.wait_for_requests(peers::request::kCancelTickByTick, 1));
}

TEST(IbkrStreams, HolderStopsWhenTheSignalGoesWithoutAValue) {
  Feed f;
  log::Capture cap;
  f.start("HOLDA");
  f.shutdown.tx.set(false);  // a change that is not a stop
  // Within 100 ms nothing is released and the feed stays connected.
  EXPECT_FALSE(cap.wait_for("IBKR direct connection released for HOLDA", 100ms));
  EXPECT_TRUE(f.s.feed_connected->load());
  // Dropping the sender ends the signal without a value, which also stops the holder.
  f.shutdown.tx.reset();
  EXPECT_TRUE(logged(cap, "INFO", "IBKR direct connection released for HOLDA", "ladderline::ibkr_client"));
  EXPECT_FALSE(f.s.feed_connected->load());
  // The release is logged exactly once.
  EXPECT_EQ(cap.matching("IBKR direct connection released for HOLDA").size(), 1u);
}

TEST(IbkrStreams, TopOfBookOnlyMakesNoDepthRequest) {
  peers::TwsGatewayOptions opts;
  opts.on_tick_by_tick = {reply::trade(1772460189, "10", "1", "X")};
  Feed f(opts);
  // true selects top of book only: no depth task runs, so the depth channel is closed at once.
  f.start("LONEA", true);
  EXPECT_TRUE(recv_within(f.s.depth_rx).closed);
  EXPECT_TRUE(recv_within(f.s.trade_rx).value);
  ASSERT_TRUE(f.gw.wait_for_requests(peers::request::kReqContractData, 1));
  ASSERT_TRUE(f.gw.wait_for_requests(peers::request::kReqMktData, 1));
  // Contract data and market data were still requested, but never depth.
  EXPECT_TRUE(f.gw.requests_of(peers::request::kReqMktDepth).empty());
  // feed_connected is set even without a depth task, and cleared when the holder releases.
  EXPECT_TRUE(f.s.feed_connected->load());
  log::Capture cap;
  f.shutdown.tx.set(true);
  EXPECT_TRUE(cap.wait_for("IBKR direct connection released for LONEA"));
  EXPECT_FALSE(f.s.feed_connected->load());
}

TEST(IbkrStreams, RequestsTheClientCannotMakeEndOnlyTheirTasks) {
  Feed f;
  log::Capture cap;
  // A symbol holding a control byte, which the client refuses to send.
  const std::string symbol("BAD\x01", 4);
  // The log escapes the control byte it did not write itself.
  const std::string shown = "BAD\\x01";
  f.start(symbol);
  const std::string why = "Contract fields must be printable ASCII";
  // Each subscription logs ERROR and the contract-details fetch WARN, all with the same reason.
  EXPECT_TRUE(logged(cap, "ERROR", "Failed to subscribe to market depth for " + shown + ": " + why));
  EXPECT_TRUE(logged(cap, "ERROR", "Failed to subscribe to trades for " + shown + ": " + why));
  EXPECT_TRUE(logged(cap, "ERROR", "Failed to subscribe to RT Volume for " + shown + ": " + why));
  EXPECT_TRUE(logged(cap, "WARN", "Failed to fetch contract details for " + shown + ": " + why));
  EXPECT_TRUE(recv_within(f.s.depth_rx).closed);
  EXPECT_TRUE(recv_within(f.s.trade_rx).closed);
  EXPECT_TRUE(recv_within(f.s.rt_volume_rx).closed);
  // Company info still sends once: an empty CompanyInfo.
  EXPECT_EQ(recv_within(f.s.company_info_rx).value, std::optional<l2::CompanyInfo>(l2::CompanyInfo{}));
  EXPECT_FALSE(f.s.feed_connected->load());
  EXPECT_FALSE(cap.contains("stream ended for BAD")) << "a failed request logs no stream end";
  // The connection itself stays for the holder.
  EXPECT_FALSE(f.gw.wait_for_closed(1, 100ms));
  // Only the shutdown signal closes the connection.
  f.shutdown.tx.set(true);
  EXPECT_TRUE(f.gw.wait_for_closed(1));
}

TEST(IbkrStreams, ConnectFailureStartsNothing) {
  peers::TwsGatewayOptions opts;
  // Every id from 1100 through 1109 is taken, so connect fails with error 326 after ten attempts.
  opts.taken_client_ids = {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109};
  peers::TwsGateway gw(opts);
  auto args = ladderline::ibkr::Settings();
  args.host = "127.0.0.1";
  args.port = gw.port();
  auto shutdown = feed::shutdown_signal();
  log::Capture cap;
  auto r = runtime::block_on(ibkr_client::subscribe(args, "FAILA", shutdown.rx, feed::Levels::L2));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("326"));
  // No subscription is attempted after a failed connect.
  EXPECT_FALSE(cap.contains("Subscribing to"));
  EXPECT_EQ(gw.requests().size(), 10u) << "ten START_API attempts and nothing else";
}

TEST(IbkrStreams, Conversions) {
  struct TimeCase {
    std::int64_t unix_seconds;
    const char* text;
  } times[] = {{1772460189, "14:03:09"}, {1772424306, "04:05:06"}, {1772496000, "00:00:00"}, {0, "00:00:00"},
               {-1, "23:59:59"}};
  // Before the epoch the time wraps back: -1 is 23:59:59 of the previous day.
  for (const auto& t : times) EXPECT_EQ(ibkr::utc_time_of_day(t.unix_seconds), t.text) << t.unix_seconds;

  struct VwapCase {
    const char* text;
    std::optional<double> vwap;
  } vwaps[] = {
      {"10.5;100;1;5000;10.25;false", 10.25}, {"10.5;100;1;5000;10.25", 10.25}, {";;;;-2", -2.0},
      {"10.5;100;1;5000", std::nullopt},      {"10.5;100;1;5000;", std::nullopt}, {"", std::nullopt},
      {"1;2;3;4; 10.25", std::nullopt},      {"1;2;3;4;10.25 ", std::nullopt},   {"1;2;3;4;nan", std::nullopt},
  };
  // The VWAP is the fifth semicolon-separated field, parsed whole: a missing or empty field, a
  // space on either side or nan gives none; a sixth field may follow or not.
  for (const auto& v : vwaps) EXPECT_EQ(ibkr::rtvolume_vwap(v.text), v.vwap) << v.text;

  ladderline::tws::DepthRow nan_size;
  nan_size.size = std::nan("");
  // A NaN size becomes 0.
  EXPECT_EQ(ibkr::depth_update(nan_size).size, 0);
}

}  // namespace
