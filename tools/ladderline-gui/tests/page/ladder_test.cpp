// What the backend's events draw: the ladder, top of book, statistics, tape, LULD band,
// depth-status bar and connection status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace page_test {
namespace {

using Events = PageTest;

// Each ladder row as "row class|cell|cell|...", a cell written "class:text" when it has a class.
json book_rows() {
  return harness().eval(
      "return Array.from(document.getElementById('book-body').rows).map(function (r) {"
      "  return [r.className].concat(Array.from(r.cells).map(function (c) {"
      "    return (c.className ? c.className + ':' : '') + c.textContent; })).join('|'); });");
}

// Builds the expected string for one ladder row: seven cells, the middle one the "│" divider.
// Sizes and prices keep their classes even when empty, and exchanges have no class.
std::string row(const char* color, const char* bid_size, const char* bid_exch, const char* bid_price,
                const char* ask_price, const char* ask_exch, const char* ask_size) {
  return std::string(color) + "|bid-size:" + bid_size + "|" + bid_exch + "|bid-price:" + bid_price + "|\u2502|ask-price:" +
         ask_price + "|" + ask_exch + "|ask-size:" + ask_size;
}

// One book case: both sides as sent and the rows book_rows should return, top first.
struct BookCase {
  const char* name;
  json bids;
  json asks;
  std::vector<std::string> rows;
};

// Bid and ask levels pair by index, and each level yields one row per exchange, so a pair takes as
// many rows as its longer side. Only the first row of a level shows its price. Prices from a
// dollar up take two decimals and below it four, so 0.995 gives "0.9950". Level i gets
// price-color-(i mod 6), so the seventh is price-color-0. An empty exchange name shows as L1.
TEST_F(Events, LadderRowsPairLevelsAndSplitThemByExchange) {
  json seven = json::array();
  // Seven bid levels, sizes 100..106 and prices 10.00 down to 9.94, let the colour cycle wrap.
  for (int i = 0; i < 7; ++i) seven.push_back(level(10.0 - i * 0.01, {{"NSDQ", 100 + i}}));
  const BookCase cases[] = {
      {"empty book", json::array(), json::array(), {}},
      {"a level without exchanges still shows its price",
       {level(10.0, {})},
       json::array(),
       {row("price-color-0", "", "", "10.00", "", "", "")}},
      {"three bid pairs against one ask pair",
       {level(10.0, {{"NSDQ", 500}, {"ARCA", 300}, {"BATS", 100}})},
       {level(10.01, {{"EDGX", 200}})},
       {row("price-color-0", "500", "NSDQ", "10.00", "10.01", "EDGX", "200"),
        row("price-color-0", "300", "ARCA", "", "", "", ""), row("price-color-0", "100", "BATS", "", "", "", "")}},
      {"an empty exchange text is the top of book",
       {level(10.0, {{"", 700}})},
       {level(10.01, {{"IEX", 100}, {"", 50}})},
       {row("price-color-0", "700", "L1", "10.00", "10.01", "IEX", "100"),
        row("price-color-0", "", "", "", "", "L1", "50")}},
      {"more ask levels than bid levels; prices under a dollar",
       {level(0.995, {{"NSDQ", 1234567}})},
       {level(1.0, {{"ARCA", 10}}), level(1.25, {{"BATS", 20}})},
       {row("price-color-0", "1234567", "NSDQ", "0.9950", "1.00", "ARCA", "10"),
        row("price-color-1", "", "", "", "1.25", "BATS", "20")}},
      {"the colours repeat every six levels",
       seven,
       json::array(),
       {row("price-color-0", "100", "NSDQ", "10.00", "", "", ""), row("price-color-1", "101", "NSDQ", "9.99", "", "", ""),
        row("price-color-2", "102", "NSDQ", "9.98", "", "", ""), row("price-color-3", "103", "NSDQ", "9.97", "", "", ""),
        row("price-color-4", "104", "NSDQ", "9.96", "", "", ""), row("price-color-5", "105", "NSDQ", "9.95", "", "", ""),
        row("price-color-0", "106", "NSDQ", "9.94", "", "", "")}},
      {"feed texts holding markup are shown as text",
       {level(10.0, {{"<b>NSDQ</b>", 100}})},
       {level(10.01, {{"<img src=x onerror=alert(1)>", 5}})},
       {row("price-color-0", "100", "<b>NSDQ</b>", "10.00", "10.01", "<img src=x onerror=alert(1)>", "5")}},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole book, so no rows from the case before are expected.
    emit("depth-update", depth_update(c.bids, c.asks));
    EXPECT_EQ(book_rows(), json(c.rows)) << c.name;
  }
  // Markup in exchange names must not become elements, and no dialog may have opened.
  EXPECT_EQ(js("return document.querySelectorAll('#book-body b, #book-body img').length;"), 0);
  EXPECT_TRUE(new_dialogs().empty());
}

// Ten level pairs, each with two bid exchanges against one ask, give 20 rows.
TEST_F(Events, EachDepthUpdateReplacesTheLadderInOneOperation) {
  json bids = json::array(), asks = json::array();
  for (int i = 0; i < 10; ++i) {
    bids.push_back(level(10.0 - i * 0.01, {{"NSDQ", 100}, {"ARCA", 200}}));
    asks.push_back(level(10.01 + i * 0.01, {{"BATS", 300}}));
  }
  emit("depth-update", depth_update(bids, asks));
  // The observer starts after the first draw, so it records only what the second update does to
  // the table body.
  js("window.__records = [];"
     "new MutationObserver(function (list) { window.__records.push(...list); })"
     "  .observe(document.getElementById('book-body'), { childList: true, subtree: true, characterData: true });");
  emit("depth-update", depth_update(bids, asks, {{"update_count", 2}}));
  // Mutation records are delivered asynchronously, so the page is settled before they are read.
  settle();
  // A single childList record that removes 20 rows and adds 20 shows the body was swapped in one
  // step, not edited row by row.
  EXPECT_EQ(js("return window.__records.map(function (r) {"
               "  return r.type + ' -' + r.removedNodes.length + ' +' + r.addedNodes.length; });"),
            json({"childList -20 +20"}));
}

// One format step: a patch for a fresh depth-update and, per selector, the expected text and
// class; an empty map checks nothing.
struct FormatStep {
  json patch;  // applied to a fresh depth-update
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> classes;
};

TEST_F(Events, TopOfBookFooterAndStatisticsFormats) {
  // The three classes a statistic can carry: plain, bull or bear.
  const std::string plain = "stat-value", bull = "stat-value stat-bull", bear = "stat-value stat-bear";
  // The top-of-book spread always has four decimals, while the footer spread follows the price
  // rule: 0.01 gives "$0.0100" and 1.25 gives "$1.25"; null shows "--". Cumulative values take one
  // decimal and a plus sign when positive. For the z-score, 1.01 is bull, -1.5 bear, and 1.0 and
  // -1.0 plain. For pressure, 1.06 is bull, 0.94 and 0.0 bear, and 1.05 and 0.95 plain. Volume
  // shows 999 as is, 1500 as "2K", 999999 as "1000K" and 2000000 as "2.0M".
  const FormatStep steps[] = {
      {{{"spread", 0.01}, {"best_bid", 10.0}, {"best_ask", 10.01}, {"update_count", 12345}},
       {{"#tob-bid", "10.00"}, {"#tob-ask", "10.01"}, {"#tob-spread", "0.0100"}, {"#spread-display", "Spread: $0.0100"},
        {"#update-count", "Updates: 12345"}},
       {{"#tob-bid", "bid-price tob-price"}, {"#tob-ask", "ask-price tob-price"}}},
      {{{"spread", 1.25}, {"best_bid", 0.5}, {"best_ask", 1.75}},
       {{"#tob-bid", "0.5000"}, {"#tob-ask", "1.75"}, {"#tob-spread", "1.2500"}, {"#spread-display", "Spread: $1.25"}},
       {}},
      {{{"spread", nullptr}, {"best_bid", nullptr}, {"best_ask", 10.01}},
       {{"#tob-bid", "--"}, {"#tob-ask", "10.01"}, {"#tob-spread", "--"}, {"#spread-display", "Spread: --"}},
       {}},
      {{{"best_bid", 10.0}, {"best_ask", nullptr}}, {{"#tob-bid", "10.00"}, {"#tob-ask", "--"}}, {}},
      {{{"pressure_z", nullptr}, {"pressure", 1.0}, {"cum100", 0.5}, {"cum20", 0.51}, {"cum5", 0.0}},
       {{"#stat-zscore", "--"}, {"#stat-pressure", "1.00"}, {"#stat-cum100", "+0.5"}, {"#stat-cum20", "+0.5"},
        {"#stat-cum5", "0.0"}},
       {{"#stat-zscore", plain}, {"#stat-pressure", plain}, {"#stat-cum100", plain}, {"#stat-cum20", bull},
        {"#stat-cum5", plain}}},
      {{{"pressure_z", 0.0}, {"pressure", 1.05}, {"cum100", -0.5}, {"cum20", -0.51}, {"cum5", 12.34}},
       {{"#stat-zscore", "0.00"}, {"#stat-pressure", "1.05"}, {"#stat-cum100", "-0.5"}, {"#stat-cum20", "-0.5"},
        {"#stat-cum5", "+12.3"}},
       {{"#stat-zscore", plain}, {"#stat-pressure", plain}, {"#stat-cum100", plain}, {"#stat-cum20", bear},
        {"#stat-cum5", bull}}},
      // A value that rounds to zero has no sign, whichever side of zero it lies.
      {{{"pressure_z", -0.004}, {"cum100", -0.04}, {"cum20", 0.04}, {"cum5", -0.05}},
       {{"#stat-zscore", "0.00"}, {"#stat-cum100", "0.0"}, {"#stat-cum20", "0.0"}, {"#stat-cum5", "-0.1"}},
       {{"#stat-zscore", plain}, {"#stat-cum100", plain}, {"#stat-cum20", plain}, {"#stat-cum5", plain}}},
      {{{"pressure_z", 0.005}, {"cum100", -0.0}},
       {{"#stat-zscore", "+0.01"}, {"#stat-cum100", "0.0"}},
       {}},
      {{{"pressure_z", -1.5}, {"pressure", 1.06}},
       {{"#stat-zscore", "-1.50"}, {"#stat-pressure", "1.06"}},
       {{"#stat-zscore", bear}, {"#stat-pressure", bull}}},
      {{{"pressure_z", 1.0}, {"pressure", 0.95}},
       {{"#stat-zscore", "+1.00"}, {"#stat-pressure", "0.95"}},
       {{"#stat-zscore", plain}, {"#stat-pressure", plain}}},
      {{{"pressure_z", 1.01}, {"pressure", 0.94}},
       {{"#stat-zscore", "+1.01"}, {"#stat-pressure", "0.94"}},
       {{"#stat-zscore", bull}, {"#stat-pressure", bear}}},
      {{{"pressure_z", -1.0}, {"pressure", 0.0}},
       {{"#stat-zscore", "-1.00"}, {"#stat-pressure", "0.00"}},
       {{"#stat-zscore", plain}, {"#stat-pressure", bear}}},
      {{{"upticks", 8}, {"downticks", 4}}, {{"#stat-ticks", "\u21918 \u21934"}}, {{"#stat-ticks", bull}}},
      {{{"upticks", 6}, {"downticks", 4}}, {{"#stat-ticks", "\u21916 \u21934"}}, {{"#stat-ticks", plain}}},
      {{{"upticks", 2}, {"downticks", 4}}, {{"#stat-ticks", "\u21912 \u21934"}}, {{"#stat-ticks", plain}}},
      {{{"upticks", 0}, {"downticks", 3}}, {{"#stat-ticks", "\u21910 \u21933"}}, {{"#stat-ticks", bear}}},
      {{{"total_volume", 999999.0}, {"vwap", 25.3}}, {{"#stat-vol", "1000K"}, {"#stat-vwap", "25.30"}}, {}},
      {{{"total_volume", 1500.0}, {"vwap", 0.5}}, {{"#stat-vol", "2K"}, {"#stat-vwap", "0.5000"}}, {}},
      {{{"total_volume", 0.0}, {"vwap", 0.0}}, {{"#stat-vol", "2K"}, {"#stat-vwap", "0.5000"}}, {}},
      {{{"total_volume", 2000000.0}}, {{"#stat-vol", "2.0M"}}, {}},
      {{{"total_volume", 999.0}}, {{"#stat-vol", "999"}}, {{"#stat-vol", plain}, {"#stat-vwap", plain}}},
  };
  // Steps run in order on one page. The step with zero volume and VWAP expects the earlier "2K"
  // and "0.5000" to remain, so a zero leaves those fields as they were.
  for (const auto& step : steps) {
    // Empty sides keep the ladder out of the way, so only the patched fields matter to each step.
    emit("depth-update", depth_update(json::array(), json::array(), step.patch));
    for (const auto& [selector, expected] : step.texts) EXPECT_EQ(text(selector), expected) << step.patch.dump();
    // Tick counts of 8 up and 4 down are bull, 6/4 and 2/4 plain, and 0/3 bear; cum20 and cum5 are
    // bull at 0.51 and 12.34, bear at -0.51, and plain at 0.04 and -0.05.
    for (const auto& [selector, expected] : step.classes) EXPECT_EQ(cls(selector), expected) << step.patch.dump();
  }
}

// Each tape row as "row class|cell|cell|...", a cell written "class:text" when it has a class.
json tape_rows() {
  return harness().eval(
      "return Array.from(document.getElementById('tas-body').rows).map(function (r) {"
      "  return [r.className].concat(Array.from(r.cells).map(function (c) {"
      "    return (c.className ? c.className + ':' : '') + c.textContent; })).join('|'); });");
}

// The exchange key is left out when null, so a trade without one can be sent.
json trade(const char* time, double price, long long size, json exchange) {
  json t = {{"time", time}, {"price", price}, {"size", size}};
  if (!exchange.is_null()) t["exchange"] = exchange;
  return t;
}

// New trades go on top, each coloured by its price against the trade before. The first trade and
// an equal price are flat, 10.50 after 10.00 is up, and 0.25 after it is down. Prices follow the
// ladder's rule, sizes show ungrouped, a missing exchange shows as an empty cell, and markup shows
// as text.
TEST_F(Events, TapeShowsTradesNewestFirstColouredByDirection) {
  emit("trade-update", trade("09:30:00", 10.0, 100, "NSDQ"));
  emit("trade-update", trade("09:30:01", 10.0, 200, ""));
  emit("trade-update", trade("09:30:02", 10.5, 1500000, "ARCA"));
  emit("trade-update", trade("09:30:03", 0.25, 7, nullptr));
  emit("trade-update", trade("09:30:04", 0.25, 8, "<i>IEX</i>"));
  EXPECT_EQ(tape_rows(), json({"tas-flat|09:30:04|tas-flat:0.2500|tas-flat:8|<i>IEX</i>",
                               "tas-down|09:30:03|tas-down:0.2500|tas-down:7|",
                               "tas-up|09:30:02|tas-up:10.50|tas-up:1500000|ARCA",
                               "tas-flat|09:30:01|tas-flat:10.00|tas-flat:200|",
                               "tas-flat|09:30:00|tas-flat:10.00|tas-flat:100|NSDQ"}));
  EXPECT_EQ(js("return document.querySelectorAll('#tas-body i').length;"), 0);
}

TEST_F(Events, TapeKeepsTheNewest200Trades) {
  // Fills 199 rows through the page's own renderTrade, without events, so the emitted trade is the
  // 200th.
  js("for (let i = 0; i < 199; i++) renderTrade({ time: 'T' + i, price: 10, size: i, exchange: 'X' });");
  emit("trade-update", trade("T199", 10.0, 199, "X"));
  EXPECT_EQ(js("return document.getElementById('tas-body').rows.length;"), 200);
  // Two more trades push out the two oldest, T0 and T1, leaving T201 on top and T2 at the bottom.
  emit("trade-update", trade("T200", 10.0, 200, "X"));
  emit("trade-update", trade("T201", 10.0, 201, "X"));
  EXPECT_EQ(js("const rows = document.getElementById('tas-body').rows;"
               "return [rows.length, rows[0].cells[0].textContent, rows[rows.length - 1].cells[0].textContent];"),
            json({200, "T201", "T2"}));
}

// The dot follows the LULD connection, but the band appears only with its first limits. These use
// the price rule, 10.5 as "10.50" and 0.5 as "0.5000", and leave out the symbol. Losing the
// connection hides the band and resets both limits to "--".
TEST_F(Events, LuldBandShowsWithItsFirstUpdateAndHidesWhenItStops) {
  EXPECT_FALSE(shown("#luld-bar"));
  emit("luld-connection-status", {{"connected", true}});
  EXPECT_EQ(cls("#luld-dot"), "luld-dot connected");
  EXPECT_FALSE(shown("#luld-bar")) << "the band shows with its first values";
  emit("luld-update", {{"symbol", "ABAT"}, {"limit_up", 10.5}, {"limit_down", 0.5}, {"indicator", nullptr}});
  EXPECT_TRUE(shown("#luld-bar"));
  EXPECT_EQ(js("return getComputedStyle(document.getElementById('luld-bar')).display;"), "flex");
  EXPECT_EQ(text("#luld-up"), "10.50");
  EXPECT_EQ(text("#luld-down"), "0.5000");
  EXPECT_THAT(js("return document.getElementById('luld-bar').textContent;").get<std::string>(),
              testing::Not(testing::HasSubstr("ABAT")));
  emit("luld-connection-status", {{"connected", false}});
  EXPECT_EQ(cls("#luld-dot"), "luld-dot disconnected");
  EXPECT_FALSE(shown("#luld-bar"));
  EXPECT_EQ(text("#luld-up"), "--");
  EXPECT_EQ(text("#luld-down"), "--");
}

// A non-empty text shows the bar with no class and is set as plain text, so markup adds no
// children. An empty text hides the bar with the hidden class and clears it.
TEST_F(Events, DepthStatusBarShowsNonEmptyTexts) {
  emit("depth-status", "Depth feed stale <b>since</b> 09:31");
  EXPECT_TRUE(shown("#depth-status-bar"));
  EXPECT_EQ(cls("#depth-status-bar"), "");
  EXPECT_EQ(text("#depth-status-bar"), "Depth feed stale <b>since</b> 09:31");
  EXPECT_EQ(js("return document.getElementById('depth-status-bar').children.length;"), 0);
  emit("depth-status", "Resubscribed");
  EXPECT_EQ(text("#depth-status-bar"), "Resubscribed");
  emit("depth-status", "");
  EXPECT_FALSE(shown("#depth-status-bar"));
  EXPECT_EQ(cls("#depth-status-bar"), "hidden");
  EXPECT_EQ(text("#depth-status-bar"), "");
}

// One status case: the reported state, the protocol and the status text expected.
struct StatusCase {
  bool connected;
  json protocol;
  const char* text;
};

// Only the exact lower-case names "quic" and "quic-tunnel" get their own text; anything else,
// including "QUIC", empty or null, reads as WebSocket. A disconnected status ignores the protocol.
TEST_F(Events, ConnectionStatusNamesTheTransport) {
  const StatusCase cases[] = {
      {true, "quic", "QUIC"},      {true, "quic-tunnel", "Tunnel"}, {true, "ws", "WebSocket"},
      {true, nullptr, "WebSocket"}, {true, "", "WebSocket"},         {true, "QUIC", "WebSocket"},
      {false, nullptr, "Disconnected"}, {false, "quic", "Disconnected"},
  };
  for (const auto& c : cases) {
    // Disabling the button first shows that every status event re-enables it.
    js("document.getElementById('connect-btn').disabled = true;");
    emit("connection-status", {{"connected", c.connected}, {"symbol", "ABAT"}, {"ibkr_rows", 10}, {"protocol", c.protocol}});
    // The transport name appears only once the feed reports live.
    if (c.connected) emit("feed-status", {{"symbol", "ABAT"}, {"live", true}});
    const std::string what = std::string(c.connected ? "connected " : "disconnected ") + c.protocol.dump();
    EXPECT_EQ(text("#status-text"), c.text) << what;
    EXPECT_EQ(cls("#status-dot"), c.connected ? "connected" : "disconnected") << what;
    EXPECT_EQ(text("#connect-btn"), c.connected ? "Disconnect" : "Connect") << what;
    EXPECT_EQ(cls("#connect-btn"), c.connected ? "connected" : "") << what;
    EXPECT_EQ(js("return document.getElementById('connect-btn').disabled;"), false) << what;
    EXPECT_EQ(js("return connected;"), c.connected) << what;
  }
}

// A disconnect changes the status text alone. The book, top of book, statistics, tape, LULD band,
// company line, depth-status bar and footer keep their texts, and both bars stay shown.
TEST_F(Events, TheEndOfAConnectionClearsNothingElse) {
  emit("connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}, {"protocol", "ws"}});
  emit("company-info", {{"long_name", "Acme"}, {"industry", ""}, {"category", ""}});
  emit("depth-update", depth_update({level(10.0, {{"NSDQ", 100}})}, {level(10.01, {{"ARCA", 200}})},
                                    {{"pressure", 1.2}, {"total_volume", 1500.0}, {"update_count", 7}}));
  emit("trade-update", trade("09:30:00", 10.0, 100, "NSDQ"));
  emit("luld-update", {{"symbol", "ABAT"}, {"limit_up", 10.5}, {"limit_down", 9.5}, {"indicator", nullptr}});
  emit("depth-status", "Delayed");
  // Gathers the text of each panel in a fixed order, so one comparison covers them all.
  const std::string snapshot =
      "return ['book-body', 'tob-area', 'stats-bar', 'volume-bar', 'tas-body', 'luld-bar', 'company-info',"
      "  'depth-status-bar', 'footer'].map(function (id) { return document.getElementById(id).textContent; });";
  const json before = js(snapshot);
  emit("connection-status", {{"connected", false}, {"symbol", "ABAT"}, {"ibkr_rows", 10}, {"protocol", nullptr}});
  EXPECT_EQ(js(snapshot), before);
  EXPECT_TRUE(shown("#luld-bar"));
  EXPECT_TRUE(shown("#depth-status-bar"));
  EXPECT_EQ(text("#status-text"), "Disconnected");
}

}  // namespace
}  // namespace page_test
