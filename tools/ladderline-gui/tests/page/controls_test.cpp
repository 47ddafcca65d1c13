// The user's controls: connect and disconnect, the depth slider and keys with their delayed
// "set_depth", the keyboard shortcuts and the three switches.
#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace page_test {
namespace {

using testing::ElementsAre;
using namespace std::chrono_literals;

// Builds a connection-status payload for ABAT with ten rows. The default protocol "ws" is one the
// page names WebSocket, and the Connect tests pass "quic" to see "QUIC".
json status(bool connected, json protocol = "ws") {
  return {{"connected", connected}, {"symbol", "ABAT"}, {"ibkr_rows", 10}, {"protocol", protocol}};
}

// Compares the property with JSON true, so any other result of the eval, false included, reads as
// enabled.
bool button_disabled() { return harness().eval("return document.getElementById('connect-btn').disabled;") == json(true); }

using Connect = PageTest;

// Enter in the symbol field connects with the trimmed, upper-cased text: "  brk.b " becomes
// "BRK.B", sent with the page's starting depth of 10. The tape and the eight statistics are
// cleared at once, while the ladder drawn before is kept.
TEST_F(Connect, EnterSendsTheCleanedSymbolAndWaitsForTheStatusEvent) {
  emit("depth-update", depth_update({level(10.0, {{"NSDQ", 100}})}, json::array(), {{"pressure", 1.2}}));
  emit("trade-update", {{"time", "09:30:00"}, {"price", 12.0}, {"size", 1}, {"exchange", "X"}});
  // Holding the call leaves its promise pending, so the state between the request and its answer
  // can be checked.
  backend().hold("connect");
  focus("#symbol-input");
  type("  brk.b ");
  key(GDK_KEY_Return);

  ASSERT_EQ(backend().count("connect"), 1u);
  EXPECT_EQ(backend().args_of("connect")[0], json({{"symbol", "BRK.B"}, {"depth", 10}}));
  EXPECT_EQ(js("return document.getElementById('symbol-input').value;"), "BRK.B");
  EXPECT_EQ(text("#status-text"), "Connecting\u2026");
  EXPECT_TRUE(button_disabled());
  EXPECT_EQ(js("return document.getElementById('tas-body').rows.length;"), 0);
  // Each of the eight statistic values drops any bull or bear class and shows "--".
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('.stat-value')).map(function (v) {"
               "  return v.className + ' ' + v.textContent; });"),
            json(std::vector<std::string>(8, "stat-value --")));
  EXPECT_EQ(js("return document.getElementById('book-body').rows.length;"), 1) << "the ladder stays";

  // Resolving the call changes nothing visible: the page leaves "Connecting…" and the disabled
  // button for the connection-status event to change.
  backend().release("connect", nullptr);
  settle();
  EXPECT_EQ(text("#status-text"), "Connecting\u2026");
  EXPECT_TRUE(button_disabled());

  // The status event re-enables the button, but the transport name waits for a live feed-status
  // for the symbol.
  emit("connection-status", status(true, "quic"));
  EXPECT_EQ(text("#status-text"), "Connecting\u2026") << "not live before the feed has subscribed";
  EXPECT_FALSE(button_disabled());
  emit("feed-status", {{"symbol", "ABAT"}, {"live", true}});
  EXPECT_EQ(text("#status-text"), "QUIC");
  // The first trade after a connect is neutral, whatever the one before it.
  emit("trade-update", {{"time", "09:30:01"}, {"price", 13.0}, {"size", 1}, {"exchange", "X"}});
  EXPECT_EQ(cls("#tas-body tr"), "tas-flat");
}

// A rejected connect puts the backend's message after "Error: " and returns the button to a usable
// Connect. The symbol is set without typing, so no input event fires, yet it is still upper-cased
// when sent.
TEST_F(Connect, ARejectedConnectShowsTheErrorAndEnablesTheButton) {
  backend().fail("connect", "API key is required for quic-tunnel mode");
  harness().eval("document.getElementById('symbol-input').value = 'abat';");
  click("#connect-btn");
  settle();
  EXPECT_EQ(text("#status-text"), "Error: API key is required for quic-tunnel mode");
  EXPECT_FALSE(button_disabled());
  EXPECT_EQ(text("#connect-btn"), "Connect");
  EXPECT_EQ(js("return connected;"), false);
  EXPECT_EQ(backend().args_of("connect"), std::vector<json>({{{"symbol", "ABAT"}, {"depth", 10}}}));
}

// Three spaces trim to nothing, so neither Enter nor the button reaches the backend and the status
// stays as loaded.
TEST_F(Connect, ABlankSymbolIsIgnored) {
  focus("#symbol-input");
  type("   ");
  key(GDK_KEY_Return);
  click("#connect-btn");
  settle();
  EXPECT_EQ(backend().count("connect"), 0u);
  EXPECT_EQ(text("#status-text"), "Disconnected");
  EXPECT_FALSE(button_disabled());
}

// While connected, the button asks for disconnect and stays disabled until the answer. A rejected
// disconnect shows the error and re-enables the button but leaves the page connected, since only a
// connection-status event changes that.
TEST_F(Connect, TheButtonDisconnectsWhileConnectedAndEnterSwitchesSymbols) {
  emit("connection-status", status(true));
  backend().hold("disconnect");
  click("#connect-btn");
  EXPECT_TRUE(button_disabled());
  EXPECT_EQ(backend().count("disconnect"), 1u);
  backend().reject("disconnect", "teardown failed");
  settle();
  EXPECT_EQ(text("#status-text"), "Error: teardown failed");
  EXPECT_FALSE(button_disabled());

  // The page still counts as connected, so a second click sends another disconnect rather than a
  // connect.
  click("#connect-btn");
  settle();
  EXPECT_EQ(backend().count("disconnect"), 2u);
  EXPECT_FALSE(button_disabled());
  EXPECT_EQ(backend().count("connect"), 0u);

  // Still connected as far as the page knows: Enter connects the new symbol.
  focus("#symbol-input");
  type("msft");
  key(GDK_KEY_Return);
  EXPECT_EQ(backend().args_of("connect"), std::vector<json>({{{"symbol", "MSFT"}, {"depth", 10}}}));
}

using Depth = PageTest;

// Builds one side of the book with one NSDQ entry per level, prices falling by a cent from 100.00.
// Three levels give 100.00, 99.99 and 99.98, each drawn as one row.
json ladder_of(int levels) {
  json side = json::array();
  for (int i = 0; i < levels; ++i) side.push_back(level(100.0 - i * 0.01, {{"NSDQ", 100}}));
  return side;
}

int book_row_count() { return harness().eval("return document.getElementById('book-body').rows.length;").get<int>(); }

// Each input event redraws the ladder at the new depth at once. set_depth goes out only after 300
// ms without a change, once, with the final value.
TEST_F(Depth, SliderRedrawsAtOnceAndSendsOneSetDepthAfter300ms) {
  emit("depth-update", depth_update(ladder_of(50), ladder_of(40)));
  ASSERT_EQ(book_row_count(), 50);

  // Setting the value alone fires nothing, so an input event is dispatched by hand as a drag
  // would.
  for (int depth : {20, 30}) {
    js("const s = document.getElementById('depth-slider'); s.value = '" + std::to_string(depth) +
       "'; s.dispatchEvent(new Event('input'));");
    EXPECT_EQ(text("#depth-value"), std::to_string(depth));
    EXPECT_EQ(book_row_count(), depth);
  }
  // The last change, by a real key on the focused slider.
  focus("#depth-slider");
  // Taken before the key, so the gap to the set_depth call measures the whole delay; 290 ms rather
  // than 300 leaves 10 ms of slack.
  const auto last_change = Clock::now();
  // Right arrow on the focused range input steps its value by one, from 30 to 31.
  key(GDK_KEY_Right);
  EXPECT_EQ(text("#depth-value"), "31");
  EXPECT_EQ(book_row_count(), 31);
  // No call yet: the earlier changes only restarted the timer, so a single call carrying 31 is
  // expected.
  EXPECT_EQ(backend().count("set_depth"), 0u);

  ASSERT_TRUE(wait_calls("set_depth"));
  EXPECT_GE(backend().calls().back().at - last_change, 290ms);
  // The page clears the timer variable once it has fired.
  EXPECT_EQ(js("return depthDebounceTimer;"), nullptr) << "nothing else is pending";
  EXPECT_EQ(backend().args_of("set_depth"), std::vector<json>({{{"depth", 31}}}));
}

// Outside the symbol field, Shift+plus and equals raise the depth by one and minus lowers it: 10,
// 11, 12, 11. The three presses fall within one delay, so one set_depth carries 11.
TEST_F(Depth, PlusEqualsAndMinusStepTheDepthOutsideTheSymbolField) {
  emit("depth-update", depth_update(ladder_of(20), ladder_of(20)));
  focus("#connect-btn");
  key(GDK_KEY_plus, GDK_SHIFT_MASK);
  EXPECT_EQ(text("#depth-value"), "11");
  key(GDK_KEY_equal);
  EXPECT_EQ(text("#depth-value"), "12");
  EXPECT_EQ(book_row_count(), 12);
  key(GDK_KEY_minus);
  EXPECT_EQ(text("#depth-value"), "11");
  // The slider's value follows the keys, as the string "11".
  EXPECT_EQ(js("return document.getElementById('depth-slider').value;"), "11");
  ASSERT_TRUE(wait_calls("set_depth"));
  EXPECT_EQ(backend().args_of("set_depth"), std::vector<json>({{{"depth", 11}}}));

  // In the symbol field the same keys type.
  focus("#symbol-input");
  type("+=-");
  EXPECT_EQ(js("return document.getElementById('symbol-input').value;"), "+=-");
  EXPECT_EQ(text("#depth-value"), "11");
  EXPECT_EQ(js("return depthDebounceTimer;"), nullptr);
}

// With a stored depth of 20, a step either way would show. The quic-tunnel protocol makes the
// tunnel fields visible, so all five text inputs can be tried.
TEST_F(Depth, InEveryTextFieldTheDepthKeysOnlyType) {
  json state = default_state();
  state["depth"] = 20;  // room to step both ways
  backend().answer("get_state", state);
  reload();
  // Answered before the click, so the dialog's fetch gets the quic-tunnel protocol.
  backend().answer("get_settings", {{"remote", ""}, {"api_key", ""}, {"protocol", "quic-tunnel"}, {"quic_url", ""},
                                    {"tunnel_quic_url", ""}, {"tunnel_ibkr_host", ""}});
  click("#settings-btn");
  settle();
  ASSERT_TRUE(shown("#tunnel-fields"));
  const char* fields[] = {"#settings-apikey", "#settings-remote", "#settings-quic-url", "#settings-tunnel-quic-url",
                          "#settings-tunnel-host"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    focus(field);
    // Each field gets the four characters verbatim; the depth label and the timer show that no key
    // was taken as a step.
    type("-+=-");
    EXPECT_EQ(js(std::string("return document.querySelector('") + field + "').value;"), "-+=-");
    EXPECT_EQ(text("#depth-value"), "20");
    EXPECT_EQ(js("return depthDebounceTimer;"), nullptr);
  }
  // The key shown as plain text is a text field too.
  click("#apikey-toggle");
  focus("#settings-apikey");
  type("-");
  // The field keeps its earlier text, so the one added minus gives "-+=--".
  EXPECT_EQ(js("return document.getElementById('settings-apikey').value;"), "-+=--");
  EXPECT_EQ(text("#depth-value"), "20");
  // Out of the fields, in the open dialog, the keys reach nothing behind it.
  focus("#settings-protocol");
  // Two pluses on the protocol selector and a minus on Save leave the depth at 20 and start no
  // timer.
  key(GDK_KEY_plus);
  key(GDK_KEY_plus);
  focus("#settings-save");
  key(GDK_KEY_minus);
  EXPECT_EQ(text("#depth-value"), "20");
  EXPECT_EQ(js("return depthDebounceTimer;"), nullptr);
  // Once the dialog is closed the same keys step the depth again.
  click("#settings-cancel");
  focus("#depth-slider");
  key(GDK_KEY_minus);
  EXPECT_EQ(text("#depth-value"), "19");
  // Cancel sends nothing to save_settings, and the minus on the slider takes 20 to 19.
  EXPECT_EQ(backend().count("save_settings"), 0u);
}

// One clamp check: state_depth is the depth get_state reports, slider_before the slider's value
// after loading, text_after and slider_after the label and slider after one key, and sends whether
// a set_depth timer is left pending.
struct ClampCase {
  int state_depth;
  unsigned keyval;
  unsigned modifiers;
  const char* slider_before;
  const char* text_after;
  const char* slider_after;
  bool sends;
};

// The slider is held to 10..50 while the label shows the stored depth as given. A step starts from
// the slider's value. At 500 the slider reads 50, so minus gives 49 and sends, while equals cannot
// rise and the label keeps 500. At 3 the slider reads 10, so minus changes nothing and plus gives
// 11.
TEST_F(Depth, TheSliderStaysWithinTenToFifty) {
  const ClampCase cases[] = {
      {50, GDK_KEY_plus, GDK_SHIFT_MASK, "50", "50", "50", false},
      {10, GDK_KEY_minus, 0, "10", "10", "10", false},
      {500, GDK_KEY_equal, 0, "50", "500", "50", false},
      {500, GDK_KEY_minus, 0, "50", "49", "49", true},
      {3, GDK_KEY_minus, 0, "10", "3", "10", false},
      {3, GDK_KEY_plus, GDK_SHIFT_MASK, "10", "11", "11", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("state depth " + std::to_string(c.state_depth) + " key " + std::to_string(c.keyval));
    json state = default_state();
    state["depth"] = c.state_depth;
    backend().answer("get_state", state);
    // Reloading makes the page read the new get_state answer, which resets label, slider and
    // timer.
    reload();
    EXPECT_EQ(js("return document.getElementById('depth-slider').value;"), c.slider_before);
    EXPECT_EQ(text("#depth-value"), std::to_string(c.state_depth));
    focus("#connect-btn");
    key(c.keyval, c.modifiers);
    EXPECT_EQ(text("#depth-value"), c.text_after);
    EXPECT_EQ(js("return document.getElementById('depth-slider').value;"), c.slider_after);
    EXPECT_EQ(js("return depthDebounceTimer !== null;"), c.sends);
  }
}

using Keyboard = PageTest;

// Records, for every key press, whether the page suppressed its default action.
void record_defaults() {
  // Registered on window after the page has loaded, where a keydown bubbles last, so the page's
  // own handlers have already run and any preventDefault of theirs shows.
  harness().eval("window.__defaults = [];"
                 "window.addEventListener('keydown', function (e) {"
                 "  window.__defaults.push(e.key + (e.defaultPrevented ? ' prevented' : ' default')); });");
}

// Only Ctrl with a lower-case w calls close_window, in the text field and on the button alike, and
// its default is prevented. Shift or Caps Lock give an upper-case W, which keeps its default and
// closes nothing, as does w without Ctrl. The closes column is the running total.
TEST_F(Keyboard, CtrlWClosesTheWindowOnlyWithALowerCaseW) {
  record_defaults();
  struct Case {
    const char* where;
    unsigned keyval;
    unsigned modifiers;
    std::size_t closes;
  };
  const Case cases[] = {
      {"#symbol-input", GDK_KEY_w, GDK_CONTROL_MASK, 1},
      {"#connect-btn", GDK_KEY_w, GDK_CONTROL_MASK, 2},
      {"#symbol-input", GDK_KEY_W, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 2},
      {"#connect-btn", GDK_KEY_W, GDK_CONTROL_MASK | GDK_LOCK_MASK, 2},
      {"#connect-btn", GDK_KEY_w, 0, 2},
  };
  for (const auto& c : cases) {
    focus(c.where);
    key(c.keyval, c.modifiers);
    EXPECT_EQ(backend().count("close_window"), c.closes) << c.where << " " << c.keyval << " " << c.modifiers;
  }
  EXPECT_EQ(js("return window.__defaults;"), json({"w prevented", "w prevented", "W default", "W default", "w default"}));
  EXPECT_EQ(js("return document.getElementById('symbol-input').value;"), "") << "Ctrl+W types nothing";
}

// Escape opens the dialog when it is closed, fetching the settings and focusing the API key field,
// and closes it when it is open; its default is left alone. Ctrl+comma only opens, prevents its
// default and fetches again even when the dialog is open, hence three fetches.
TEST_F(Keyboard, EscapeTogglesTheSettingsDialogAndCtrlCommaOpensIt) {
  record_defaults();
  focus("#symbol-input");
  key(GDK_KEY_Escape);
  EXPECT_TRUE(shown("#settings-overlay"));
  EXPECT_EQ(backend().count("get_settings"), 1u);
  EXPECT_EQ(js("return document.activeElement.id;"), "settings-apikey");
  key(GDK_KEY_Escape);
  EXPECT_FALSE(shown("#settings-overlay"));

  focus("#symbol-input");
  key(GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_TRUE(shown("#settings-overlay"));
  key(GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_TRUE(shown("#settings-overlay")) << "opening an open dialog keeps it open";
  EXPECT_EQ(backend().count("get_settings"), 3u) << "and fetches the settings again";
  EXPECT_EQ(js("return window.__defaults;"), json({"Escape default", "Escape default", ", prevented", ", prevented"}));
  EXPECT_EQ(js("return document.getElementById('symbol-input').value;"), "");
}

// Enter in a settings field neither saves, closes the dialog nor connects.
TEST_F(Keyboard, EnterInASettingsFieldSavesNothing) {
  click("#settings-btn");
  settle();
  focus("#settings-remote");
  key(GDK_KEY_Return);
  EXPECT_TRUE(shown("#settings-overlay"));
  EXPECT_EQ(backend().count("save_settings"), 0u);
  EXPECT_EQ(backend().count("connect"), 0u);
}

using Switches = PageTest;

// Each switch sends its new state in click order, whatever the page shows. The stats switch hides
// and restores the stats and volume bars together. LULD on does not show a band; LULD off hides it
// and resets its limits to "--".
TEST_F(Switches, StatsAotAndLuldCallTheBackendWithTheirNewState) {
  click("#stats-checkbox");
  EXPECT_FALSE(shown("#stats-bar"));
  EXPECT_FALSE(shown("#volume-bar"));
  click("#stats-checkbox");
  EXPECT_TRUE(shown("#stats-bar"));
  EXPECT_EQ(js("return [getComputedStyle(document.getElementById('stats-bar')).display,"
               "  getComputedStyle(document.getElementById('volume-bar')).display];"),
            json({"flex", "flex"}));

  // Both always-on-top calls are rejected, and both must still be sent and leave no trace on the
  // page.
  backend().fail("set_always_on_top", "no window manager");
  click("#aot-checkbox");
  click("#aot-checkbox");

  emit("luld-update", {{"symbol", "ABAT"}, {"limit_up", 10.5}, {"limit_down", 9.5}, {"indicator", nullptr}});
  click("#luld-checkbox");
  EXPECT_TRUE(shown("#luld-bar")) << "checking the switch alone changes nothing on the page";
  click("#luld-checkbox");
  EXPECT_FALSE(shown("#luld-bar"));
  EXPECT_EQ(text("#luld-up"), "--");
  EXPECT_EQ(text("#luld-down"), "--");
  // Lets the rejected calls settle before the status and the dialogs are checked.
  settle();

  std::vector<std::string> sent;
  for (const auto& c : backend().calls())
    if (c.name.rfind("set_", 0) == 0) sent.push_back(c.name + " " + c.args.dump());
  EXPECT_THAT(sent, ElementsAre("set_stats_visible {\"visible\":false}", "set_stats_visible {\"visible\":true}",
                                "set_always_on_top {\"enabled\":true}", "set_always_on_top {\"enabled\":false}",
                                "set_luld_enabled {\"enabled\":true}", "set_luld_enabled {\"enabled\":false}"));
  EXPECT_EQ(text("#status-text"), "Disconnected") << "a failed switch shows nothing";
  EXPECT_TRUE(new_dialogs().empty());
}

}  // namespace
}  // namespace page_test
