/*
 * Serves the page tests with a recording backend that answers each command as a test configures
 * it, and one harness shared by the whole test program. The harness is built on first use and
 * deleted by a global gtest environment after the last test. The backend is a singleton, so its
 * configuration lasts until the next reset(). PageTest::SetUp resets it, sizes the window and
 * reloads the page, so each test starts from the default state. The helpers reach the page by
 * evaluating scripts in it, or by sending real GDK key events through GTK.
 */
#include "page_fixture.hpp"

#include <gdk/gdk.h>

#include <memory>

#include "app_config.hpp"

namespace page_test {

namespace wv = ladderline::webview;

json default_state() {
  return {{"symbol", nullptr},      {"connected", false},     {"depth", 10},          {"ibkr_rows", 10},
          {"company_info", nullptr}, {"stats_visible", true}, {"always_on_top", false}};
}

json default_settings() {
  return {{"remote", "wss://relay.example/l2"}, {"api_key", "key-1"}, {"protocol", "ws"},
          {"quic_url", "quic://relay.example:4433"}, {"tunnel_quic_url", ""}, {"tunnel_ibkr_host", ""}};
}

// Also drops the replies of held calls without answering them, then restores the three answers the
// page asks for at start-up.
void FakeBackend::reset() {
  calls_.clear();
  results_.clear();
  errors_.clear();
  held_.clear();
  pending_.clear();
  answer("get_state", default_state());
  answer("get_version", "0.9.153 (0123abcd)");
  answer("get_settings", default_settings());
}

// Each call is recorded before it is answered, held calls included. The order of precedence is
// held, then failed, then configured answer, and otherwise null. Returns true for every call, so
// the backend takes every command.
bool FakeBackend::handle(wv::Call& call) {
  calls_.push_back({call.name, call.args, Clock::now()});
  if (held_.count(call.name)) {
    pending_.emplace(call.name, call.reply);
  } else if (auto e = errors_.find(call.name); e != errors_.end()) {
    call.reply.reject(e->second);
  } else if (auto r = results_.find(call.name); r != results_.end()) {
    call.reply.resolve(r->second);
  } else {
    call.reply.resolve(nullptr);
  }
  return true;
}

// Every pending call of `name` gets the same result; two held "x" calls both resolve with it. The
// name is no longer held afterwards, so later calls of it are answered normally.
void FakeBackend::release(const std::string& name, const json& result) {
  auto range = pending_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) it->second.resolve(result);
  pending_.erase(name);
  held_.erase(name);
}

// Mirrors release(), rejecting each pending call of `name` with the same error.
void FakeBackend::reject(const std::string& name, const std::string& error) {
  auto range = pending_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) it->second.reject(error);
  pending_.erase(name);
  held_.erase(name);
}

// Arguments come back in call order; count() is the size of this list.
std::vector<json> FakeBackend::args_of(std::string_view name) const {
  std::vector<json> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c.args);
  return out;
}

std::vector<std::string> FakeBackend::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.name);
  return out;
}

namespace {

Harness* the_harness = nullptr;

// Deleting the harness here, after all tests, ends the shell that every test shared.
class PageEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete the_harness;
    the_harness = nullptr;
  }
};

[[maybe_unused]] const auto* registered = testing::AddGlobalTestEnvironment(new PageEnvironment);

}  // namespace

FakeBackend& backend() {
  static FakeBackend b;
  return b;
}

// Built lazily on first use, with a reset backend so start-up calls get the defaults. It returns
// only once the page has loaded. Each call from the page goes to the backend singleton.
Harness& harness() {
  if (!the_harness) {
    backend().reset();
    the_harness = new Harness(ladderline_gui::build_context(), [](wv::Call& call) { return backend().handle(call); });
    the_harness->wait_loaded();
  }
  return *the_harness;
}

// total_size is the sum of the sizes, in the order given; {{"NSDQ", 100}, {"ARCA", 200}} gives a
// total of 300.
json level(double price, const std::vector<std::pair<std::string, long long>>& exchanges) {
  json pairs = json::array();
  long long total = 0;
  for (const auto& [exchange, size] : exchanges) {
    pairs.push_back({exchange, size});
    total += size;
  }
  return {{"price", price}, {"total_size", total}, {"exchanges", pairs}};
}

// A key in `patch` that is not among the defaults is added rather than ignored.
json depth_update(json bids, json asks, const json& patch) {
  json d = {{"bids", std::move(bids)}, {"asks", std::move(asks)}, {"spread", 0.01},   {"best_bid", 10.0},
            {"best_ask", 10.01},       {"update_count", 1},       {"pressure", 1.0},  {"pressure_z", nullptr},
            {"cum100", 0.0},           {"cum20", 0.0},            {"cum5", 0.0},      {"upticks", 0},
            {"downticks", 0},          {"total_volume", 0.0},     {"vwap", 0.0}};
  for (const auto& [k, v] : patch.items()) d[k] = v;
  return d;
}

// harness() may already reset the backend when it creates the shell. The second reset clears what
// the previous test configured. Resizing comes before the reload, and the dialog count is taken
// after it, so alerts from loading are not counted as new.
void PageTest::SetUp() {
  harness();
  backend().reset();
  resize(760, 450);
  reload();
  dialogs_before_ = harness().dialogs().size();
}

// Relies on the dialog list only growing during a test.
std::vector<std::string> PageTest::new_dialogs() const {
  const auto all = harness().dialogs();
  return {all.begin() + static_cast<std::ptrdiff_t>(dialogs_before_), all.end()};
}

void PageTest::reload() {
  webkit_web_view_reload(harness().view());
  harness().wait_next_load();
  gtk_widget_grab_focus(GTK_WIDGET(harness().view()));
  // The badge is the last thing start-up fills in; "get_state" was answered before it.
  ASSERT_TRUE(harness().wait_for_js("return document.getElementById('version-badge').textContent !== '';"));
  // Key events reach the web process on their own path; counting them tells when one is handled.
  harness().eval("window.__keyups = 0; window.addEventListener('keyup', function () { window.__keyups++; }, true);");
  settle();
}

// The awaited zero-delay timer runs after tasks already queued in the page, such as the callbacks
// of resolved calls.
void PageTest::settle() {
  harness().eval("await new Promise(function (r) { setTimeout(r, 0); });");
}

std::string PageTest::text(std::string_view selector) {
  return harness().eval_text("return document.querySelector(" + json(std::string(selector)).dump() + ").textContent;");
}

std::string PageTest::cls(std::string_view selector) {
  return harness().eval_text("return document.querySelector(" + json(std::string(selector)).dump() + ").className;");
}

// An element with display:none has no client rects, so it counts as not shown.
bool PageTest::shown(std::string_view selector) {
  return harness().eval("const e = document.querySelector(" + json(std::string(selector)).dump() +
                        "); return e.getClientRects().length > 0;") == json(true);
}

void PageTest::click(std::string_view selector) {
  harness().eval("document.querySelector(" + json(std::string(selector)).dump() + ").click();");
}

void PageTest::focus(std::string_view selector) {
  harness().eval("document.querySelector(" + json(std::string(selector)).dump() + ").focus();");
}

// The keyup count is read first, so the later wait can tell when this key's release was handled.
// The hardware keycode and group come from the first keymap entry; if the keyval has none, they
// stay unset.
void PageTest::key(unsigned keyval, unsigned modifiers) {
  const auto seen = harness().eval("return window.__keyups;").get<int>();
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(harness().window()));
  GdkDisplay* display = gdk_window_get_display(window);
  g_autofree GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    g_autoptr(GdkEvent) ev = gdk_event_new(type);
    // The extra reference is needed because freeing the event releases its window.
    ev->key.window = GDK_WINDOW(g_object_ref(window));
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = modifiers;
    ev->key.keyval = keyval;
    if (n > 0) {
      ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      ev->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(ev);
  }
  ASSERT_TRUE(harness().wait_for_js("return window.__keyups > " + std::to_string(seen) + ";")) << "key not delivered";
  settle();
}

void PageTest::type(std::string_view ascii) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  for (char c : ascii) {
    // Each byte is mapped to a keyval as a Unicode code point, so only ASCII input maps as
    // expected.
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
    g_autofree GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n);
    // Level 1 of a key is its shifted level; for 'A' on a usual layout, Shift is added.
    const bool shifted = n > 0 && keys[0].level == 1;
    key(keyval, shifted ? GDK_SHIFT_MASK : 0);
  }
}

bool PageTest::wait_calls(std::string_view name, std::size_t n, std::chrono::milliseconds limit) {
  return harness().pump_until([&] { return backend().count(name) >= n; }, limit);
}

// Waits until the page's own viewport reports the requested size, because GTK applies the resize
// later.
void PageTest::resize(int width, int height) {
  gtk_window_resize(harness().window(), width, height);
  const std::string check =
      "return innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height) + ";";
  ASSERT_TRUE(harness().wait_for_js(check)) << "window did not reach " << width << "x" << height;
}

}  // namespace page_test
