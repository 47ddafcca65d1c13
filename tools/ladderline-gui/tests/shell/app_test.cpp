// The program's own application context: its values, the real page under its real policy in the
// window "main", the window's size limits, and a screenshot kept under the build dir.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_config.hpp"
#include "embed/page_scan.hpp"
#include "events.hpp"
#include "webview/testing/harness.hpp"
#include "webview_host.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

namespace wv = ladderline::webview;
using nlohmann::json;
using testing::ElementsAre;
using wv::testing::Harness;

// Reads a file from the src directory under LADDERLINE_SOURCE_DIR, which must be set, as raw
// bytes, so the embedded copies can be compared with it byte for byte.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(std::getenv("LADDERLINE_SOURCE_DIR")) + "/tools/ladderline-gui/src/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pins the values build_context returns: identity, package, the single window, the single
// permission scope and the window icon.
TEST(AppContext, HoldsTheConfiguredIdentityWindowAndPermissions) {
  const auto c = ladderline_gui::build_context();
  EXPECT_EQ(c.identity.product_name, "Ladderline");
  EXPECT_EQ(c.identity.version, "0.9.0");
  EXPECT_EQ(c.identity.identifier, "com.quillmere.ladderline");
  EXPECT_EQ(c.package.name, "ladderline-gui");
  EXPECT_THAT(c.package.icon_files,
              ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.ico"));

  // Any change to the window list must keep exactly one entry; the later tests drive that window
  // by its label "main".
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Ladderline");
  EXPECT_EQ(w.inner_size.width, 760);
  EXPECT_EQ(w.inner_size.height, 450);
  // The minimum size is optional and must be present; the maximum must be absent, which the X size
  // hints below check again.
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(w.min_inner_size->width, 500);
  EXPECT_EQ(w.min_inner_size->height, 300);
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.drag_drop && w.javascript);
  EXPECT_FALSE(w.always_on_top || w.maximized || w.fullscreen);
  EXPECT_TRUE(c.global_page_object);

  ASSERT_EQ(c.permissions.size(), 1u);
  EXPECT_THAT(c.permissions[0].windows, ElementsAre("main"));
  EXPECT_THAT(c.permissions[0].origins, ElementsAre("app://localhost"));
  EXPECT_THAT(c.permissions[0].shell_commands, ElementsAre(wv::listen_command, wv::unlisten_command));

  EXPECT_EQ(c.icon.width, 32);
  EXPECT_EQ(c.icon.height, 32);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096 bytes.
  EXPECT_EQ(c.icon.rgba.size(), 4096u);
}

// Each of the three stored files must decompress to its source file; the stored path starts with
// '/', which substr(1) drops. The policy served with index.html is the configured policy with a
// script-src of 'self', then the hash of main.js, then the hash of the page's single inline
// script.
TEST(AppContext, ServesThePageWithTwoScriptHashes) {
  const auto c = ladderline_gui::build_context();
  ASSERT_EQ(c.page.files.size(), 3u);
  for (const auto& f : c.page.files) EXPECT_EQ(wv::decompress(f), source_file(f.path.substr(1))) << f.path;

  const auto& index = c.page.files[0];
  ASSERT_EQ(index.path, "/index.html");
  const auto inline_scripts = ladderline::embed::inline_scripts(source_file("index.html"));
  ASSERT_EQ(inline_scripts.size(), 1u);
  const auto main_hash = ladderline::embed::csp_hash(source_file("main.js"));
  const auto inline_hash = ladderline::embed::csp_hash(inline_scripts[0]);
  EXPECT_EQ(wv::csp_for(c.csp, c.page, index), "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                                                  main_hash + " " + inline_hash);
  // A quoted SHA-256 source is 1 quote + "sha256-" (7) + 44 base64 characters + 1 quote = 53.
  EXPECT_EQ(main_hash.size(), 53u);
}

// The page's calls, answered as a backend would at start.
bool startup_handler(wv::Call& call) {
  // Answers get_version with a fixed string and get_state with a disconnected start state; any
  // other call gets null, and every call returns true.
  if (call.name == "get_version") {
    call.reply.resolve("0.9.153 (0123abcd)");
  } else if (call.name == "get_state") {
    call.reply.resolve({{"symbol", nullptr}, {"connected", false}, {"depth", 10}, {"ibkr_rows", 10},
                        {"company_info", nullptr}, {"stats_visible", true}, {"always_on_top", false}});
  } else {
    call.reply.resolve(nullptr);
  }
  return true;
}

// One harness, and so one window and page, is shared by every test in the suite. A test that
// changes the window, such as the resize test, must put it back to 760 × 450 before it ends.
class AppWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness = new Harness(ladderline_gui::build_context(), startup_handler);
    harness->wait_loaded();
  }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  static Harness* harness;

  static std::pair<int, int> size() {
    int w = 0, h = 0;
    gtk_window_get_size(harness->window(), &w, &h);
    return {w, h};
  }
  // Asks for a size and waits until the window has settled on one.
  static std::pair<int, int> resize_to(int width, int height) {
    gtk_window_resize(harness->window(), width, height);
    // The predicate never holds, so the loop runs for the full 200 ms, long enough for the window
    // system to apply the request and its minimum.
    harness->pump_until([] { return false; }, std::chrono::milliseconds(200));
    return size();
  }
};
Harness* AppWindow::harness = nullptr;

TEST_F(AppWindow, ThePageRunsItsScriptsAndCallsTheBackend) {
  // The footer badge comes from the inline script's "get_version" call.
  ASSERT_TRUE(harness->wait_for_js("return document.getElementById('version-badge').textContent !== '';"));
  // The page puts a "v" in front of the string that startup_handler sends for get_version.
  EXPECT_EQ(harness->eval("return document.getElementById('version-badge').textContent;"), "v0.9.153 (0123abcd)");
  EXPECT_EQ(harness->eval("return document.title;"), "Ladderline");
  EXPECT_TRUE(harness->violations().empty());
  EXPECT_EQ(harness->app().main_window()->title(), "Ladderline");

  // With protocol "ws" the status line reads "WebSocket" once both status events have arrived.
  harness->emit("connection-status", {{"connected", true}, {"symbol", "AAPL"}, {"ibkr_rows", 10}, {"protocol", "ws"}});
  harness->emit("feed-status", {{"symbol", "AAPL"}, {"live", true}});
  ASSERT_TRUE(harness->wait_for_js("return document.getElementById('status-text').textContent === 'WebSocket';"));
  // Builds one book level whose whole size sits at a single exchange.
  const auto level = [](double price, std::int64_t size) {
    return json{{"price", price}, {"total_size", size}, {"exchanges", json::array({json::array({"NSDQ", size})})}};
  };
  harness->emit("depth-update", {{"bids", {level(187.42, 300), level(187.41, 1200)}},
                                 {"asks", {level(187.44, 500), level(187.45, 900)}},
                                 {"spread", 0.02}, {"best_bid", 187.42}, {"best_ask", 187.44},
                                 {"update_count", 42}, {"pressure", 1.1}, {"pressure_z", 0.4},
                                 {"cum100", 1.5}, {"cum20", 0.5}, {"cum5", 0.2}, {"upticks", 3},
                                 {"downticks", 1}, {"total_volume", 1500000.0}, {"vwap", 187.3}});
  // Waits for the count of 42 so the screenshot shows the filled book, not the empty start page.
  ASSERT_TRUE(harness->wait_for_js("return document.getElementById('update-count').textContent.includes('42');"));
  const auto shot = Harness::artifact_path("shell/main-window.png");
  harness->snapshot_png(shot);
  // A size above 1000 bytes shows that a real image was written.
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

namespace rt = ladderline::runtime;

// As the trade forwarder does: one awaited emit per trade.
rt::Awaitable<void> trade_flood(ladderline_gui::HostHandle host, wv::AppHandle app, int count,
                                std::shared_ptr<std::size_t> most_pending) {
  // Each emit is awaited before the next is made, so trades leave in order. After each one the
  // highest events_pending seen is kept; prices cycle through 411.00 to 411.49.
  for (int i = 0; i < count; ++i) {
    auto json = ladderline_gui::to_json(
        ladderline_gui::TradeUpdatePayload{"T" + std::to_string(i), 411.0 + (i % 50) * 0.01, 1000000 + i, "NSDQ"});
    co_await host->emit("trade-update", std::move(json));
    *most_pending = std::max(*most_pending, app.events_pending());
  }
}

// With 5000 trades the newest row must read T4999. The tape keeps 200 rows, newest first, so row k
// must read T(4999 − k).
TEST_F(AppWindow, ATradeFloodThroughTheBackendHostReachesTheTapeInOrder) {
  constexpr int count = 5000;
  auto most_pending = std::make_shared<std::size_t>(0);
  auto host = ladderline_gui::make_webview_host(harness->app());
  const rt::Task flood = rt::spawn(trade_flood(host, harness->app(), count, most_pending));
  // The coroutine runs on the harness's loop; pumping until it has finished gives it up to a
  // minute.
  ASSERT_TRUE(harness->pump_until([&] { return flood.finished(); }, std::chrono::minutes(1)));
  ASSERT_TRUE(harness->wait_for_js("return document.querySelector('#tas-body tr td')?.textContent === 'T" +
                                   std::to_string(count - 1) + "';"));

  // However fast the trades come, the number of events waiting for the page never goes above the
  // cap.
  EXPECT_LE(*most_pending, wv::AppHandle::max_events_pending);
  const auto times = harness->eval("return [...document.querySelectorAll('#tas-body tr')].map(r => r.cells[0].textContent);");
  ASSERT_EQ(times.size(), 200u);
  for (int k = 0; k < 200; ++k) ASSERT_EQ(times[k], "T" + std::to_string(count - 1 - k)) << k;
}

// Also checks that the web view fills the whole window.
TEST_F(AppWindow, OpensAt760By450WithA500By300Minimum) {
  EXPECT_EQ(size(), std::make_pair(760, 450));
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(harness->view()), &view);
  EXPECT_EQ(std::make_pair(view.width, view.height), std::make_pair(760, 450));

  // The hints the window system sees: a minimum, no maximum.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(harness->window()));
  XSizeHints hints{};
  long supplied = 0;
  // Reads the hints from the X server itself, which GDK_WINDOW_XDISPLAY and GDK_WINDOW_XID allow
  // only when GDK runs on X11.
  ASSERT_TRUE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(500, 300));
  EXPECT_FALSE(hints.flags & PMaxSize);

  // 200 × 100 is raised to the 500 × 300 minimum. 499 × 450 has only its width raised, to 500.
  // 1200 × 780 is kept, since there is no maximum.
  EXPECT_EQ(resize_to(200, 100), std::make_pair(500, 300));
  EXPECT_EQ(resize_to(499, 450), std::make_pair(500, 450));
  EXPECT_EQ(resize_to(1200, 780), std::make_pair(1200, 780));
  const auto shot = Harness::artifact_path("shell/main-window-500x300.png");
  resize_to(500, 300);
  harness->snapshot_png(shot);
  // Puts back the opening size, which the shared window must have for the other tests.
  resize_to(760, 450);
}

TEST_F(AppWindow, CarriesTheIcon) {
  GdkPixbuf* icon = gtk_window_get_icon(harness->window());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const auto rgba = ladderline_gui::window_icon_rgba();
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  // Compares the window's pixbuf bytes with the RGBA data the program builds for the icon.
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), pixels));
}

}  // namespace
