/*
 * Runs a GTK/WebKit application whose windows show pages served from embedded files under a
 * private scheme, and bridges page code to native command handlers and native events back to the
 * pages. Builder::build creates the shared AppInner and web context, and App::run opens the
 * configured windows, calls the setup hook, then runs the GTK main loop. Page calls reach
 * on_message, which checks the window's permission and then either handles listen/unlisten itself
 * or passes a Call to the command handler; ReplyState answers each call once, on the main thread.
 * Events from any thread go through send or try_send, are counted in EventFlow::pending and
 * batched by post_event. deliver evaluates them in listening windows, on_evaluated gives the count
 * back through release, and flush drains the outbox when room returns.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "json_text.hpp"
#include "webview/bridge_script.hpp"
#include "webview/main_thread.hpp"
#include "webview/native.hpp"
#include "webview/outbox.hpp"
#include "webview/rendering.hpp"
#include "webview/webview.hpp"

namespace ladderline::webview {

// Decides whether serve attaches a Content-Security-Policy header to a served file.
bool is_html(const EmbeddedFile& file);

namespace detail {

using nlohmann::json;

// Lets a unique_ptr own one GObject reference and drop it with g_object_unref.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

// Lets a unique_ptr own one script-message reply reference, as finish does.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// One entry per opened window, held in AppInner::windows until App's destructor clears the list.
// Its address is the user data of the window's signals, and unique_ptr keeps that address fixed as
// the vector grows. On destroy, window and view become null, so find, deliver and replay skip it.
struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Object<WebKitUserContentManager> ucm;
  // listen raises a name's count and unlisten lowers it, erasing it at zero; deliver sends only
  // names whose count is above zero.
  std::map<std::string, int, std::less<>> listeners;  // event name -> subscriptions of the page
  // Weak so the window's handlers do not keep the app alive; on_script_message rejects calls once
  // the app is gone.
  std::weak_ptr<AppInner> app;
};

// Shared by every copy of the Reply given to the command handler. It holds the native reply until
// take hands it out once, from whichever thread answers first. If every holder drops it
// unanswered, the destructor rejects the call.
struct ReplyState {
  std::mutex mutex;
  bool answered = false;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::shared_ptr<GWeakRef> view;  // the calling page's view
  std::string command;

  // A weak reference, so a late answer does not keep a closed view alive; the deleter clears it
  // before freeing it.
  static std::shared_ptr<GWeakRef> weak(WebKitWebView* v) {
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, v);
    return {ref, [](GWeakRef* r) {
              g_weak_ref_clear(r);
              delete r;
            }};
  }

  // Main thread only; takes over both references.
  static void finish(WebKitScriptMessageReply* native_reply, JSCContext* js_context,
                     const std::shared_ptr<GWeakRef>& view, bool ok, const std::string& text) {
    // Adopts both references taken in on_message, so they are dropped once the reply is sent.
    const std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply(native_reply);
    g_autoptr(JSCContext) js = js_context;
    if (ok) {
      g_autoptr(JSCValue) value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply.get(), value);
    } else {
      webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
    }
    // The page's code awaiting the answer runs when the next script the web process runs ends:
    // this one, so it comes before every event handed over after the answer.
    g_autoptr(GObject) page = view ? static_cast<GObject*>(g_weak_ref_get(view.get())) : nullptr;
    if (page)
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page), "void 0", -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  }

  // Takes the native reply out exactly once.
  bool take(WebKitScriptMessageReply*& reply_out, JSCContext*& js_out) {
    // The flag is set under the mutex, so concurrent answers from several threads and the
    // destructor cannot both get the native reply.
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    reply_out = std::exchange(reply, nullptr);
    js_out = std::exchange(js, nullptr);
    return true;
  }

  void answer(bool ok, std::string text) {
    WebKitScriptMessageReply* r = nullptr;
    JSCContext* j = nullptr;
    if (!take(r, j)) return;
    // WebKit objects are only touched on the main thread, so the reply is finished there. The view
    // reference is copied into the task so it does not depend on this state staying alive.
    main_thread::post([r, j, view = view, ok, text = std::move(text)] { finish(r, j, view, ok, text); });
  }

  // Only takes effect when nothing answered before; otherwise take refuses and this does nothing.
  ~ReplyState() { answer(false, fmt::format("Command {} gave no answer", command)); }
};

// One event on its way to the pages.
struct QueuedEvent {
  std::string name;
  std::shared_ptr<const std::string> script;  // its dispatch in the page
  std::uint64_t seq = 0;                      // the order of emission
  bool latest = false;                        // only its latest value counts: a page that starts
                                              // listening to the name is given that value
};

// The way from the emitters to the web process is bounded: at most `max_events_pending` events
// are handed over and not yet evaluated, whether they still wait for the main thread or are in
// flight to the web process. Beyond that, while the page is behind, events wait in the outbox,
// where those that keep only their latest value (or latest n) are replaced by newer ones; so an
// emitter never waits for the page and memory stays bounded.
struct EventFlow {
  std::mutex mutex;
  // Events handed over and not yet evaluated. deliver raises it when an event goes to several
  // windows, replay adds what it sends, and release subtracts when an evaluation ends.
  std::size_t pending = 0;
  Outbox<QueuedEvent> outbox;
  // Set while a flush is posted, so release posts at most one at a time.
  bool flush_scheduled = false;
  std::vector<std::function<void()>> waiting;  // producers told Full
  // Raised under the mutex for every event, giving each a unique, rising seq.
  std::uint64_t last_seq = 0;
  struct Latest {
    std::uint64_t seq = 0;
    std::shared_ptr<const std::string> script;
    bool handed = false;  // gone to the pages listening at that time
  };
  // Per event name, the newest value sent with Keep::latest; replay reads it to catch up a page
  // that starts listening.
  std::map<std::string, Latest, std::less<>> latest;
};

// Shared state behind App, AppHandle, WindowHandle and EventBatch, which hold it by shared_ptr;
// windows, evaluations and the scheme handler hold only weak pointers.
struct AppInner : std::enable_shared_from_this<AppInner> {
  Context context;
  SetupHook setup;
  CommandHandler handler;
  std::vector<std::string> document_start_scripts;
  EventFlow events;

  std::mutex state_mutex;
  // Type-keyed values from manage_erased; the first value stored for a type stays.
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::mutex open_mutex;
  // Labels of open windows under their own mutex, so other threads can check them; on_destroy
  // removes them.
  std::set<std::string, std::less<>> open_windows;
  bool started = false;
  bool running = false;  // run(): the last closed window ends the process

  // Main thread only.
  Object<WebKitWebContext> web_context;
  std::vector<std::unique_ptr<WindowEntry>> windows;

  // A linear search that skips destroyed entries; main thread only, since the window pointers
  // change there.
  WindowEntry* find(std::string_view label) {
    for (auto& w : windows)
      if (w->window && w->label == label) return w.get();
    return nullptr;
  }

  // send and try_send check this to drop events once no window is left.
  bool all_closed() {
    std::lock_guard lock(open_mutex);
    return open_windows.empty();
  }

  bool is_open(std::string_view label) {
    std::lock_guard lock(open_mutex);
    return open_windows.find(label) != open_windows.end();
  }

  // The first permission that lists both the window label and the exact origin wins; null means
  // the window may call no command. Example: window "main" showing the page origin needs a
  // permission with "main" in windows and that origin in origins.
  const Permission* permission_for(const std::string& label, const std::string& origin) const {
    for (const auto& p : context.permissions) {
      const bool window_ok = std::find(p.windows.begin(), p.windows.end(), label) != p.windows.end();
      const bool origin_ok = std::find(p.origins.begin(), p.origins.end(), origin) != p.origins.end();
      if (window_ok && origin_ok) return &p;
    }
    return nullptr;
  }

  void open_window(const WindowConfig& cfg);
  void on_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(const std::vector<QueuedEvent>& batch);
  void post_event(QueuedEvent event);
  bool send(std::string_view event, const std::string& json, Keep keep);
  AppHandle::EmitOutcome try_send(std::string_view event, const std::string& json, std::function<void()>& on_room);
  void release(std::size_t n);
  void flush();
  void replay(WindowEntry& window, const std::string& event);
};

// Events handed over one after another, with no other work for the main thread between them:
// each window gets them as one script, so the web process runs them in one task.
struct EventBatch final : main_thread::Batch {
  // A batch stays short enough that its script does not hold up the page's other work.
  static constexpr std::size_t most_events = 64;
  // Keeps AppInner alive until the batch has run.
  std::shared_ptr<AppInner> app;
  std::vector<QueuedEvent> events;
  // Runs as one main-thread task, so each window evaluates the whole batch as a single script.
  void run() override { app->deliver(events); }
};

// Builds AppHandle, WindowHandle and Reply from inner objects, and reads an AppHandle's inner
// pointer, all in one place.
struct Access {
  static std::shared_ptr<AppInner> inner(const AppHandle& h) { return h.inner_; }
  static AppHandle handle(std::shared_ptr<AppInner> inner) { return AppHandle(std::move(inner)); }
  static WindowHandle window(std::shared_ptr<AppInner> inner, std::string label) {
    return WindowHandle(std::move(inner), std::move(label));
  }
  static Reply reply(std::shared_ptr<ReplyState> s) { return Reply(std::move(s)); }
};

namespace {

std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string_view u(uri);
  const auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto host_end = u.find_first_of("/?#", scheme_end + 3);
  return std::string(u.substr(0, host_end));
}

// Answers page-scheme requests from the embedded files, only for the page origin. Its user data is
// the weak app pointer registered in build, so once the app is gone every request fails as not
// found.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto app = static_cast<std::weak_ptr<AppInner>*>(data)->lock();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The root path maps to index.html.
  if (path.empty() || path == "/") path = "/index.html";

  const EmbeddedFile* file = nullptr;
  if (app && origin_of(uri.c_str()) == page_origin) {
    // The loop does not stop at a match, so the last file with the path wins.
    for (const auto& f : app->context.page.files)
      if (f.path == path) file = &f;
  }
  if (!file) {
    g_autoptr(GError) err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }

  // The GBytes owns the body string and deletes it through its free function, so the text lives as
  // long as WebKit reads the stream.
  auto* body = new std::string(decompress(*file));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", file->mime_type.c_str());
  if (is_html(*file)) {
    // app is non-null here, since file is only set after the app was locked.
    const auto csp = csp_for(app->context.csp, app->context.page, *file);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// Returning TRUE tells WebKit the reply is taken care of, either here or later through
// on_message's Reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (auto app = entry->app.lock()) {
    app->on_message(entry, value, reply);
  } else {
    webkit_script_message_reply_return_error_message(reply, "The application has ended");
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts with no subscriptions. No old document can come back with the ones it
  // made: nothing leaves the page's origin and the back/forward page cache is off.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowEntry*>(data)->listeners.clear();
}

// The window shows its own page only: a link, a script, a form or a drop that would take it
// elsewhere (and feed a foreign page the bridge) is refused, and so is every new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Every request for a new window is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, keep WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // A navigation whose target shares the page origin goes ahead; any other target is ignored.
  if (origin_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))) == page_origin) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A window without drag-and-drop: the shell takes every drag over the view so the web view never
// sees one, and nothing can be dropped.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  // Action 0 tells the drag source that nothing can be dropped here.
  gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  // The drop is finished as failed, and nothing is deleted at the source.
  gtk_drag_finish(drag, FALSE, FALSE, time);
  return TRUE;
}

// Stopping the emission keeps WebKit's own drag handler from running.
void on_drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer) {
  g_signal_stop_emission_by_name(view, "drag-leave");
}

void on_drag_data(GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer) {
  // Stops WebKit from receiving the dragged data.
  g_signal_stop_emission_by_name(view, "drag-data-received");
}

// Editing actions stay in the context menu; none that loads, opens or saves anything.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  static constexpr WebKitContextMenuAction editing[] = {
      WEBKIT_CONTEXT_MENU_ACTION_COPY,          WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,         WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
  };
  // From the end, so positions ahead stay valid; a separator stays only between two kept items.
  bool kept_after = false;
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const auto action = webkit_context_menu_item_get_stock_action(item);
    const bool editing_item = std::find(std::begin(editing), std::end(editing), action) != std::end(editing);
    // Example: items [Back, sep, Copy, sep, Paste], walked from the end: Paste is kept, both
    // separators are kept because a kept item follows each, Copy is kept, and Back is removed. The
    // leading separator goes next, leaving [Copy, sep, Paste].
    if (separator ? !kept_after : !editing_item) {
      webkit_context_menu_remove(menu, item);
    } else {
      kept_after = !separator;
    }
  }
  if (webkit_context_menu_get_n_items(menu) > 0 &&
      webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, 0)))
    webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, 0));
  // TRUE for an empty menu stops WebKit from showing it.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Nulling the pointers makes find, deliver and replay skip the entry. When the last window closes
// while run is active, the main loop quits.
void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->window = nullptr;
  entry->view = nullptr;
  auto app = entry->app.lock();
  if (!app) return;
  bool last;
  {
    std::lock_guard lock(app->open_mutex);
    app->open_windows.erase(entry->label);
    last = app->open_windows.empty();
  }
  if (last && app->running) gtk_main_quit();
}

// Allocated for each evaluate call and freed in on_evaluated; events is how much to give back to
// pending.
struct Evaluation {
  std::weak_ptr<AppInner> app;
  std::size_t events;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Only the count matters here: the value and any error are dropped.
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  // The count is only released if the app is still alive.
  if (auto app = evaluation->app.lock()) app->release(evaluation->events);
}

std::string js_string(std::string_view text) { return ladderline::json_text::json_string(text); }

// Handing the page a string to parse costs it less than a large object literal.
std::string dispatch_script(std::string_view event, const std::string& payload) {
  // The event name and payload go in as JSON string literals, so the page parses the payload text
  // instead of compiling an object literal.
  return fmt::format("window.__BRIDGE_DISPATCH__({}, JSON.parse({}))", js_string(event), js_string(payload));
}

}  // namespace

// Builds the GTK window and web view for one configuration and registers it, on the main thread.
// The entry's address is given to the signals before the entry moves into windows.
void AppInner::open_window(const WindowConfig& cfg) {
  auto entry = std::make_unique<WindowEntry>();
  entry->label = cfg.label;
  entry->app = weak_from_this();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.inner_size.width, cfg.inner_size.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (cfg.min_inner_size) {
    geometry.min_width = cfg.min_inner_size->width;
    geometry.min_height = cfg.min_inner_size->height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.max_inner_size) {
    geometry.max_width = cfg.max_inner_size->width;
    geometry.max_height = cfg.max_inner_size->height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  // Geometry hints are set only when a minimum or maximum size was given.
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_deletable(win, cfg.closable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_keep_below(win, cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  gtk_window_set_accept_focus(win, cfg.focusable);
  gtk_window_set_focus_on_map(win, cfg.focus);
  if (cfg.visible_on_all_workspaces) gtk_window_stick(win);
  if (cfg.maximized) gtk_window_maximize(win);
  if (cfg.fullscreen) gtk_window_fullscreen(win);

  const auto& icon = context.icon;
  // The icon is used only when the buffer holds width × height RGBA bytes. Example: a 32×32 icon
  // needs 4096 bytes; any other size leaves the window without it.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    g_autoptr(GBytes) bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(win, pixbuf);
  }

  entry->ucm.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = entry->ucm.get();
  // The bridge script comes before the configured document-start scripts, and all of them go only
  // into the top frame.
  if (context.global_page_object) {
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                                nullptr);
    webkit_user_content_manager_add_script(ucm, script);
  }
  for (const auto& source : document_start_scripts) {
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                                nullptr);
    webkit_user_content_manager_add_script(ucm, script);
  }
  // The signal detail is the handler name, so only messages sent to the bridge handler reach
  // on_script_message.
  const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), entry.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, bridge_handler_name, nullptr);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, cfg.javascript);
  if (software_rendering())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The back/forward page cache stays off, which on_load_changed relies on when it clears
  // subscriptions.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // With drops handled by the web view, text lands in a field as in any entry; a file or a link
  // dropped elsewhere becomes a navigation, which the policy above refuses.
  if (!cfg.drag_drop) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  entry->window = window;
  entry->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry.get());
  {
    std::lock_guard lock(open_mutex);
    // The label is marked open before loading, so get_window and send see the window at once.
    open_windows.insert(cfg.label);
  }

  // Example: url "/index.html" and url "index.html" both load page_origin + "/index.html".
  const std::string url = std::string(page_origin) + "/" + (cfg.url.starts_with("/") ? cfg.url.substr(1) : cfg.url);
  webkit_web_view_load_uri(entry->view, url.c_str());
  if (cfg.visible) gtk_widget_show_all(window);
  if (cfg.focus && cfg.visible) gtk_window_present(win);
  windows.push_back(std::move(entry));
}

// Every path answers exactly once: here through reject or resolve, through the handler, or through
// ReplyState's destructor when the handler keeps no copy.
void AppInner::on_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* native_reply) {
  auto state = std::make_shared<ReplyState>();
  state->reply = webkit_script_message_reply_ref(native_reply);
  // Both references are given back in ReplyState::finish.
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  if (entry->view) state->view = ReplyState::weak(entry->view);
  Reply reply = Access::reply(state);

  std::string name;
  json args = json::object();
  if (jsc_value_is_object(value)) {
    g_autoptr(JSCValue) cmd = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(cmd)) {
      g_autofree char* text = jsc_value_to_string(cmd);
      name = text;
    }
    g_autoptr(JSCValue) raw_args = jsc_value_object_get_property(value, "args");
    // args left out, undefined or null stays an empty object.
    if (!jsc_value_is_undefined(raw_args) && !jsc_value_is_null(raw_args)) {
      g_autofree char* text = jsc_value_to_json(raw_args, 0);
      // Parsing without exceptions gives a discarded value on bad text, and null text gives null;
      // both fail the object check below.
      args = text ? json::parse(text, nullptr, false) : json();
    }
  }
  state->command = name;
  if (name.empty()) {
    reply.reject("Malformed command call");
    return;
  }

  // The origin comes from the view's current URI, so a page that has left the page origin matches
  // no permission.
  const auto* permission = entry->view ? permission_for(entry->label, origin_of(webkit_web_view_get_uri(entry->view)))
                                       : nullptr;
  if (!permission) {
    reply.reject(fmt::format("Command {} not allowed on window {}", name, entry->label));
    return;
  }
  if (!args.is_object()) {
    reply.reject(fmt::format("invalid args for command `{}`: expected a map", name));
    return;
  }

  // listen and unlisten are handled here and are also checked against the permission's own shell
  // command list.
  const bool shell_command = name == listen_command || name == unlisten_command;
  if (shell_command) {
    const auto& allowed = permission->shell_commands;
    const auto event = args.find("event");
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      reply.reject(fmt::format("Command {} not allowed on window {}", name, entry->label));
    } else if (event == args.end() || !event->is_string()) {
      reply.reject(fmt::format("invalid args `event` for command `{}`: expected a string", name));
    } else {
      const auto key = event->get<std::string>();
      if (name == listen_command) {
        // Only the first subscription replays. Example: listen, listen, unlisten leaves a count of
        // 1, so events still arrive.
        if (++entry->listeners[key] == 1) replay(*entry, key);
      } else if (auto it = entry->listeners.find(key); it != entry->listeners.end() && --it->second <= 0) {
        entry->listeners.erase(it);
      }
      reply.resolve(nullptr);
    }
    return;
  }

  Call call{Access::handle(shared_from_this()), Access::window(shared_from_this(), entry->label), name,
            std::move(args), reply};
  bool handled = false;
  try {
    // A missing handler counts as not handled.
    handled = handler && handler(call);
  } catch (const std::exception& e) {
    // If the handler already answered before throwing, this reject changes nothing, since take
    // refuses a second answer.
    reply.reject(e.what());
    return;
  }
  if (!handled) reply.reject(fmt::format("Command {} not found", name));
}

// Each event is counted once in `events.pending`. An evaluation carries the count of the events
// in it: an event that goes to no window gives its count back, one for several windows takes more.
void AppInner::deliver(const std::vector<QueuedEvent>& batch) {
  struct Script {
    WebKitWebView* view;
    std::string text;
    std::size_t events = 0;
  };
  std::vector<Script> scripts;
  std::size_t counted = 0;
  for (auto& w : windows) {
    if (!w->view) continue;
    // Each window gets one script holding the batch's events it listens to.
    Script script{w->view, {}};
    for (const auto& e : batch) {
      const auto it = w->listeners.find(e.name);
      if (it == w->listeners.end() || it->second <= 0) continue;
      // Events are joined with ";\n" in batch order.
      if (script.events++ > 0) script.text += ";\n";
      script.text += *e.script;
    }
    if (script.events == 0) continue;
    counted += script.events;
    scripts.push_back(std::move(script));
  }
  {
    std::lock_guard lock(events.mutex);
    for (const auto& e : batch) {
      if (!e.latest) continue;
      const auto it = events.latest.find(e.name);
      // Marks a value handed only while it is still the newest for its name; a newer value sent
      // since then stays unhanded.
      if (it != events.latest.end() && it->second.seq == e.seq) it->second.handed = true;
    }
    // Example: with 3 events and two windows that listen to all of them, counted is 6 and pending
    // rises by 3, since the batch had already counted 3.
    if (counted > batch.size()) events.pending += counted - batch.size();
  }
  for (auto& s : scripts)
    webkit_web_view_evaluate_javascript(s.view, s.text.data(), static_cast<gssize>(s.text.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, new Evaluation{weak_from_this(), s.events});
  // Example: with 3 events and only one window listening to one of them, counted is 1 and 2 are
  // released at once.
  if (counted < batch.size()) release(batch.size() - counted);
}

// The caller has counted the event in `events.pending`.
void AppInner::post_event(QueuedEvent event) {
  // The event joins the last posted task when that task is an EventBatch of this app with fewer
  // than 64 events, so events posted back to back share one script per window; otherwise a new
  // batch is posted.
  const bool joined = main_thread::join_last([&](main_thread::Batch& last) {
    auto* batch = dynamic_cast<EventBatch*>(&last);
    if (!batch || batch->app.get() != this || batch->events.size() >= EventBatch::most_events) return false;
    batch->events.push_back(std::move(event));
    return true;
  });
  if (joined) return;
  auto batch = std::make_shared<EventBatch>();
  batch->app = shared_from_this();
  batch->events.push_back(std::move(event));
  main_thread::post(std::move(batch));
}

bool AppInner::send(std::string_view name, const std::string& json, Keep keep) {
  // Once every window is closed, events are dropped and false is returned.
  if (all_closed()) return false;
  // The dispatch script is built before taking the lock.
  QueuedEvent event{std::string(name), std::make_shared<const std::string>(dispatch_script(name, json)), 0,
                    keep.kind == Keep::Kind::Latest};
  bool now;
  {
    std::lock_guard lock(events.mutex);
    event.seq = ++events.last_seq;
    // The newest value is recorded at send time, even when the event waits in the outbox; it stays
    // unhanded until deliver sees the same seq.
    if (event.latest) events.latest[event.name] = {event.seq, event.script, false};
    // Nothing may pass what already waits.
    now = events.outbox.empty() && events.pending < AppHandle::max_events_pending;
    if (now) {
      ++events.pending;
    } else {
      // keep decides which waiting events this one replaces in the outbox.
      events.outbox.push(name, std::move(event), keep);
    }
  }
  if (now) post_event(std::move(event));
  return true;
}

AppHandle::EmitOutcome AppInner::try_send(std::string_view name, const std::string& json,
                                          std::function<void()>& on_room) {
  if (all_closed()) return AppHandle::EmitOutcome::Gone;
  QueuedEvent event{std::string(name), nullptr, 0, false};
  {
    std::lock_guard lock(events.mutex);
    // Full also when the outbox holds anything, so a try never passes waiting events. on_room is
    // kept and called once room returns.
    if (!events.outbox.empty() || events.pending >= AppHandle::max_events_pending) {
      events.waiting.push_back(std::move(on_room));
      return AppHandle::EmitOutcome::Full;
    }
    event.seq = ++events.last_seq;
    ++events.pending;
  }
  // The seq and the pending count are taken first; the script is built after the lock is released.
  // A try never records a latest value.
  event.script = std::make_shared<const std::string>(dispatch_script(name, json));
  post_event(std::move(event));
  return AppHandle::EmitOutcome::Sent;
}

void AppInner::release(std::size_t n) {
  bool schedule = false;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(events.mutex);
    // Subtracted before the check below, so a finished evaluation may be what frees room.
    events.pending -= n;
    // Waiting for half the limit lets each round hand over a run, not one event.
    if (events.pending <= AppHandle::max_events_pending / 2) {
      if (!events.outbox.empty()) {
        schedule = !events.flush_scheduled;
        events.flush_scheduled = true;
      } else {
        wake.swap(events.waiting);
      }
    }
  }
  // Behind every hand-over queued so far, which the outbox's events must not pass.
  if (schedule) main_thread::post([app = shared_from_this()] { app->flush(); });
  // The wake callbacks run outside the lock, so they may call try_emit_json again.
  for (auto& fn : wake) fn();
}

void AppInner::flush() {
  for (;;) {
    std::vector<QueuedEvent> batch;
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(events.mutex);
      // The room is the free part of the limit, capped at one batch. The inner min keeps it from
      // underflowing when replays or several windows have pushed pending past the limit. Example:
      // with pending 10 below the limit, room is min(64, 10) = 10.
      const std::size_t room = std::min(EventBatch::most_events, AppHandle::max_events_pending -
                                                                     std::min(events.pending, AppHandle::max_events_pending));
      while (!events.outbox.empty() && batch.size() < room) batch.push_back(events.outbox.pop().value);
      events.pending += batch.size();
      if (batch.empty()) {
        events.flush_scheduled = false;
        // Waiting producers are woken only once the outbox is empty and pending is at most half
        // the limit, the same rule release uses.
        if (events.outbox.empty() && events.pending <= AppHandle::max_events_pending / 2) wake.swap(events.waiting);
      }
    }
    if (batch.empty()) {
      for (auto& fn : wake) fn();
      return;
    }
    // flush already runs on the main thread, so it delivers directly and loops until the outbox is
    // empty or there is no room.
    deliver(batch);
  }
}

// A page that starts listening to a name gets that name's latest value, when it has gone by
// already, together with the latest values it listens to that came after it, in their order:
// what the page shows is then what it would show had it listened all along.
void AppInner::replay(WindowEntry& window, const std::string& name) {
  // A closed window gets nothing.
  if (!window.view) return;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> values;
  {
    std::lock_guard lock(events.mutex);
    const auto it = events.latest.find(name);
    // One still to come reaches the page anyway.
    if (it == events.latest.end() || !it->second.handed) return;
    for (const auto& [other, value] : events.latest) {
      // Only handed values at or after the asked name's seq, for names the window listens to. This
      // includes the asked name itself, since listen raised its count before calling here.
      if (!value.handed || value.seq < it->second.seq) continue;
      const auto listening = window.listeners.find(other);
      if (listening != window.listeners.end() && listening->second > 0) values.emplace_back(value.seq, value.script);
    }
    // Counted so that on_evaluated's release balances them.
    events.pending += values.size();
  }
  // Sorted by seq, so the page sees the values in the order they were sent.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [seq, script] : values) {
    if (!text.empty()) text += ";\n";
    text += *script;
  }
  webkit_web_view_evaluate_javascript(window.view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, new Evaluation{weak_from_this(), values.size()});
}

}  // namespace detail

using detail::Access;
using detail::AppInner;

// --- Reply ---------------------------------------------------------------------------------

void Reply::resolve(const nlohmann::json& value) const {
  std::string text;
  try {
    // dump can throw, for example on invalid UTF-8 in a string, and then the call is rejected with
    // that message.
    text = value.dump();
  } catch (const std::exception& e) {
    s_->answer(false, e.what());
    return;
  }
  s_->answer(true, std::move(text));
}

// The text is passed on as the result without being checked.
void Reply::resolve_json(std::string json) const { s_->answer(true, std::move(json)); }

void Reply::reject(std::string error) const { s_->answer(false, std::move(error)); }

bool Reply::answered() const {
  std::lock_guard lock(s_->mutex);
  return s_->answered;
}

// --- WindowHandle --------------------------------------------------------------------------

namespace {

// The label is checked under open_mutex now, and fn runs later on the main thread, where the entry
// is looked up again in case the window was destroyed in between. No error means only that the
// call was posted.
WindowError on_window(const std::shared_ptr<AppInner>& app, const std::string& label,
                      std::function<void(GtkWindow*)> fn) {
  if (!app || !app->is_open(label)) return fmt::format("window `{}` not found", label);
  main_thread::post([app, label, fn = std::move(fn)] {
    if (auto* entry = app->find(label)) fn(GTK_WINDOW(entry->window));
  });
  return std::nullopt;
}

}  // namespace

WindowError WindowHandle::set_title(std::string title) const {
  return on_window(app_, label_, [title = std::move(title)](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
}

WindowError WindowHandle::set_always_on_top(bool enabled) const {
  return on_window(app_, label_, [enabled](GtkWindow* w) { gtk_window_set_keep_above(w, enabled); });
}

WindowError WindowHandle::close() const {
  return on_window(app_, label_, [](GtkWindow* w) { gtk_window_close(w); });
}

std::string WindowHandle::title() const {
  // Reads the window list directly, so, like find, it belongs on the main thread; an unknown or
  // closed label gives an empty title.
  auto* entry = app_ ? app_->find(label_) : nullptr;
  const char* t = entry ? gtk_window_get_title(GTK_WINDOW(entry->window)) : nullptr;
  return t ? t : "";
}

// --- AppHandle -----------------------------------------------------------------------------

bool AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception&) {
    // A payload that cannot be dumped is dropped and reported as not sent.
    return false;
  }
  return emit_json(event, std::move(text));
}

bool AppHandle::emit_json(std::string_view event, std::string json) const {
  // Every value of the event is kept while the page is behind.
  return send_json(event, std::move(json), Keep::every());
}

bool AppHandle::send_json(std::string_view event, std::string json, Keep keep) const {
  return inner_ && inner_->send(event, json, keep);
}

AppHandle::EmitOutcome AppHandle::try_emit_json(std::string_view event, std::string& json,
                                                std::function<void()> on_room) const {
  // A handle without an app reports Gone, as try_send does once every window is closed.
  if (!inner_) return EmitOutcome::Gone;
  return inner_->try_send(event, json, on_room);
}

std::size_t AppHandle::events_pending() const {
  // Assumes a handle with an app, unlike emit and get_window.
  std::lock_guard lock(inner_->events.mutex);
  return inner_->events.pending;
}

std::size_t AppHandle::events_waiting() const {
  std::lock_guard lock(inner_->events.mutex);
  return inner_->events.outbox.size();
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (!inner_ || !inner_->is_open(label)) return std::nullopt;
  return WindowHandle(inner_, std::string(label));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(inner_->state_mutex);
  // emplace leaves an existing value of the same type in place and returns false.
  return inner_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->state_mutex);
  const auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second;
}

const Identity& AppHandle::identity() const { return inner_->context.identity; }

// --- App and Builder -----------------------------------------------------------------------

App::~App() {
  if (!inner_) return;
  // Cleared first, so destroying the last window below does not quit the main loop.
  inner_->running = false;
  for (auto& w : inner_->windows)
    if (w->window) gtk_widget_destroy(w->window);
  // Entries are cleared only after their windows are destroyed, since on_destroy still writes to
  // them.
  inner_->windows.clear();
  inner_->web_context.reset();
}

AppHandle App::handle() const { return AppHandle(inner_); }

void App::start() {
  // A second call does nothing, so run after start does not open the windows twice.
  if (inner_->started) return;
  inner_->started = true;
  // The windows open before the setup hook, so the hook can find them by label.
  for (const auto& w : inner_->context.windows) inner_->open_window(w);
  if (inner_->setup) inner_->setup(AppHandle(inner_));
}

void App::run() {
  inner_->running = true;
  start();
  // If setup has already closed every window, the main loop is skipped.
  if (!all_windows_closed()) gtk_main();
  // Runtime threads may still be working: end without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, ending with status 0.
  _exit(0);
}

bool App::all_windows_closed() const {
  std::lock_guard lock(inner_->open_mutex);
  return inner_->open_windows.empty();
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::document_start_script(std::string source) {
  scripts_.push_back(std::move(source));
  return *this;
}

std::unique_ptr<App> Builder::build(Context context) {
  // GTK must be up before the main thread is adopted and any widget or web context is made.
  if (!gtk_init_check(nullptr, nullptr)) throw BuildError("cannot open display");
  main_thread::adopt();
  // Checked after GTK is set up, so a missing display is reported before this error.
  if (context.windows.empty()) throw BuildError("no window configured");

  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->setup = std::move(setup_);
  inner->handler = std::move(handler_);
  inner->document_start_scripts = std::move(scripts_);
  // GLib keeps the first names a process sets.
  static const bool named = [&] {
    g_set_application_name(inner->context.identity.product_name.c_str());
    g_set_prgname(inner->context.package.name.empty() ? inner->context.identity.identifier.c_str()
                                                      : inner->context.package.name.c_str());
    return true;
  }();
  (void)named;

  inner->web_context.reset(webkit_web_context_new());
  // The heap weak pointer is freed by the destroy notify when the web context drops the scheme
  // handler.
  webkit_web_context_register_uri_scheme(
      inner->web_context.get(), page_scheme, detail::serve, new std::weak_ptr<AppInner>(inner),
      [](gpointer p) { delete static_cast<std::weak_ptr<AppInner>*>(p); });
  return std::unique_ptr<App>(new App(std::move(inner)));
}

// --- native access -------------------------------------------------------------------------

GtkWindow* native_window(const AppHandle& app, std::string_view label) {
  auto inner = Access::inner(app);
  // A null handle, an unknown label or a closed window gives null; main thread only, like find.
  auto* entry = inner ? inner->find(label) : nullptr;
  return entry ? GTK_WINDOW(entry->window) : nullptr;
}

WebKitWebView* native_view(const AppHandle& app, std::string_view label) {
  auto inner = Access::inner(app);
  // Gives the view without a new reference, or null under the same conditions as native_window.
  auto* entry = inner ? inner->find(label) : nullptr;
  return entry ? entry->view : nullptr;
}

}  // namespace ladderline::webview
