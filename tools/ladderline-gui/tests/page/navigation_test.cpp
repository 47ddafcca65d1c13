// The window keeps the program's own page: what would take it elsewhere (a script, a link, a
// form, a new window, a drop of a file, a link or text) is refused, the context menu offers no
// navigation, and the page stays live, its events still arriving, after each attempt.
#include <gtest/gtest.h>

#include "page_fixture.hpp"

// After gtest: Xlib's macros would rewrite its names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace page_test {
namespace {

// What the web view asks and starts, seen before any handler of the shell's runs.
struct Watch {
  std::vector<std::string> decisions;  // "navigation <uri>" or "new-window <uri>"
  int loads_started = 0;
  int context_menus = 0;
  std::vector<int> menu_actions;  // stock actions of a menu the shell left to be shown
  bool menu_reached = false;
};

gboolean on_decision(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    static_cast<Watch*>(data)->decisions.push_back(
        std::string(type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? "navigation " : "new-window ") +
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  return TRUE;
}

gboolean on_menu_emitted(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++static_cast<Watch*>(data)->context_menus;
  return TRUE;
}

// Runs after the shell's handler, only when it leaves a menu to show; shows nothing itself.
gboolean on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->menu_reached = true;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
    watch->menu_actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
  return TRUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) ++static_cast<Watch*>(data)->loads_started;
}

class OwnPage : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    view_ = harness().view();
    decide_hook_ = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_decision,
                                              &watch_, nullptr);
    menu_hook_ = g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, on_menu_emitted,
                                            &watch_, nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), &watch_);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_menu), &watch_);
    js("window.__sameDocument = true; window.__menus = 0;"
       "document.addEventListener('contextmenu', function () { window.__menus++; });");
  }
  void TearDown() override {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), decide_hook_);
    g_signal_remove_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), menu_hook_);
    g_signal_handlers_disconnect_by_data(view_, &watch_);
    release_all();
  }

  // The same document still draws what the backend sends.
  void expect_live() {
    const int n = ++updates_;
    emit("depth-update", depth_update(json::array({level(411.17, {{"NSDQ", 100}})}),
                                      json::array({level(411.18, {{"ARCA", 200}})}), {{"update_count", n}}));
    EXPECT_TRUE(harness().wait_for_js("return document.getElementById('update-count').textContent === 'Updates: " +
                                      std::to_string(n) + "';"));
    EXPECT_EQ(js("return window.__sameDocument === true && location.href;"), "app://localhost/index.html");
    EXPECT_STREQ(webkit_web_view_get_uri(view_), "app://localhost/index.html");
    EXPECT_EQ(watch_.loads_started, 0);
  }

  bool wait_decision(std::size_t n) {
    return harness().pump_until([&] { return watch_.decisions.size() >= n; });
  }

  // ---- the real pointer, through the X server ----
  Display* x() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  void sync() {
    XSync(x(), False);
    harness().pump();
  }
  // Root coordinates of the centre of an element of the page.
  std::pair<int, int> on_screen(std::string_view selector) {
    const json r = js("const r = document.querySelector(" + json(std::string(selector)).dump() +
                      ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &ox, &oy);
    return {ox + static_cast<int>(r[0].get<double>()), oy + static_cast<int>(r[1].get<double>())};
  }
  void move_to(int px, int py) {
    XTestFakeMotionEvent(x(), -1, px, py, CurrentTime);
    sync();
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(x(), b, down, CurrentTime);
    sync();
    if (down) held_.push_back(b);
    else held_.erase(std::remove(held_.begin(), held_.end(), b), held_.end());
  }
  void click(std::string_view selector, unsigned b = 1) {
    const auto [px, py] = on_screen(selector);
    move_to(px, py);
    button(b, true);
    button(b, false);
  }
  void release_all() {
    for (unsigned b : std::vector<unsigned>(held_)) button(b, false);
  }

  Watch watch_;
  WebKitWebView* view_ = nullptr;

 private:
  gulong decide_hook_ = 0, menu_hook_ = 0;
  int updates_ = 0;
  std::vector<unsigned> held_;
};

struct Attempt {
  const char* name;
  const char* script;  // run in the page; an element to click is given the id "target"
  bool real_click;     // clicked with the pointer, as a user would (a new window needs a gesture)
  const char* decision;  // what the web view asks the shell; none when the engine itself says no
};

TEST_F(OwnPage, NavigationsAwayAreRefusedAndThePageStaysLive) {
  // The target sits over the ladder, large enough to hit.
  const std::string place =
      "t.id = 'target'; t.textContent = 'go'; t.style.cssText = 'position:fixed;left:40px;top:200px;"
      "width:200px;height:60px;z-index:1000;display:block;background:#fff'; document.body.appendChild(t);";
  const Attempt attempts[] = {
      {"a script sets the location", "location.href = 'https://example.com/';", false, "navigation https://example.com/"},
      {"a data URL", "location.href = 'data:text/html,<p>elsewhere</p>';", false, "navigation data:text/html,"},
      {"another host of the page's own scheme", "location.href = 'app://elsewhere/index.html';", false,
       "navigation app://elsewhere/"},
      {"a clicked link", "const t = document.createElement('a'); t.href = 'https://example.com/page';", true,
       "navigation https://example.com/page"},
      {"a form sent elsewhere",
       "const f = document.createElement('form'); f.action = 'https://example.com/form'; document.body.appendChild(f);"
       " f.submit(); f.remove();",
       false, "navigation https://example.com/form"},
      {"a link into a new window",
       "const t = document.createElement('a'); t.href = 'https://example.com/new'; t.target = '_blank';", true,
       "new-window https://example.com/new"},
      {"window.open from a click",
       "const t = document.createElement('button');"
       " t.onclick = function () { window.__opened = window.open('https://example.com/popup'); };",
       true, nullptr},
  };
  std::size_t seen = 0;
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    js(a.real_click ? std::string(a.script) + place : std::string(a.script));
    if (a.real_click) click("#target");
    if (a.decision) {
      ASSERT_TRUE(wait_decision(seen + 1)) << "the web view never asked";
      EXPECT_EQ(watch_.decisions.at(seen).rfind(a.decision, 0), 0u) << watch_.decisions.at(seen);
      seen = watch_.decisions.size();
    } else {
      ASSERT_TRUE(harness().wait_for_js("return window.__opened !== undefined;"));
      EXPECT_EQ(js("return window.__opened;"), nullptr) << "no window was made";
      EXPECT_EQ(watch_.decisions.size(), seen);
    }
    if (a.real_click) js("document.getElementById('target').remove();");
    expect_live();
  }
  EXPECT_EQ(js("return history.length;"), 1) << "nothing entered the history";
}

TEST_F(OwnPage, TheContextMenuOffersNoNavigation) {
  const WebKitContextMenuAction navigation[] = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,  WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,  WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  emit("depth-update", depth_update(json::array({level(411.17, {{"NSDQ", 100}})}), json::array()));
  for (const char* where : {"#book-body td", "#symbol-input"}) {
    SCOPED_TRACE(where);
    watch_.menu_reached = false;
    watch_.menu_actions.clear();
    const int before = watch_.context_menus;
    click(where, 3);
    ASSERT_TRUE(harness().pump_until([&] { return watch_.context_menus > before; })) << "no menu was asked for";
    for (auto action : navigation)
      EXPECT_EQ(std::count(watch_.menu_actions.begin(), watch_.menu_actions.end(), action), 0) << action;
    if (std::string_view(where) == "#symbol-input") {
      EXPECT_TRUE(watch_.menu_reached) << "editing stays in a field's menu";
      EXPECT_EQ(std::count(watch_.menu_actions.begin(), watch_.menu_actions.end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE), 1);
    } else {
      EXPECT_FALSE(watch_.menu_reached) << "no menu at all where nothing can be edited";
    }
  }
  expect_live();
}

// A window of the test that offers one payload for dragging, as a file manager or browser would.
class DragSource {
 public:
  DragSource(std::vector<std::string> targets, std::string payload) : payload_(std::move(payload)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 120, 120);
    gtk_window_move(GTK_WINDOW(window_), 1000, 600);
    std::vector<GtkTargetEntry> entries;
    for (auto& t : targets) entries.push_back({t.data(), 0, static_cast<guint>(entries.size())});
    targets_ = std::move(targets);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].target = targets_[i].data();
    gtk_drag_source_set(window_, GDK_BUTTON1_MASK, entries.data(), static_cast<gint>(entries.size()),
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(window_, "drag-data-get", G_CALLBACK(on_get), this);
    g_signal_connect(window_, "drag-begin", G_CALLBACK(on_begin), this);
    g_signal_connect(window_, "drag-end", G_CALLBACK(on_end), this);
    gtk_widget_show_all(window_);
  }
  ~DragSource() { gtk_widget_destroy(window_); }
  bool ended = false;
  GdkDragContext* context = nullptr;  // from the drag's start to its end
  GtkWidget* window_;

 private:
  static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    auto* s = static_cast<DragSource*>(self);
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(s->payload_.data()), static_cast<gint>(s->payload_.size()));
  }
  static void on_begin(GtkWidget*, GdkDragContext* c, gpointer self) { static_cast<DragSource*>(self)->context = c; }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer self) {
    static_cast<DragSource*>(self)->ended = true;
    static_cast<DragSource*>(self)->context = nullptr;
  }
  std::vector<std::string> targets_;
  std::string payload_;
};

struct Drop {
  const char* name;
  std::vector<std::string> targets;
  const char* payload;
  const char* onto;
  const char* field_after;  // the symbol field's text after the drop
  const char* decision;     // the navigation the drop may ask for (and be refused), if any
};

TEST_F(OwnPage, DropsNavigateNowhereAndTextLandsInAField) {
  emit("depth-update", depth_update(json::array({level(411.17, {{"NSDQ", 100}})}), json::array()));
  const Drop drops[] = {
      {"a file onto the ladder", {"text/uri-list"}, "file:///etc/hostname\r\n", "#book-container", "",
       "navigation file:///etc/hostname"},
      {"a link onto the ladder", {"_NETSCAPE_URL", "text/uri-list"}, "https://example.com/dropped\r\n", "#book-container",
       "", "navigation https://example.com/dropped"},
      {"text onto the symbol field", {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}, "tsla",
       "#symbol-input", "tsla", nullptr},
  };
  for (const auto& d : drops) {
    SCOPED_TRACE(d.name);
    DragSource source(d.targets, d.payload);
    ASSERT_TRUE(harness().pump_until([&] { return gtk_widget_get_mapped(source.window_); }));
    int sx = 0, sy = 0;
    gdk_window_get_origin(gtk_widget_get_window(source.window_), &sx, &sy);
    const auto [tx, ty] = on_screen(d.onto);
    move_to(sx + 60, sy + 60);
    button(1, true);
    // Past the drag threshold, then across to the page in steps, as a hand would.
    for (int i = 1; i <= 20; ++i) move_to(sx + 60 + (tx - sx - 60) * i / 20, sy + 60 + (ty - sy - 60) * i / 20);
    // Let go only once the drag has reached the page, however slowly the machine runs it: a drag
    // that took its grab after the last motion waits for the pointer to move again.
    // Where the page takes the drop, also once the web view (in its own process) has said so.
    const bool taken = *d.field_after != '\0';
    const auto over_page = [&] {
      return source.context && gdk_drag_context_get_dest_window(source.context) &&
             (!taken || gdk_drag_context_get_selected_action(source.context) != 0);
    };
    bool reached = false;
    for (int nudge = 0; nudge < 50 && !reached; ++nudge) {
      move_to(tx + 1 + nudge % 2, ty);
      reached = harness().pump_until(over_page, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(reached) << "the drag never reached the page";
    button(1, false);
    ASSERT_TRUE(harness().pump_until([&] { return source.ended; })) << "the drag never ended";
    // The dropped data reach the page after the drag has ended.
    const std::string field_after = json(std::string(d.field_after)).dump();
    EXPECT_TRUE(harness().wait_for_js("return document.getElementById('symbol-input').value === " + field_after + ";",
                                      std::chrono::seconds(5)))
        << js("return document.getElementById('symbol-input').value;");
    expect_live();
    // The web view may ask to open what was dropped, and is refused; it asks nothing else.
    if (!watch_.decisions.empty()) {
      EXPECT_TRUE(d.decision) << watch_.decisions.front();
      if (d.decision) {
        EXPECT_EQ(watch_.decisions, std::vector<std::string>{d.decision});
      }
    }
    watch_.decisions.clear();
    js("document.getElementById('symbol-input').value = '';");
  }
}

}  // namespace
}  // namespace page_test
