// The document as loaded, and how start-up fills it from the backend's state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace page_test {
namespace {

using testing::ElementsAre;

using Document = PageTest;

// One row of the markup table: a CSS selector, what to read from the matched element, and the
// expected text.
struct Expect {
  const char* selector;
  const char* property;  // a DOM property; "@name" an attribute
  const char* value;
};

// Runs a single script per row. It returns '<missing>' when nothing matches. A property that
// starts with '@' is read with getAttribute, after slice(1) drops the '@'; any other property is
// read from the element. The result goes through String, so checked true compares as "true" and an
// absent attribute as "null".
std::string read(const Expect& e) {
  return harness().eval_text("const e = document.querySelector(" + json(e.selector).dump() + ");" +
                             "if (!e) return '<missing>';" + "const p = " + json(e.property).dump() + ";" +
                             "return String(p[0] === '@' ? e.getAttribute(p.slice(1)) : e[p]);");
}

// Each failing row reports its selector and property. ".depth-label" reads "Depth10" because
// textContent joins the label's own text with the nested depth value and adds no space. The
// checkbox rows fix the initial state: stats on, AOT and LULD off.
TEST_F(Document, ElementsCarryTheirIdsTextsPlaceholdersAndTooltips) {
  const Expect table[] = {
      {"html", "lang", "en"},
      {"meta[charset]", "@charset", "UTF-8"},
      {"meta[name=viewport]", "@content", "width=device-width, initial-scale=1.0"},
      {"link[rel=stylesheet]", "@href", "styles.css"},
      {"#symbol-input", "value", ""},
      {"#symbol-input", "placeholder", "ABAT"},
      {"#symbol-input", "spellcheck", "false"},
      {"#symbol-input", "autocomplete", "off"},
      {"#connect-btn", "textContent", "Connect"},
      {"#status-dot", "className", "disconnected"},
      {"#status-dot", "textContent", ""},
      {"#status-text", "textContent", "Disconnected"},
      {"#depth-slider", "type", "range"},
      {"#depth-slider", "min", "10"},
      {"#depth-slider", "max", "50"},
      {"#depth-slider", "value", "10"},
      {"#depth-value", "textContent", "10"},
      {".depth-label", "textContent", "Depth10"},
      {"#stats-checkbox", "checked", "true"},
      {"#aot-checkbox", "checked", "false"},
      {"#luld-checkbox", "checked", "false"},
      {"#luld-dot", "className", "luld-dot disconnected"},
      {"#settings-btn", "textContent", "\u2699"},
      {"#settings-btn", "title", "Connection Settings (Ctrl+,)"},
      {"#settings-overlay", "className", "modal-overlay hidden"},
      {"#settings-overlay .modal-header", "textContent", "Connection Settings"},
      {"#settings-save", "textContent", "Save"},
      {"#settings-cancel", "textContent", "Cancel"},
      {"#settings-remote", "className", "modal-input"},
      {"#settings-remote", "spellcheck", "false"},
      {"#settings-remote", "autocomplete", "off"},
      {"#settings-remote", "placeholder", ""},
      {"#settings-apikey", "type", "password"},
      {"#settings-apikey", "autocomplete", "off"},
      {".modal-input-wrap #settings-apikey", "id", "settings-apikey"},
      {".modal-input-wrap #apikey-toggle", "className", "apikey-toggle"},
      {"#apikey-toggle", "type", "button"},
      {"#apikey-toggle", "textContent", "\U0001F441"},
      {"#apikey-toggle", "title", "Show/hide key"},
      {"#settings-quic-url", "placeholder", "quic://relay.quillmere.example:4433"},
      {"#settings-quic-url", "spellcheck", "false"},
      {"#settings-tunnel-quic-url", "placeholder", "quic://relay.quillmere.example:4433"},
      {"#settings-tunnel-quic-url", "autocomplete", "off"},
      {"#settings-tunnel-host", "placeholder", "127.0.0.1:4001"},
      {"#settings-tunnel-host", "spellcheck", "false"},
      {"#depth-status-bar", "className", "hidden"},
      {"#depth-status-bar", "textContent", ""},
      {"#company-info", "textContent", ""},
      {"#tob-bid", "className", "bid-price tob-price"},
      {"#tob-bid", "textContent", "--"},
      {"#tob-spread", "className", "tob-spread"},
      {"#tob-spread", "textContent", "--"},
      {"#tob-ask", "className", "ask-price tob-price"},
      {"#tob-ask", "textContent", "--"},
      {"#luld-up", "textContent", "--"},
      {"#luld-down", "textContent", "--"},
      {"#book-body", "textContent", ""},
      {"#tas-header", "textContent", "Time & Sales"},
      {"#tas-body", "textContent", ""},
      {"#spread-display", "textContent", "Spread: --"},
      {"#update-count", "textContent", "Updates: 0"},
      {"#version-badge", "@style", "margin-left: auto; opacity: 0.4; font-size: 10px"},
  };
  // Compares text, since read returns std::string and the table holds C strings.
  for (const auto& e : table) EXPECT_EQ(read(e), e.value) << e.selector << " " << e.property;
  EXPECT_EQ(js("return document.title;"), "Ladderline");
}

// Lists a node's direct children as '#id' when they have an id, otherwise as 'tag.class'. Elements
// with no children get a space and their text added. So "#status-dot " is an empty leaf, while
// "label.depth-label" shows no text because it has children.
json children(const std::string& selector) {
  return harness().eval("return Array.from(document.querySelector(" + json(selector).dump() +
                        ").children).map(function (c) {"
                        "  return (c.id ? '#' + c.id : c.tagName.toLowerCase() + '.' + c.className) +"
                        "    (c.children.length ? '' : ' ' + c.textContent); });");
}

TEST_F(Document, BarsAndTablesHoldTheirPartsInOrder) {
  // Children without an id are shown by tagName, which HTML documents give in upper case, hence
  // "SCRIPT".
  EXPECT_EQ(js("return Array.from(document.body.children).map(function (c) { return c.id || c.tagName; });"),
            json({"toolbar", "settings-overlay", "depth-status-bar", "company-info", "main-content", "footer", "SCRIPT",
                  "SCRIPT"}));
  // The first script names main.js in its src attribute. The second has no src, so its src
  // property reads as the empty string.
  EXPECT_EQ(js("return [document.scripts[0].getAttribute('src'), document.scripts[1].src];"), json({"main.js", ""}))
      << "main.js, then the inline version script";
  EXPECT_EQ(js("return document.scripts.length;"), 2);
  // Three "label.aot-label" entries follow the depth label. The next check tells them apart by
  // their checkboxes.
  EXPECT_EQ(children("#toolbar"),
            json({"#symbol-input ", "#connect-btn Connect", "#status-dot ", "#status-text Disconnected",
                  "span.spacer ", "label.depth-label", "label.aot-label", "label.aot-label", "label.aot-label",
                  "#luld-dot ", "#settings-btn \u2699"}));
  // The first element child of each label is its checkbox, and the label's text follows it: Stats,
  // AOT, LULD.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.aot-label')).map(function (l) {"
               "  return l.firstElementChild.id + ' ' + l.textContent; });"),
            json({"stats-checkbox Stats", "aot-checkbox AOT", "luld-checkbox LULD"}));
  EXPECT_EQ(children(".modal-body"),
            json({"label.modal-label L2 WebSocket URL", "#settings-remote ", "label.modal-label API Key",
                  "div.modal-input-wrap", "label.modal-label Protocol", "#settings-protocol",
                  "label.modal-label QUIC URL", "#settings-quic-url ", "#tunnel-fields"}));
  EXPECT_EQ(children("#tunnel-fields"), json({"label.modal-label Tunnel QUIC URL", "#settings-tunnel-quic-url ",
                                              "label.modal-label Tunnel IBKR Host", "#settings-tunnel-host "}));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#settings-protocol option')).map(function (o) {"
               "  return o.value + '=' + o.textContent; });"),
            json({"ws=WebSocket", "quic=QUIC", "quic-tunnel=QUIC Tunnel"}));
  EXPECT_FALSE(shown("#tunnel-fields"));

  EXPECT_EQ(children("#main-content"), json({"#book-side", "#tas-panel"}));
  EXPECT_EQ(children("#book-side"), json({"#stats-bar", "#volume-bar", "#book-fixed", "#book-container"}));
  // Takes the direct children of both bars. A stat-group becomes its children joined by spaces as
  // id-or-class:text; any other child becomes class:text. The Cum100/20/5 group alone holds five
  // children, with two inline separators.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#stats-bar > *, #volume-bar > *')).map(function (g) {"
               "  return g.className === 'stat-group' ? Array.from(g.children).map(function (c) {"
               "    return (c.id || c.className) + ':' + c.textContent; }).join(' ') : g.className + ':' + g.textContent; });"),
            json({"stat-label:Pressure stat-pressure:--", "stat-sep:|", "stat-label:Z stat-zscore:--", "stat-sep:|",
                  "stat-label:Cum100/20/5 stat-cum100:-- stat-sep-inline:/ stat-cum20:-- stat-sep-inline:/ stat-cum5:--",
                  "stat-sep:|", "stat-label:Ticks stat-ticks:--", "stat-label:Vol stat-vol:--", "stat-sep:|",
                  "stat-label:VWAP stat-vwap:--"}));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.stat-value')).every(function (v) {"
               "  return v.className === 'stat-value'; });"),
            json(true));
  EXPECT_EQ(children("#book-fixed"), json({"#book-fixed-table", "#tob-area", "#luld-bar"}));
  EXPECT_EQ(children("#luld-bar"), json({"span.luld-label LU", "#luld-up --", "span.luld-sep |",
                                         "span.luld-label LD", "#luld-down --"}));
  EXPECT_FALSE(shown("#luld-bar"));

  // SEL is a placeholder replaced below with the JSON-quoted selector. replace(find, 3, ...) swaps
  // exactly those three letters.
  const std::string columns = "return Array.from(document.querySelectorAll(SEL)).map(function (c) { return c.className; });";
  const json ladder_columns = {"cg-size", "cg-exch", "cg-price", "cg-sep", "cg-price", "cg-exch", "cg-size"};
  // The fixed header table and the scrolling book table have the same seven columns: size,
  // exchange and price on the bid side, a separator, then the same three mirrored on the ask side.
  for (const char* table : {"#book-fixed-table col", "#book-table col"}) {
    std::string body = columns;
    body.replace(body.find("SEL"), 3, json(table).dump());
    EXPECT_EQ(js(body), ladder_columns) << table;
  }
  // The header cells carry a side class: bid-side on the left, ask-side on the right, and an empty
  // sep-col between them.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#book-fixed-table th')).map(function (c) {"
               "  return c.className + ':' + c.textContent; });"),
            json({"bid-side:Size", "bid-side:Exch", "bid-side:Bid", "sep-col:", "ask-side:Ask", "ask-side:Exch",
                  "ask-side:Size"}));
  // Rows of the book go into the tbody of #book-table, which carries the id book-body.
  EXPECT_EQ(js("return document.querySelector('#book-table tbody').id;"), "book-body");
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#tas-table col')).map(function (c) { return c.className; });"),
            json({"tas-time", "tas-price", "tas-size", "tas-exch"}));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#tas-table th')).map(function (c) { return c.textContent; });"),
            json({"Time", "Price", "Size", "Exch"}));
  EXPECT_EQ(children("#footer"), json({"#spread-display Spread: --", "#update-count Updates: 0",
                                       "#version-badge v0.9.153 (0123abcd)"}));
}

TEST_F(Document, KeepsNothingInBrowserStorage) {
  // Sums the lengths of both storages and the cookie string, so any one of them being non-empty
  // fails the check.
  EXPECT_EQ(js("return localStorage.length + sessionStorage.length + document.cookie.length;"), 0);
  // Also requires that loading leaves no violations and no console output in the harness.
  EXPECT_TRUE(harness().violations().empty());
  EXPECT_TRUE(harness().console().empty());
}

// The expected outcome of one start-up: the symbol field, the slider value and the depth text, the
// status text and dot class, the connect button's text and class, the company line, whether the
// stats bars show, whether AOT is checked, and whether the symbol input has focus.
struct StartCase {
  const char* name;
  json state;  // replaces keys of the default state
  const char* symbol_field;
  const char* slider;
  const char* depth_text;
  const char* status;
  const char* dot;
  const char* button;
  const char* button_class;
  const char* company;
  bool stats;
  bool aot;
  bool symbol_focused;
};

using StartUp = PageTest;

TEST_F(StartUp, AppliesTheBackendState) {
  // The depth cases show the slider clamped while the text keeps the state's value: 500 gives
  // slider 50 and text "500", and 5 gives slider 10 and text "5". Connected but not live reads
  // "Connecting…" with a disconnected dot, yet the button already says Disconnect. The symbol
  // input has focus only when disconnected.
  const StartCase cases[] = {
      {"fresh start", json::object(), "", "10", "10", "Disconnected", "disconnected", "Connect", "", "", true, false,
       true},
      {"connected with everything set",
       {{"symbol", "BRK.B"},
        {"connected", true},
        {"live", true},
        {"depth", 25},
        {"company_info", {{"long_name", "Berkshire Hathaway Inc"}, {"industry", "Financial"}, {"category", "Insurance"}}},
        {"stats_visible", false},
        {"always_on_top", true}},
       "BRK.B", "25", "25", "BRK.B", "connected", "Disconnect", "connected",
       "Berkshire Hathaway Inc | Financial / Insurance", false, true, false},
      {"connected, empty symbol, depth above the slider",
       {{"symbol", ""}, {"connected", true}, {"live", true}, {"depth", 500}}, "", "50", "500", "Connected", "connected", "Disconnect",
       "connected", "", true, false, false},
      {"connected, no symbol, depth below the slider",
       {{"connected", true}, {"live", true}, {"depth", 5}}, "", "10", "5", "Connected", "connected", "Disconnect",
       "connected", "", true, false, false},
      {"connected, its feed not live",
       {{"symbol", "AAPL"}, {"connected", true}, {"live", false}}, "AAPL", "10", "10", "Connecting\u2026",
       "disconnected", "Disconnect", "connected", "", true, false, false},
      {"disconnected after a symbol",
       {{"symbol", "AAPL"}, {"company_info", {{"long_name", "Apple Inc"}, {"industry", ""}, {"category", ""}}}},
       "AAPL", "10", "10", "Disconnected", "disconnected", "Connect", "", "Apple Inc", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json state = default_state();
    // Each case's keys overwrite default_state(), so a case names only what differs from the
    // default.
    for (const auto& [k, v] : c.state.items()) state[k] = v;
    backend().answer("get_state", state);
    // Answering get_state and then reloading runs start-up again with that state.
    reload();
    EXPECT_EQ(js("return document.getElementById('symbol-input').value;"), c.symbol_field);
    EXPECT_EQ(js("return document.getElementById('depth-slider').value;"), c.slider);
    EXPECT_EQ(text("#depth-value"), c.depth_text);
    EXPECT_EQ(text("#status-text"), c.status);
    EXPECT_EQ(cls("#status-dot"), c.dot);
    EXPECT_EQ(text("#connect-btn"), c.button);
    EXPECT_EQ(cls("#connect-btn"), c.button_class);
    EXPECT_EQ(text("#company-info"), c.company);
    EXPECT_EQ(shown("#stats-bar"), c.stats);
    EXPECT_EQ(shown("#volume-bar"), c.stats);
    EXPECT_EQ(js("return document.getElementById('stats-checkbox').checked;"), c.stats);
    EXPECT_EQ(js("return document.getElementById('aot-checkbox').checked;"), c.aot);
    EXPECT_EQ(js("return document.activeElement === document.getElementById('symbol-input');"), c.symbol_focused);
    EXPECT_EQ(js("return document.getElementById('luld-checkbox').checked;"), false);
    // Setting the slider from the state is no depth change.
    EXPECT_EQ(js("return depthDebounceTimer;"), nullptr);
  }
  // None of the six reloads sent set_depth, even when the slider moved to 25 or 50.
  EXPECT_EQ(backend().count("set_depth"), 0u);
  // One get_state per reload plus one at the fixture's first load: 6 + 1 = 7.
  EXPECT_EQ(backend().count("get_state"), std::size(cases) + 1);
}

// A failed get_state leaves the markup defaults in place: Disconnected, depth 10, stats shown,
// focus on the symbol input. It adds one error line with the prefix "init failed: ".
TEST_F(StartUp, AFailedStateReadLeavesThePageAsLoaded) {
  backend().fail("get_state", "state unavailable");
  reload();
  EXPECT_EQ(text("#status-text"), "Disconnected");
  EXPECT_EQ(text("#depth-value"), "10");
  EXPECT_TRUE(shown("#stats-bar"));
  EXPECT_EQ(js("return document.activeElement.id;"), "symbol-input");
  const auto lines = harness().console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].text, "init failed: state unavailable");
}

TEST_F(StartUp, ShowsTheVersionFromItsInlineScript) {
  EXPECT_EQ(text("#version-badge"), "v0.9.153 (0123abcd)");
  // At start-up the page calls get_state and then get_version, in that order, and nothing else.
  EXPECT_THAT(backend().names(), ElementsAre("get_state", "get_version"));
  EXPECT_TRUE(harness().violations().empty());
}

struct CompanyCase {
  json info;
  const char* shown;
};

// The name stands alone only when both industry and category are empty. Otherwise " | industry /
// category" is appended even when one part is empty, as in "Apple Inc |  / Computers" with two
// spaces. Markup in the values is shown as literal text.
TEST_F(StartUp, CompanyLineJoinsNameIndustryAndCategory) {
  const CompanyCase cases[] = {
      {{{"long_name", "Apple Inc"}, {"industry", "Technology"}, {"category", "Computers"}},
       "Apple Inc | Technology / Computers"},
      {{{"long_name", "Apple Inc"}, {"industry", ""}, {"category", ""}}, "Apple Inc"},
      {{{"long_name", "Apple Inc"}, {"industry", "Technology"}, {"category", ""}}, "Apple Inc | Technology / "},
      {{{"long_name", "Apple Inc"}, {"industry", ""}, {"category", "Computers"}}, "Apple Inc |  / Computers"},
      {{{"long_name", "<img src=x onerror=alert(1)>&amp;"}, {"industry", "<b>Tech</b>"}, {"category", ""}},
       "<img src=x onerror=alert(1)>&amp; | <b>Tech</b> / "},
  };
  for (const auto& c : cases) {
    emit("company-info", c.info);
    EXPECT_EQ(text("#company-info"), c.shown) << c.info.dump();
  }
  // No child elements means the text was set as text. The empty dialog list shows that no handler
  // in the values ran.
  EXPECT_EQ(js("return document.getElementById('company-info').children.length;"), 0) << "no markup was parsed";
  EXPECT_TRUE(new_dialogs().empty());
}

}  // namespace
}  // namespace page_test
