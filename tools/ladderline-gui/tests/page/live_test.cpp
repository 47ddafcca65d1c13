// What the window says is so: live only while the feed is subscribed, the book of the symbol
// shown, nothing of the page behind the open dialog, and feed notices read in full.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace page_test {
namespace {

json status(bool connected, const char* symbol, json protocol) {
  return {{"connected", connected}, {"symbol", symbol}, {"ibkr_rows", 10}, {"protocol", protocol}};
}
json feed(const char* symbol, bool live) { return {{"symbol", symbol}, {"live", live}}; }

// A $411 stock with 7-digit sizes, its tape, figures, band and company line.
void fill_symbol(PageTest& t, const char* symbol) {
  harness().emit("company-info", {{"long_name", std::string(symbol) + " Holdings"}, {"industry", "Tech"}, {"category", "Software"}});
  harness().emit("luld-update", {{"symbol", symbol}, {"limit_up", 431.73}, {"limit_down", 390.61}, {"indicator", nullptr}});
  harness().emit("trade-update", {{"time", "09:31:07"}, {"price", 411.17}, {"size", 1250000}, {"exchange", "NSDQ"}});
  harness().emit("depth-update",
                 depth_update(json::array({level(411.17, {{"NSDQ", 1250000}, {"ARCA", 300000}})}),
                              json::array({level(411.18, {{"BATS", 2400000}})}),
                              {{"spread", 0.01}, {"best_bid", 411.17}, {"best_ask", 411.18}, {"update_count", 9876},
                               {"pressure", 1.21}, {"pressure_z", -1.5}, {"cum100", 12.3}, {"cum20", 0.5},
                               {"cum5", -0.7}, {"upticks", 8}, {"downticks", 4}, {"total_volume", 1520000.0},
                               {"vwap", 411.02}}));
  (void)t;
}

// Every part of the page drawn from one symbol's data, as text.
const char* const book_snapshot =
    "return ['book-body', 'tob-area', 'stats-bar', 'volume-bar', 'tas-body', 'company-info', 'spread-display',"
    "  'update-count', 'luld-up', 'luld-down'].map(function (id) { return document.getElementById(id).textContent; })"
    "  .concat([getComputedStyle(document.getElementById('luld-bar')).display]);";

struct Shown {
  const char* dot;
  const char* text;
  const char* button;
  bool stale;
};

using Live = PageTest;

TEST_F(Live, OnlyASubscribedFeedShowsLive) {
  struct Step {
    const char* what;
    const char* event;
    json payload;
    Shown shown;
  };
  const Step steps[] = {
      {"a connect begins", "feed-status", feed("ABAT", false), {"disconnected", "Connecting\u2026", "Disconnect", true}},
      {"the connection runs", "connection-status", status(true, "ABAT", "ws"),
       {"disconnected", "Connecting\u2026", "Disconnect", true}},
      {"the feed subscribes", "feed-status", feed("ABAT", true), {"connected", "WebSocket", "Disconnect", false}},
      {"the relay drops it", "feed-status", feed("ABAT", false),
       {"disconnected", "Reconnecting\u2026", "Disconnect", true}},
      {"it is back", "feed-status", feed("ABAT", true), {"connected", "WebSocket", "Disconnect", false}},
      {"the feed's depth stream ends", "connection-status", status(false, "ABAT", nullptr),
       {"disconnected", "Disconnected", "Connect", false}},
      {"a tunnel connect begins", "feed-status", feed("ABAT", false),
       {"disconnected", "Connecting\u2026", "Disconnect", true}},
      {"it fails", "connection-status", status(false, "ABAT", nullptr), {"disconnected", "Disconnected", "Connect", false}},
      {"a brokerage connection", "connection-status", status(true, "ABAT", "quic-tunnel"),
       {"disconnected", "Connecting\u2026", "Disconnect", true}},
      {"its feed is live from the start", "feed-status", feed("ABAT", true), {"connected", "Tunnel", "Disconnect", false}},
  };
  fill_symbol(*this, "ABAT");
  emit("connection-status", status(false, "ABAT", nullptr));
  const json book = js(book_snapshot);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    js("document.getElementById('connect-btn').disabled = true;");
    emit(s.event, s.payload);
    EXPECT_EQ(cls("#status-dot"), s.shown.dot);
    EXPECT_EQ(text("#status-text"), s.shown.text);
    EXPECT_EQ(text("#connect-btn"), s.shown.button);
    EXPECT_EQ(js("return document.getElementById('connect-btn').disabled;"), false);
    EXPECT_EQ(js("return document.getElementById('main-content').classList.contains('stale');"), s.shown.stale);
    EXPECT_EQ(js("return getComputedStyle(document.getElementById('main-content')).opacity;"),
              s.shown.stale ? "0.45" : "1");
    EXPECT_EQ(js(book_snapshot), book) << "the same symbol's book and tape are kept";
  }
}

TEST_F(Live, DisconnectActsWhileAConnectIsUnderWay) {
  backend().hold("connect");
  harness().eval("document.getElementById('symbol-input').value = 'tsla';");
  click("#connect-btn");
  emit("feed-status", feed("TSLA", false));
  EXPECT_EQ(text("#status-text"), "Connecting\u2026");
  EXPECT_EQ(text("#connect-btn"), "Disconnect");
  click("#connect-btn");
  EXPECT_EQ(backend().count("disconnect"), 1u);
  EXPECT_EQ(backend().count("connect"), 1u);
  // The connect the Disconnect ended answers without an error; the backend says the rest.
  backend().release("connect", nullptr);
  emit("connection-status", status(false, "TSLA", nullptr));
  settle();
  EXPECT_EQ(text("#status-text"), "Disconnected");
  EXPECT_EQ(text("#connect-btn"), "Connect");
}

TEST_F(Live, AnotherSymbolEmptiesTheBookAtOnceTheSameSymbolKeepsIt) {
  const json empty = js(book_snapshot);
  emit("connection-status", status(true, "AAPL", "ws"));
  emit("feed-status", feed("AAPL", true));
  fill_symbol(*this, "AAPL");
  const json aapl = js(book_snapshot);

  // A reconnect of the same symbol, as a Save or a LULD switch makes it.
  emit("feed-status", feed("AAPL", false));
  emit("connection-status", status(true, "AAPL", "ws"));
  EXPECT_EQ(js(book_snapshot), aapl);

  // Another symbol, which the feed may never send: empty until its own data arrive.
  emit("feed-status", feed("ZZZZ", false));
  EXPECT_EQ(js(book_snapshot), empty);
  emit("connection-status", status(true, "ZZZZ", "ws"));
  emit("feed-status", feed("ZZZZ", true));
  EXPECT_EQ(js(book_snapshot), empty);
  fill_symbol(*this, "ZZZZ");
  EXPECT_NE(js(book_snapshot), empty);

  // A disconnect keeps the book; a connection-status for another symbol empties it too.
  emit("connection-status", status(false, "ZZZZ", nullptr));
  EXPECT_NE(js(book_snapshot), empty);
  emit("connection-status", status(true, "MSFT", "quic"));
  EXPECT_EQ(js(book_snapshot), empty);
}

TEST_F(Live, TheOpenDialogTakesEveryKeyAndNothingBehindItDraws) {
  json state = default_state();
  state["depth"] = 20;
  backend().answer("get_state", state);
  reload();
  fill_symbol(*this, "ABAT");
  click("#settings-btn");
  settle();
  ASSERT_TRUE(shown("#settings-overlay"));
  // The page behind takes neither the focus nor the pointer.
  EXPECT_EQ(js("return ['toolbar', 'depth-status-bar', 'company-info', 'main-content', 'footer'].every("
               "  function (id) { return document.getElementById(id).inert; });"),
            true);
  focus("#settings-protocol");
  for (unsigned k : {GDK_KEY_plus, GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_minus}) key(k);
  focus("#symbol-input");
  EXPECT_EQ(js("return document.activeElement === document.getElementById('symbol-input');"), false);
  // From the protocol past the QUIC URL and Save to Cancel, the dialog's last control.
  for (int i = 0; i < 3; ++i) key(GDK_KEY_Tab);
  EXPECT_EQ(js("return document.activeElement.id;"), "settings-cancel") << "Tab stays out of the page behind";
  key(GDK_KEY_plus);
  EXPECT_EQ(text("#depth-value"), "20");
  EXPECT_EQ(js("return depthDebounceTimer;"), nullptr);
  EXPECT_EQ(backend().count("connect"), 0u);
  EXPECT_EQ(backend().count("save_settings"), 0u);
  // The scrollers behind draw no bar over the dialog; what they show stays where it was.
  EXPECT_EQ(js("return ['book-container', 'tas-scroll'].map(function (id) {"
               "  return getComputedStyle(document.getElementById(id)).overflowY; });"),
            json({"hidden", "hidden"}));
  // Where the ladder's scrollbar would be, the point belongs to the dialog's layer.
  EXPECT_EQ(js("const r = document.getElementById('book-container').getBoundingClientRect();"
               "const e = document.elementFromPoint(r.right - 3, r.top + r.height / 2);"
               "return document.getElementById('settings-overlay').contains(e);"),
            true);

  key(GDK_KEY_Escape);
  ASSERT_FALSE(shown("#settings-overlay"));
  EXPECT_EQ(js("return document.getElementById('main-content').inert;"), false);
  EXPECT_EQ(js("return ['book-container', 'tas-scroll'].map(function (id) {"
               "  return getComputedStyle(document.getElementById(id)).overflowY; });"),
            json({"auto", "auto"}));
  focus("#depth-slider");
  key(GDK_KEY_plus);
  EXPECT_EQ(text("#depth-value"), "21");
}

TEST_F(Live, ALongFeedNoticeWrapsAndCanBeReadInFull) {
  for (const auto& [width, height] : {std::pair{500, 300}, {760, 450}}) {
    SCOPED_TRACE(width);
    resize(width, height);
    emit("depth-status", "Depth feed degraded: the primary venue stopped sending book updates at 09:31:07; "
                         "the consolidated book is rebuilt from the remaining venues until it resumes");
    EXPECT_EQ(js("const e = document.getElementById('depth-status-bar'); const s = getComputedStyle(e);"
                 "return [s.whiteSpace, s.textOverflow, e.scrollWidth <= e.clientWidth, e.getClientRects().length,"
                 "  e.getBoundingClientRect().height > 30];"),
              json({"normal", "clip", true, 1, true}))
        << "more than one line";
    if (height >= 450) {
      EXPECT_LE(js("const e = document.getElementById('depth-status-bar'); return e.scrollHeight - e.clientHeight;"),
                0)
          << "a few lines are all shown";
    }
    // However long, a notice leaves the book its room and can be scrolled through.
    emit("depth-status", std::string(64 * 1024, 'S'));
    EXPECT_EQ(js("const e = document.getElementById('depth-status-bar');"
                 "return [e.getBoundingClientRect().height <= 67, e.scrollHeight > e.clientHeight,"
                 "  getComputedStyle(e).overflowY, e.scrollWidth <= e.clientWidth];"),
              json({true, true, "auto", true}));
    EXPECT_GT(js("return document.getElementById('book-container').getBoundingClientRect().height;").get<double>(), 0);
  }
}

}  // namespace
}  // namespace page_test
