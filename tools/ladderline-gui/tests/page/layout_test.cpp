// The visual design as the web view computes it, the layout at both window sizes, and
// screenshots of a filled ladder kept under <build dir>/artifacts/page/.
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace page_test {
namespace {

using Layout = PageTest;

// A ladder as the backend sends it, with trades, statistics, LULD band, company line and status.
void fill_page() {
  // Eight venue names, the last one empty, so the modulo-8 index below also sends levels and
  // trades whose venue text is empty.
  const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE", ""};
  // Both sides are built level by level and sent together in one depth-update at the end of this
  // function.
  json bids = json::array(), asks = json::array();
  // Thirty levels a side are more than the ladder shows at these window sizes, so the book
  // container gets something to scroll.
  for (int i = 0; i < 30; ++i) {
    std::vector<std::pair<std::string, long long>> b, a;
    // Bid level i carries 1 + i % 3 venues. For i = 2 that is BATS 898, EDGX 798 and IEX 698. The
    // smallest size is 900 - 200 - 29 = 671, so no size reaches zero.
    for (int j = 0; j < 1 + i % 3; ++j) b.push_back({venues[(i + j) % 8], 900 - 100 * j - i});
    // The ask side starts three venues later and takes 1 + (i + 1) % 3 venues. For i = 0 that is
    // EDGX 800 and IEX 700. Sizes rise with i instead of falling.
    for (int j = 0; j < 1 + (i + 1) % 3; ++j) a.push_back({venues[(i + j + 3) % 8], 800 - 100 * j + i});
    // Bids run from 3.45 down to 3.16 and asks from 3.46 up to 3.75. That keeps a one-cent spread
    // and stays inside the 3.10 to 3.80 band sent below.
    bids.push_back(level(3.45 - i * 0.01, b));
    // The level built at index i on each side sits i cents away from its own best price.
    asks.push_back(level(3.46 + i * 0.01, a));
  }
  // Every later event names ABAT, the same symbol as this status, so the data that follow belong
  // to the shown book.
  harness().emit("connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}, {"protocol", "quic"}});
  harness().emit("feed-status", {{"symbol", "ABAT"}, {"live", true}});
  // The company line is sent in its three parts as separate fields.
  harness().emit("company-info", {{"long_name", "American Battery Technology Company"},
                                  {"industry", "Industrials"},
                                  {"category", "Metals & Mining"}});
  // A depth notice is sent so that the amber notice bar is present when styles and layout are
  // measured.
  harness().emit("depth-status", "Depth feed delayed");
  // A null indicator sends the band with no LULD state set, leaving only the two limits.
  harness().emit("luld-update", {{"symbol", "ABAT"}, {"limit_up", 3.80}, {"limit_down", 3.10}, {"indicator", nullptr}});
  // The tape starts at the best bid and moves by at most one cent per trade.
  double price = 3.45;
  for (int i = 0; i < 60; ++i) {
    // ((i * 7) % 3 - 1) cycles -1, 0, +1 for i = 0, 1, 2 and then repeats. The tape therefore gets
    // down, flat and up ticks, and it returns to its starting price every three trades.
    price += ((i * 7) % 3 - 1) * 0.01;
    // The buffer has room for "09:31:59" and its terminating NUL.
    char time[16];
    // With i below 60, i % 60 gives seconds 00 to 59, one trade per second.
    std::snprintf(time, sizeof time, "09:31:%02d", i % 60);
    // Sizes grow from 100 to 100 + 37 * 59 = 2283.
    harness().emit("trade-update", {{"time", time}, {"price", price}, {"size", 100 + 37 * i}, {"exchange", venues[i % 8]}});
  }
  // The book and its statistics come last. ComputedStylesFollowTheTheme expects pressure 1.21 to
  // show green, z-score -1.5 to show red and cum20 0.5 in the plain text colour.
  harness().emit("depth-update",
                 depth_update(bids, asks,
                              {{"spread", 0.01}, {"best_bid", 3.45}, {"best_ask", 3.46}, {"update_count", 1234},
                               {"pressure", 1.21}, {"pressure_z", -1.5}, {"cum100", 12.3}, {"cum20", 0.5},
                               {"cum5", -0.7}, {"upticks", 8}, {"downticks", 4}, {"total_volume", 1520000.0},
                               {"vwap", 3.4512}}));
}

// One expected computed style value, checked on the first element that matches the selector.
struct Style {
  const char* selector;  // the first element that matches
  // Passed to getPropertyValue, so custom properties such as --bid-color can be checked as well as
  // standard ones.
  const char* property;
  // Compared after trimming. Standard colours come back in rgb() form, while custom properties
  // come back as written, e.g. "#888".
  const char* value;
};

// Fills the page first so that elements which only exist, or are only coloured, once data arrive
// can be matched.
TEST_F(Layout, ComputedStylesFollowTheTheme) {
  fill_page();
  // Each row names one element and one property. A selector repeated across rows always resolves
  // to the same first match.
  const Style table[] = {
      {":root", "--bid-color", "#00c850"},
      {":root", "--ask-color", "#dc3232"},
      {":root", "--bg-primary", "#0e0e0e"},
      {":root", "--bg-secondary", "#141414"},
      {":root", "--bg-toolbar", "#1c1c1c"},
      {":root", "--text-primary", "#ececec"},
      {":root", "--text-muted", "#888"},
      {":root", "--border-color", "#2a2a2a"},
      {":root", "color-scheme", "dark"},
      {"body", "font-family", "Consolas, \"Courier New\", monospace"},
      {"body", "font-size", "13px"},
      {"body", "background-color", "rgb(14, 14, 14)"},
      {"body", "color", "rgb(236, 236, 236)"},
      {"body", "overflow", "hidden"},
      {"body", "-webkit-user-select", "none"},
      {"body", "margin", "0px"},
      {"#book-body td", "box-sizing", "border-box"},
      {"#toolbar", "background-color", "rgb(28, 28, 28)"},
      {"#toolbar", "column-gap", "8px"},
      {"#toolbar", "padding", "6px 10px"},
      {"#symbol-input", "width", "80px"},
      {"#symbol-input", "font-size", "18px"},
      {"#symbol-input", "font-weight", "700"},
      {"#symbol-input", "text-transform", "uppercase"},
      {"#connect-btn", "border-color", "rgb(220, 50, 50)"},
      {"#connect-btn", "color", "rgb(220, 50, 50)"},
      {"#status-dot", "background-color", "rgb(0, 200, 80)"},
      {"#status-dot", "width", "8px"},
      {"#status-text", "text-overflow", "ellipsis"},
      {"#luld-dot", "background-color", "rgb(136, 136, 136)"},
      {"#depth-slider", "accent-color", "rgb(0, 200, 80)"},
      {"#luld-checkbox", "accent-color", "rgb(0, 200, 80)"},
      {"#stats-checkbox", "accent-color", "auto"},
      {"#depth-status-bar", "background-color", "rgb(200, 144, 42)"},
      {"#depth-status-bar", "color", "rgb(26, 26, 26)"},
      {"#depth-status-bar", "border-bottom-color", "rgb(168, 117, 32)"},
      {"#company-info", "color", "rgb(200, 144, 42)"},
      {"#company-info", "white-space", "nowrap"},
      {"#stats-bar", "justify-content", "safe center"},
      {".stat-value", "min-width", "36px"},
      {"#stat-pressure", "color", "rgb(0, 200, 80)"},
      {"#stat-zscore", "color", "rgb(220, 50, 50)"},
      {"#stat-cum20", "color", "rgb(236, 236, 236)"},
      {".stat-sep", "color", "rgb(42, 42, 42)"},
      {".stat-sep-inline", "font-weight", "400"},
      {"#book-table", "table-layout", "fixed"},
      {"#book-table", "border-collapse", "collapse"},
      {"#book-fixed-table th", "font-size", "11px"},
      {"#book-fixed-table th", "background-color", "rgb(20, 20, 20)"},
      {"#tob-area", "align-items", "baseline"},
      {"#tob-area", "border-bottom", "2px solid rgb(58, 58, 58)"},
      {"#tob-bid", "color", "rgb(0, 200, 80)"},
      {"#tob-bid", "font-size", "15px"},
      {"#tob-ask", "color", "rgb(220, 50, 50)"},
      {"#tob-spread", "font-size", "11px"},
      {"#luld-bar", "display", "flex"},
      {"#luld-up", "color", "rgb(0, 200, 80)"},
      {"#luld-down", "color", "rgb(220, 50, 50)"},
      {"#book-body tr", "background-color", "rgb(170, 170, 170)"},
      {"#book-body td", "line-height", "15px"},
      {"#book-body td", "white-space", "nowrap"},
      {"#book-body td.bid-size", "color", "rgb(0, 0, 0)"},
      {"#book-body td.bid-price", "text-align", "right"},
      {"#book-body td:nth-child(2)", "color", "rgb(85, 85, 85)"},
      {"#book-body td:nth-child(2)", "font-size", "11px"},
      {"#book-body td:nth-child(4)", "color", "rgb(153, 153, 153)"},
      {"#book-body td:nth-child(4)", "text-align", "center"},
      {"#book-body td.ask-price", "text-align", "left"},
      {"#book-body td.ask-size", "color", "rgb(0, 0, 0)"},
      {".price-color-0 td", "background-color", "rgb(47, 151, 85)"},
      {".price-color-1 td", "background-color", "rgb(56, 94, 199)"},
      {".price-color-2 td", "background-color", "rgb(199, 170, 37)"},
      {".price-color-3 td", "background-color", "rgb(160, 56, 151)"},
      {".price-color-4 td", "background-color", "rgb(37, 161, 179)"},
      {".price-color-5 td", "background-color", "rgb(199, 94, 47)"},
      {"#tas-table th", "position", "sticky"},
      {"#tas-table th:last-child", "text-align", "left"},
      {"#tas-table th", "text-align", "right"},
      {"#tas-body td:nth-child(2)", "font-size", "12px"},
      {"#tas-body td:nth-child(3)", "text-align", "right"},
      {"#tas-body td:first-child", "color", "rgb(136, 136, 136)"},
      {"#tas-body td:first-child", "font-size", "11px"},
      {"#tas-body td:last-child", "text-align", "left"},
      {"tr.tas-up td.tas-up", "color", "rgb(0, 200, 80)"},
      {"tr.tas-up td", "background-color", "rgba(0, 200, 80, 0.4)"},
      {"tr.tas-down td.tas-down", "color", "rgb(220, 50, 50)"},
      {"tr.tas-down td", "background-color", "rgba(220, 50, 50, 0.4)"},
      {"tr.tas-flat td.tas-flat", "color", "rgb(236, 236, 236)"},
      {"tr.tas-flat td", "background-color", "rgba(0, 0, 0, 0)"},
      {"#footer", "justify-content", "space-between"},
      {"#footer", "column-gap", "12px"},
      {"#footer", "border-top", "1px solid rgb(42, 42, 42)"},
      {"#version-badge", "opacity", "0.4"},
      {".modal-overlay", "position", "fixed"},
      {".modal-overlay", "z-index", "100"},
      {".modal-overlay", "background-color", "rgba(0, 0, 0, 0.65)"},
      {".modal-dialog", "width", "420px"},
      {".modal-label", "text-transform", "uppercase"},
      {".modal-label", "margin-top", "0px"},
      {"#tunnel-fields .modal-label", "margin-top", "4px"},
      {"#settings-apikey", "padding-right", "28px"},
      {".apikey-toggle", "position", "absolute"},
      {".apikey-toggle", "right", "4px"},
      {"#settings-save", "color", "rgb(0, 200, 80)"},
      {"#settings-cancel", "color", "rgb(236, 236, 236)"},
  };
  // Each row runs its own script, so one missing element fails only its own rows.
  for (const auto& s : table) {
    // json(...).dump() turns the selector and property into quoted, escaped JavaScript string
    // literals. A selector that matches nothing returns "<missing>" instead of throwing, so the
    // failure shows a readable value.
    const std::string value = harness().eval_text(
        "const e = document.querySelector(" + json(s.selector).dump() + "); if (!e) return '<missing>';" +
        "return getComputedStyle(e).getPropertyValue(" + json(s.property).dump() + ").trim();");
    // The message names the selector and property, because the values of many rows look alike.
    EXPECT_EQ(value, s.value) << s.selector << " " << s.property;
  }
}

// Returns [left, top, width, height], rounded to whole pixels so the results compare as integers.
// The script has no check for a selector that matches nothing.
json box(const char* selector) {
  return harness().eval("const r = document.querySelector(" + json(selector).dump() +
                        ").getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top),"
                        " Math.round(r.width), Math.round(r.height)];");
}

// At each window size, the tape panel on the right must be exactly 240 pixels wide, and the footer
// must close off the bottom.
TEST_F(Layout, TheTapeKeeps240PixelsAndTheBookTakesTheRest) {
  fill_page();
  // Covers the smallest size (500x300), the middle one and the largest one, in a mixed order.
  for (const auto& [width, height] : {std::pair{760, 450}, {500, 300}, {1200, 780}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(width, height);
    // The body must fill the viewport exactly, with no margin and no overflow.
    EXPECT_EQ(box("body"), json({0, 0, width, height}));
    const json tape = box("#tas-panel");
    EXPECT_EQ(tape[2], 240);
    // The tape sits flush with the right edge. At 500 wide that leaves 260 pixels for the book.
    EXPECT_EQ(tape[0], width - 240);
    // The book side takes exactly the remaining width, so the two panels neither overlap nor leave
    // a gap.
    EXPECT_EQ(box("#book-side")[2], width - 240);
    const int footer_top = box("#footer")[1].get<int>();
    // The footer's top plus its height must equal the window height.
    EXPECT_EQ(footer_top + box("#footer")[3].get<int>(), height) << "the footer sits at the bottom";
    const json main = box("#main-content");
    // The main area must end exactly where the footer begins.
    EXPECT_EQ(main[1].get<int>() + main[3].get<int>(), footer_top) << "the main area takes the rest";
    // The badge's margin pushes it to the right edge, inside the footer's padding.
    const json badge = box("#version-badge");
    // At 760 wide the badge's right edge must be at 750.
    EXPECT_EQ(badge[0].get<int>() + badge[2].get<int>(), width - 10);
  }
}

// No ladder is filled here. Only the status text and the company line are made longer than the
// smallest window.
TEST_F(Layout, LongTextsAreCutOnOneLine) {
  resize(500, 300);
  // The status text is set directly in the page rather than through an event.
  harness().eval("document.getElementById('status-text').textContent ="
                 " 'Error: a long failure text that cannot fit beside the controls';");
  emit("company-info", {{"long_name", "A Company Name Long Enough To Run Past The Edge Of The Window"},
                        {"industry", "Industrials"},
                        {"category", "Metals & Mining"}});
  // Both texts must be nowrap with an ellipsis, and really overflow their box. They must also have
  // one client rect, which means a single box.
  for (const char* selector : {"#status-text", "#company-info"}) {
    EXPECT_EQ(js(std::string("const e = document.querySelector('") + selector +
                 "'); const s = getComputedStyle(e);"
                 "return [s.whiteSpace, s.textOverflow, e.scrollWidth > e.clientWidth,"
                 "  e.getClientRects().length];"),
              json({"nowrap", "ellipsis", true, 1}))
        << selector;
  }
  // A height of at most 20 pixels shows that the company line did not grow to a second line.
  EXPECT_LE(box("#company-info")[3].get<int>(), 20);
}

// Scrolls the ladder and the tape, then checks that the fixed parts around them did not move.
TEST_F(Layout, OnlyTheLadderAndTheTapeScroll) {
  fill_page();
  // Boxes taken before scrolling, to compare against afterwards.
  const json header = box("#book-fixed-table");
  const json tob = box("#tob-area");
  const json luld = box("#luld-bar");
  // Without overflow, setting scrollTop would be clamped to 0 and the checks below would prove
  // nothing.
  EXPECT_EQ(js("const c = document.getElementById('book-container'); return c.scrollHeight > c.clientHeight;"), true);
  js("document.getElementById('book-container').scrollTop = 200;");
  // Reading back 200 confirms that the scroll really moved.
  EXPECT_EQ(js("return document.getElementById('book-container').scrollTop;"), 200);
  // An unchanged header, top of book and LULD bar show that they sit outside the scrolling
  // container.
  EXPECT_EQ(box("#book-fixed-table"), header);
  EXPECT_EQ(box("#tob-area"), tob);
  EXPECT_EQ(box("#luld-bar"), luld);

  // The sixty trades give the tape enough rows to scroll by 300.
  js("document.getElementById('tas-scroll').scrollTop = 300;");
  EXPECT_EQ(js("return document.getElementById('tas-scroll').scrollTop;"), 300);
  // The sticky header row must stay at the scroller's top edge after scrolling.
  EXPECT_EQ(box("#tas-table th")[1], box("#tas-scroll")[1]) << "the tape's header row stays on top";
  // Hit-testing 5 pixels inside the header must return the TH, so rows scrolled under it do not
  // paint above it.
  EXPECT_EQ(js("const th = document.querySelector('#tas-table th').getBoundingClientRect();"
               "return document.elementFromPoint(th.left + 5, th.top + 5).tagName;"),
            "TH")
      << "drawn above the rows";
  // Both scrollers hide horizontal overflow and scroll vertically only when needed.
  EXPECT_EQ(js("return ['book-container', 'tas-scroll'].map(function (id) {"
               "  const s = getComputedStyle(document.getElementById(id)); return s.overflowX + ' ' + s.overflowY; });"),
            json({"hidden auto", "hidden auto"}));
}

// The quic-tunnel protocol makes the dialog show its tunnel fields, which makes it taller.
TEST_F(Layout, TheSettingsDialogCoversTheWindowWithACentredBox) {
  // The backend answers get_settings with empty fields except for the protocol.
  backend().answer("get_settings", {{"remote", ""}, {"api_key", ""}, {"protocol", "quic-tunnel"}, {"quic_url", ""},
                                    {"tunnel_quic_url", ""}, {"tunnel_ibkr_host", ""}});
  click("#settings-btn");
  settle();
  // Stops here if the tunnel fields are hidden, since the later measurements are of the taller
  // dialog.
  ASSERT_TRUE(shown("#tunnel-fields"));
  for (const auto& [width, height] : {std::pair{1200, 780}, {760, 450}}) {
    resize(width, height);
    // The overlay covers the whole window at each size.
    EXPECT_EQ(box("#settings-overlay"), json({0, 0, width, height}));
    const json dialog = box(".modal-dialog");
    // The dialog keeps its 420-pixel width at both sizes.
    EXPECT_EQ(dialog[2], 420);
    // Horizontal centring: at 760 wide the left edge must be at 170, so 170 * 2 + 420 = 760.
    EXPECT_EQ(dialog[0].get<int>() * 2 + 420, width);
    // One pixel of slack allows for rounding. For a 301-pixel dialog in 450, the top is 74.5,
    // which rounds to 75, and 75 * 2 + 301 = 451.
    EXPECT_NEAR(dialog[1].get<int>() * 2 + dialog[3].get<int>(), height, 1);
  }
  // Taller than the window: the box starts at the top and the layer scrolls to its buttons.
  resize(500, 300);
  // Even when the dialog does not fit, the overlay keeps exactly the window's size.
  EXPECT_EQ(box("#settings-overlay"), json({0, 0, 500, 300}));
  // At 300 high the dialog starts at the top instead of at a negative offset.
  EXPECT_EQ(box(".modal-dialog")[1], 0);
  // Scrolling the overlay to its bottom must bring the Save button into view.
  js("const o = document.getElementById('settings-overlay'); o.scrollTop = o.scrollHeight;");
  // Hit-testing the centre of Save must return Save itself, so it is visible and nothing covers
  // it.
  EXPECT_EQ(js("const r = document.getElementById('settings-save').getBoundingClientRect();"
               "return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).id;"),
            "settings-save");
}

// A book as a trader meets it: 7-digit sizes, venue names longer than their column, the widest
// figures the formats give, and the oversized texts a hostile relay can send.
void fill_wide_figures(double top_price) {
  // A 10 KiB venue name, used both in the book and once on the tape.
  const std::string huge_venue(10 * 1024, 'X');
  // Six venues: names longer than the venue column, an empty one and the huge one.
  const std::vector<std::string> venues = {"DRCTEDGE", "OVERNIGHT", "IBKRATS", "NSDQ", "", huge_venue};
  json bids = json::array(), asks = json::array();
  for (int i = 0; i < 12; ++i) {
    std::vector<std::pair<std::string, long long>> b, a;
    // Sizes stay at seven digits. The smallest is 9999999 - 222222 - 11 = 9777766.
    for (int j = 0; j < 1 + i % 3; ++j) b.push_back({venues[(i + j) % venues.size()], 9999999 - 111111 * j - i});
    // Asks start two venues later, and their sizes stay between 9999920 and 9999999.
    for (int j = 0; j < 1 + (i + 1) % 3; ++j) a.push_back({venues[(i + j + 2) % venues.size()], 9999999 - 7 * i - j});
    // Twelve levels a side with a one-cent spread. At 99989.99, asks go up to 99990.11.
    bids.push_back(level(top_price - i * 0.01, b));
    asks.push_back(level(top_price + 0.01 + i * 0.01, a));
  }
  // The ws protocol here, rather than quic, gives the status text a different label.
  harness().emit("connection-status", {{"connected", true}, {"symbol", "GOOGL"}, {"ibkr_rows", 10}, {"protocol", "ws"}});
  harness().emit("feed-status", {{"symbol", "GOOGL"}, {"live", true}});
  // 64 KiB company name.
  harness().emit("company-info", {{"long_name", std::string(64 * 1024, 'C')}, {"industry", "Communications"},
                                  {"category", "Internet"}});
  // 64 KiB depth notice.
  harness().emit("depth-status", std::string(64 * 1024, 'S'));
  // The band is set at ±5% of the price. For 411.17 that is about 431.73 and 390.61.
  harness().emit("luld-update", {{"symbol", "GOOGL"}, {"limit_up", top_price * 1.05}, {"limit_down", top_price * 0.95},
                                 {"indicator", nullptr}});
  // Forty trades at one time stamp. Prices cycle one cent down, flat and up, and sizes run from
  // 9999999 down to 9999960.
  for (int i = 0; i < 40; ++i) {
    // Trade 3 carries the huge venue, and the others cycle through the first four venues.
    harness().emit("trade-update", {{"time", "15:59:59"}, {"price", top_price + (i % 3 - 1) * 0.01},
                                    {"size", 9999999 - i}, {"exchange", i == 3 ? huge_venue : venues[i % 4]}});
  }
  // The widest statistics: a seven-digit update count, a ten-digit volume, and negative cumulative
  // figures with decimals.
  harness().emit("depth-update",
                 depth_update(bids, asks,
                              {{"spread", 0.01}, {"best_bid", top_price}, {"best_ask", top_price + 0.01},
                               {"update_count", 9999999}, {"pressure", 12.34}, {"pressure_z", -4.36},
                               {"cum100", -100.0}, {"cum20", -20.0}, {"cum5", -5.0}, {"upticks", 10}, {"downticks", 10},
                               {"total_volume", 1234567890.0}, {"vwap", top_price}}));
}

// Every fault found, as "what: where"; empty when every figure is whole and apart.
constexpr const char* layout_faults = R"JS(
  const faults = [];
  const name = (e) => (e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + e.className) +
                      ' "' + e.textContent.slice(0, 12) + '"';
  const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 &&
                           r.bottom <= o.bottom + 0.5;
  const textBox = (e) => { const r = document.createRange(); r.selectNodeContents(e); return r.getBoundingClientRect(); };
  // A text from the feed, and the venue heading over it, may be cut with an ellipsis inside its
  // own box; a figure never.
  const outside = (e) => e.matches('#book-body td:nth-child(2), #book-body td:nth-child(6),' +
                                   '#book-fixed-table th:nth-child(2), #book-fixed-table th:nth-child(6),' +
                                   '#tas-body td:last-child');
  // What a scroller hides is not drawn: a box counts only for its visible part.
  const clip = (e, r) => {
    const scroller = e.closest('#book-container, #tas-scroll');
    if (!scroller) return r;
    const v = scroller.getBoundingClientRect();
    const left = Math.max(r.left, v.left), right = Math.min(r.right, v.right);
    const top = Math.max(r.top, v.top), bottom = Math.min(r.bottom, v.bottom);
    return right > left && bottom > top ? { left: left, right: right, top: top, bottom: bottom } : null;
  };
  const cells = Array.from(document.querySelectorAll(
      '#book-fixed-table th, #book-body td, #tas-table th, #tas-body td,' +
      '#stats-bar .stat-label, #stats-bar .stat-value, #volume-bar .stat-label, #volume-bar .stat-value,' +
      '#tob-area span, #luld-bar span, #footer span'));
  const boxes = [];
  for (const e of cells) {
    if (e.textContent === '') continue;
    const s = getComputedStyle(e);
    if (e.scrollWidth > e.clientWidth) {
      if (!outside(e)) faults.push('clipped: ' + name(e));
      else if (s.overflowX !== 'hidden' || s.textOverflow !== 'ellipsis') faults.push('overflows: ' + name(e));
    }
    const box = clip(e, e.scrollWidth > e.clientWidth ? e.getBoundingClientRect() : textBox(e));
    if (box) boxes.push([e, box]);
  }
  // Figures of the statistics, the top of book and the footer show inside the book side and the window.
  const side = document.getElementById('book-side').getBoundingClientRect();
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (const e of document.querySelectorAll('#stats-bar .stat-value, #volume-bar .stat-value, #tob-area span, #luld-bar span')) {
    if (!inside(e.getBoundingClientRect(), side)) faults.push('outside the book side: ' + name(e));
  }
  for (const e of document.querySelectorAll('#footer span')) {
    if (!inside(e.getBoundingClientRect(), view)) faults.push('outside the window: ' + name(e));
  }
  boxes.sort((a, b) => a[1].top - b[1].top);
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length && boxes[j][1].top < boxes[i][1].bottom - 0.5; j++) {
      const a = boxes[i][1], b = boxes[j][1];
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && boxes[i][0] !== boxes[j][0])
        faults.push('overlap: ' + name(boxes[i][0]) + ' / ' + name(boxes[j][0]));
    }
  }
  // Every control of the toolbar lies inside the window, clear of the others, and takes the pointer.
  const controls = Array.from(document.querySelectorAll(
      '#toolbar > input, #toolbar > button, #toolbar label input, #toolbar label, #status-dot, #luld-dot, #status-text'));
  for (const e of controls) {
    const r = e.getBoundingClientRect();
    if (!inside(r, view)) { faults.push('off the window: ' + name(e)); continue; }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(e.contains(hit) || hit.contains(e))) faults.push('covered: ' + name(e));
  }
  const top = Array.from(document.querySelectorAll('#toolbar > :not(.spacer)')).map((e) => [e, e.getBoundingClientRect()]);
  for (let i = 0; i < top.length; i++)
    for (let j = i + 1; j < top.length; j++) {
      const a = top[i][1], b = top[j][1];
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
        faults.push('overlap: ' + name(top[i][0]) + ' / ' + name(top[j][0]));
    }
  return faults;
)JS";

// Runs every book at every size. The fault script must find nothing, and each view is kept as a
// screenshot.
TEST_F(Layout, EveryFigureIsWholeAndApartAtEverySize) {
  // Each book pairs a label for the trace with its best bid.
  struct Book {
    const char* name;
    double top_price;
  } books[] = {{"a $411 stock", 411.17}, {"five-digit prices", 99989.99}};
  // Reloading between books means no text or rows left by the previous book are measured.
  for (const auto& book : books) {
    reload();
    fill_wide_figures(book.top_price);
    // Every book is checked at all three window sizes.
    for (const auto& [width, height] : {std::pair{500, 300}, {760, 450}, {1200, 780}}) {
      // The trace names the book and the window size, so a failure says which view it came from.
      SCOPED_TRACE(std::string(book.name) + " at " + std::to_string(width) + "x" + std::to_string(height));
      resize(width, height);
      // The fault script reports each listed text or figure that overflows its box, unless it sits
      // in the venue columns or the last tape column and is cut with hidden overflow and an
      // ellipsis. It also reports statistics, top of book, band and footer outside their area, and
      // visible text boxes that overlap. Toolbar controls that leave the window, are covered or
      // overlap each other count too.
      EXPECT_EQ(js(layout_faults), json::array());
      // The oversized texts stay on one line inside the window.
      for (const char* bar : {"#company-info", "#toolbar"})
        EXPECT_EQ(box(bar)[2], width) << bar;
      // Even with the 64 KiB name, the company line stays at most 20 pixels high.
      EXPECT_LE(box("#company-info")[3].get<int>(), 20);
      // The notices and the long company line must not squeeze the ladder to zero height.
      EXPECT_GT(box("#book-container")[3].get<int>(), 0) << "the ladder keeps room";
      // The name uses the price truncated to an integer, e.g. page/figures-411-500x300.png.
      const auto png = Harness::artifact_path("page/figures-" + std::to_string(static_cast<int>(book.top_price)) + "-" +
                                              std::to_string(width) + "x" + std::to_string(height) + ".png");
      // The screenshot is taken after the checks, so it shows the view that was measured.
      harness().snapshot_png(png);
    }
  }
}

// Keeps pictures of the filled ladder and of the settings dialog, with only light checks on them.
TEST_F(Layout, Screenshots) {
  fill_page();
  // Screenshots are taken at the middle and the smallest window sizes.
  for (const auto& [width, height] : {std::pair{760, 450}, {500, 300}}) {
    resize(width, height);
    // For example, page/ladder-760x450.png.
    const auto path = Harness::artifact_path("page/ladder-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    harness().snapshot_png(path);
    // Requiring more than 5000 bytes fails a file that is too small to hold the drawn ladder.
    EXPECT_GT(std::filesystem::file_size(path), 5000u);
  }
  // The dialog is opened at the middle size first.
  resize(760, 450);
  // A filled remote and API key, so the dialog is drawn with values in its fields.
  backend().answer("get_settings", {{"remote", "wss://relay.quillmere.example/l2"}, {"api_key", "k"},
                                    {"protocol", "quic-tunnel"}, {"quic_url", ""}, {"tunnel_quic_url", ""},
                                    {"tunnel_ibkr_host", ""}});
  // Opening the dialog asks the backend for the settings.
  click("#settings-btn");
  settle();
  // The dialog over the filled page, at 760x450.
  harness().snapshot_png(Harness::artifact_path("page/settings-760x450.png"));
  resize(500, 300);
  // At 500x300 the dialog is taller than the window and starts at the top.
  harness().snapshot_png(Harness::artifact_path("page/settings-500x300.png"));
  // After everything above, the harness's list of violations must be empty.
  EXPECT_TRUE(harness().violations().empty());
}

}  // namespace
}  // namespace page_test
