/*
 * Drives a real shell and web view from the test's thread by turning the GLib main loop itself.
 * The constructor builds the app with a document-start script that records console calls and
 * policy violations into a frozen window.__HARNESS__, then connects the load and dialog signals to
 * Hooks and dialogs_. Every waiting call goes through pump_until, which iterates the loop in
 * bounded steps until a predicate holds. Async WebKit calls, for script evaluation and snapshots,
 * write into a Result on the caller's stack that the loop fills in. console() and violations()
 * read the recorded arrays back through eval().
 */
#include "webview/testing/harness.hpp"

#include <cairo.h>

#include <cstdlib>
#include <optional>

namespace ladderline::webview::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Records what the page shows the user or complains about, before any page script runs.
constexpr const char* recorder_script = R"JS((function () {
  const lines = [];
  const violations = [];
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = function (...args) {
      lines.push({ level: level, text: args.map(function (a) {
        if (a instanceof Error) return String(a.message);
        if (typeof a === 'object' && a !== null) { try { return JSON.stringify(a); } catch (e) { return String(a); } }
        return String(a);
      }).join(' ') });
      original(...args);
    };
  }
  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.effectiveDirective + ' ' + e.blockedURI);
  });
  Object.defineProperty(window, '__HARNESS__', { value: Object.freeze({ lines: lines, violations: violations }) });
})();
)JS";

}  // namespace

// Kept on the heap so the pointer given to GObject stays the same for the harness's life; the
// destructor disconnects by that same pointer.
struct Harness::Hooks {
  Harness* owner = nullptr;
  std::optional<WebKitLoadEvent> last_event;
  // Counts every WEBKIT_LOAD_FINISHED, so a waiter compares against a count taken earlier and no
  // flag ever needs resetting.
  int finished_loads = 0;
};

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* hooks = static_cast<Harness::Hooks*>(data);
  hooks->last_event = event;
  if (event == WEBKIT_LOAD_FINISHED) ++hooks->finished_loads;
}

// Records each alert, confirm or prompt text and answers it at once, accepting a confirm.
// Returning TRUE marks the dialog as handled, so WebKit shows none and the page is not left
// waiting.
gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* dialogs = static_cast<std::vector<std::string>*>(data);
  dialogs->push_back(webkit_script_dialog_get_message(dialog));
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

}  // namespace

Harness::Harness(Context context, CommandHandler handler, SetupHook setup) : hooks_(std::make_unique<Hooks>()) {
  hooks_->owner = this;
  Builder builder;
  builder.invoke_handler(std::move(handler)).setup(std::move(setup)).document_start_script(recorder_script);
  app_ = builder.build(std::move(context));
  app_->start();
  // No main-loop turn has run since start(): the first load's events are all still to come.
  if (WebKitWebView* v = view()) {
    // Each handler gets its own data pointer, hooks_ or &dialogs_, so the destructor can remove
    // each set by that pointer.
    g_signal_connect(v, "load-changed", G_CALLBACK(on_load), hooks_.get());
    g_signal_connect(v, "script-dialog", G_CALLBACK(on_dialog), &dialogs_);
  }
}

// The handlers are removed while app_ still exists, because view() reaches the web view through
// app_. After the reset, pump() runs whatever the shutdown left pending on the main loop.
Harness::~Harness() {
  if (WebKitWebView* v = view()) g_signal_handlers_disconnect_by_data(v, hooks_.get());
  if (WebKitWebView* v = view()) g_signal_handlers_disconnect_by_data(v, &dialogs_);
  app_.reset();
  pump();
}

// Runs non-blocking iterations until one dispatches nothing; it returns once the loop is idle and
// does not wait for work that arrives later.
void Harness::pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// pred is checked before each iteration, so a predicate that is already true returns at once. The
// deadline is checked only between iterations, so a call can overrun limit by about one 20 ms step
// plus the work dispatched in it.
bool Harness::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    // Blocking iterations wake on any source; a short timer bounds each one.
    bool fired = false;
    const guint tick = g_timeout_add(
        20,
        [](gpointer p) {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    // When another source woke the iteration first, the timer is still pending; its callback would
    // then write to fired after this frame is gone, so it is removed here. A timer that fired has
    // already removed itself.
    if (!fired) g_source_remove(tick);
  }
  return true;
}

void Harness::wait_loaded() {
  // Any finished load counts, including one that finished before this call, so calling this again
  // returns at once.
  if (!pump_until([&] { return hooks_->finished_loads > 0; }, timeout))
    throw std::runtime_error("timed out waiting for the page to load");
}

void Harness::wait_next_load() {
  // Only a load that finishes after this snapshot of the count ends the wait.
  const int seen = hooks_->finished_loads;
  if (!pump_until([&] { return hooks_->finished_loads > seen; }, timeout))
    throw std::runtime_error("timed out waiting for the page to load");
}

// The body runs inside an async arrow function in the page, so return sets the value and await
// works. For example, "return 1+1;" makes the page answer the text 2, which is parsed here into
// the JSON number 2; a body that returns nothing answers the text null.
json Harness::eval(std::string_view body, std::string_view label) {
  WebKitWebView* v = view(label);
  if (!v) throw std::runtime_error("no web view for window " + std::string(label));
  struct Result {
    bool done = false;
    std::optional<json> value;
    std::string error;
  } result;
  // The body's value goes through JSON.stringify in the page so every type arrives the same way.
  const std::string wrapped = "const __value = await (async () => {" + std::string(body) +
                              "\n})(); return __value === undefined ? 'null' : JSON.stringify(__value);";
  webkit_web_view_call_async_javascript_function(
      v, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          r->error = error ? error->message : "unknown script error";
        } else {
          g_autofree char* text = jsc_value_to_string(value);
          // Parsing with exceptions switched off, so a text that is not JSON does not throw inside
          // the GLib callback.
          r->value = json::parse(text ? text : "null", nullptr, false);
        }
        r->done = true;
      },
      &result);
  if (!pump_until([&] { return result.done; }, timeout)) {
    // The callback still refers to `result`: wait for it rather than leave it dangling.
    pump_until([&] { return result.done; }, std::chrono::hours(1));
    throw std::runtime_error("timed out evaluating script");
  }
  // A page script that throws or rejects arrives as a GError; its message becomes the ScriptError.
  if (!result.error.empty()) throw ScriptError(result.error);
  return result.value.value_or(json());
}

std::string Harness::eval_text(std::string_view body, std::string_view label) {
  const auto v = eval(body, label);
  // A string comes back without its JSON quotes; anything else comes back as compact JSON text, so
  // 3 gives "3".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

void Harness::emit(std::string_view event, const json& payload) {
  // pump() dispatches the delivery that emit hands to the main thread before this returns.
  app().emit(event, payload);
  pump();
}

bool Harness::wait_for_js(std::string_view body, std::chrono::milliseconds limit, std::string_view label) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Only a result equal to JSON true ends the wait; a truthy 1 or "yes" does not. A script that
    // throws lets its ScriptError escape this loop.
    if (eval(body, label) == json(true)) return true;
    if (Clock::now() >= deadline) return false;
    // With a predicate that is never true, pump_until becomes a 20 ms pause that keeps running the
    // main loop.
    pump_until([] { return false; }, 20ms);
  }
}

void Harness::press_key(unsigned keyval, unsigned modifiers, std::string_view label) {
  WebKitWebView* v = view(label);
  if (!v) throw std::runtime_error("no web view for window " + std::string(label));
  GtkWidget* widget = GTK_WIDGET(v);
  // Focus comes first so the synthetic events reach the web view as real keyboard input would.
  // Both events target the widget's own GdkWindow.
  gtk_widget_grab_focus(widget);
  GdkWindow* target = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_window_get_display(target);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  g_autofree GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  guint16 keycode = 0;
  guint8 group = 0;
  // The hardware keycode and group come from the first keymap entry for keyval. A keyval with no
  // entry is sent with keycode 0 and group 0.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys) && n_keys > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
    group = static_cast<guint8>(keys[0].group);
  }
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    g_autoptr(GdkEvent) event = gdk_event_new(type);
    // The event releases its window reference when g_autoptr frees it, so a reference is taken
    // here.
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.hardware_keycode = keycode;
    event->key.group = group;
    gdk_event_set_device(event, keyboard);
    // Dispatched synchronously, as the main loop would dispatch a real event: the press first,
    // then the release.
    gtk_main_do_event(event);
  }
  pump();
}

void Harness::type_text(std::string_view text, std::string_view label) {
  // Each byte is taken as a code point, so 'a' (97) becomes GDK_KEY_a.
  for (const char c : text) press_key(gdk_unicode_to_keyval(static_cast<unsigned char>(c)), 0, label);
}

void Harness::snapshot_png(const std::filesystem::path& path, std::string_view label) {
  WebKitWebView* v = view(label);
  if (!v) throw std::runtime_error("no web view for window " + std::string(label));
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } result;
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        g_autoptr(GError) error = nullptr;
        // The surface returned by the finish call belongs to the caller; it is destroyed below
        // once it has been written.
        r->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!r->surface) r->error = error ? error->message : "snapshot failed";
        r->done = true;
      },
      &result);
  // As in eval(), the callback refers to result on this frame, so the call keeps waiting for it
  // before it throws.
  if (!pump_until([&] { return result.done; }, timeout)) {
    pump_until([&] { return result.done; }, std::chrono::hours(1));
    throw std::runtime_error("timed out taking a snapshot");
  }
  if (!result.surface) throw std::runtime_error(result.error);
  std::filesystem::create_directories(path.parent_path());
  const auto status = cairo_surface_write_to_png(result.surface, path.c_str());
  cairo_surface_destroy(result.surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path Harness::artifact_path(std::string_view name) {
  const char* bin = std::getenv("LADDERLINE_BIN_DIR");
  // For example, LADDERLINE_BIN_DIR=/b/bin gives /b/artifacts/<name>. Without that variable the
  // artifacts folder goes under the current directory. Any subfolders in name are created too.
  const std::filesystem::path base = bin ? std::filesystem::path(bin).parent_path() : std::filesystem::current_path();
  auto path = base / "artifacts" / std::filesystem::path(name);
  std::filesystem::create_directories(path.parent_path());
  return path;
}

std::vector<ConsoleLine> Harness::console(std::string_view label) {
  std::vector<ConsoleLine> out;
  // A page where the recorder did not run answers an empty array; a missing level or text becomes
  // an empty string.
  for (const auto& l : eval("return window.__HARNESS__ ? window.__HARNESS__.lines : [];", label))
    out.push_back({l.value("level", ""), l.value("text", "")});
  return out;
}

std::vector<std::string> Harness::violations(std::string_view label) {
  std::vector<std::string> out;
  // Each entry is the recorder's "<directive> <blocked URI>" string.
  for (const auto& v : eval("return window.__HARNESS__ ? window.__HARNESS__.violations : [];", label))
    out.push_back(v.get<std::string>());
  return out;
}

}  // namespace ladderline::webview::testing
