#pragma once
// The web-view application shell over GTK 3 + WebKitGTK 4.1.
//
// The page reaches the native side through the global `window.__BRIDGE__`:
//   __BRIDGE__.invoke(name, args) -> Promise; resolves with the command's JSON result, rejects
//                                    with its error text (a string).
//   __BRIDGE__.listen(name, handler) -> Promise<unlisten function>; handler({event, payload}).
//
// Native side, in short:
//   webview::Builder builder;
//   builder.setup([](AppHandle app) { app.manage(std::make_shared<AppState>(...)); })
//          .invoke_handler([](Call& call) {
//             if (call.name != "get_state") return false;     // -> "Command {} not found"
//             auto state = call.state<AppState>();           // throws CommandError
//             runtime::spawn(answer_later(state, call.reply)); // Reply works from any thread
//             return true;
//           });
//   auto app = builder.build(context);   // throws BuildError
//   app->run();                          // never returns
//
// Threads: the command handler, the set-up hook and every GTK call run on the main thread.
// AppHandle, WindowHandle and Reply are copyable and may be used from any thread; what touches
// the window or the web view is carried to the main thread in order by main_thread::post.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/call_args.hpp"
#include "webview/context.hpp"
#include "webview/outbox.hpp"

namespace ladderline::webview {

namespace detail {
struct AppInner;
struct ReplyState;
struct Access;
std::string type_name(const std::type_info& t);
}  // namespace detail

// Raised while building the application (no display, bad context).
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Outcome of a window operation: empty on success, else the window layer's error text.
using WindowError = std::optional<std::string>;

class WindowHandle {
 public:
  const std::string& label() const { return label_; }
  WindowError set_title(std::string title) const;
  WindowError set_always_on_top(bool enabled) const;
  WindowError close() const;
  // Main thread only (tests): the title as GTK holds it.
  std::string title() const;

 private:
  friend class AppHandle;
  friend struct detail::AppInner;
  friend struct detail::Access;
  WindowHandle(std::shared_ptr<detail::AppInner> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppInner> app_;
  std::string label_;
};

class AppHandle {
 public:
  // Delivers the event to every web view listening to `event`. False when the shell is gone or
  // the payload cannot be serialised. Any thread; never waits.
  bool emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with the payload already serialised; `json` must be one valid JSON text.
  bool emit_json(std::string_view event, std::string json) const;
  // emit_json that never waits and never lets a page that has fallen behind grow the program:
  // once `max_events_pending` events are handed over and not yet evaluated, events wait, in
  // order, and while they wait an event replaces the older ones of its name as `keep` says (it
  // then takes its place at the end). emit_json keeps every event. An event sent with
  // Keep::latest() is also given to a page when it starts listening to its name.
  bool send_json(std::string_view event, std::string json, Keep keep) const;

  enum class EmitOutcome { Sent, Full, Gone };
  // emit_json for a producer that can wait. While `max_events_pending` events wait for the main
  // thread or for the web process, or others wait beyond them, it leaves `json` as it is,
  // answers Full and calls `on_room` once (from any thread) when there is room again; the caller
  // then tries again. Gone: the shell or every window is gone.
  EmitOutcome try_emit_json(std::string_view event, std::string& json, std::function<void()> on_room) const;
  static constexpr std::size_t max_events_pending = 256;
  // Tests: events handed over that the web process has not yet evaluated, and those waiting
  // beyond them.
  std::size_t events_pending() const;
  std::size_t events_waiting() const;
  // The window with this label, none when it does not exist (any more).
  std::optional<WindowHandle> get_window(std::string_view label) const;
  std::optional<WindowHandle> main_window() const { return get_window("main"); }

  // Registers the one managed value of type T. When one of that type is already registered the
  // existing one stays, `value` is dropped and false is returned.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The managed value of type T, null when none is registered yet.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  const Identity& identity() const;

 private:
  friend struct detail::AppInner;
  friend struct detail::Access;
  friend class App;
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::AppInner> inner_;
};

// The answer to one page call, given once from any thread; later answers are ignored. When the
// last copy goes unanswered the call is rejected, so no page promise waits for ever.
class Reply {
 public:
  void resolve(const nlohmann::json& value) const;
  // The same with the result already serialised; `json` must be one valid JSON text.
  void resolve_json(std::string json) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  friend struct detail::AppInner;
  friend struct detail::Access;
  explicit Reply(std::shared_ptr<detail::ReplyState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ReplyState> s_;
};

// One call from the page, handed to the command handler on the main thread.
struct Call {
  AppHandle app;
  WindowHandle window;  // the window the call came from
  std::string name;
  nlohmann::json args;  // always an object
  Reply reply;

  // The managed state, or CommandError naming the missing state, the parameter and the command.
  template <class T>
  std::shared_ptr<T> state(std::string_view parameter = "state") const {
    if (auto s = app.try_state<T>()) return s;
    throw CommandError(missing_state_text(detail::type_name(typeid(T)), parameter));
  }

  // Argument decoding: the value under `key`, or CommandError with the invalid-args text.
  // Supported: bool, std::string, std::uint64_t, std::int64_t, std::int32_t, double.
  template <class T>
  T arg(std::string_view key) const;

  std::string missing_state_text(std::string_view type, std::string_view parameter) const;
};

template <>
bool Call::arg<bool>(std::string_view key) const;
template <>
std::string Call::arg<std::string>(std::string_view key) const;
template <>
std::uint64_t Call::arg<std::uint64_t>(std::string_view key) const;
template <>
std::int64_t Call::arg<std::int64_t>(std::string_view key) const;
template <>
std::int32_t Call::arg<std::int32_t>(std::string_view key) const;
template <>
double Call::arg<double>(std::string_view key) const;

// True when the handler took the call; false rejects it with "Command {name} not found".
using CommandHandler = std::function<bool(Call& call)>;
using SetupHook = std::function<void(AppHandle app)>;

class App {
 public:
  ~App();
  AppHandle handle() const;
  // Opens the windows, then calls the set-up hook. run() does this itself.
  void start();
  // Runs the event loop on the main thread; when the last window closes the process exits 0.
  [[noreturn]] void run();

  // Tests: whether every window has closed (the process stays when start() was used).
  bool all_windows_closed() const;

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::AppInner> inner_;
};

class Builder {
 public:
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // A script run at document start in every window's page, after the page object (test tooling).
  Builder& document_start_script(std::string source);
  // Initialises GTK (BuildError when no display can be opened) and prepares the web context.
  std::unique_ptr<App> build(Context context);

 private:
  SetupHook setup_;
  CommandHandler handler_;
  std::vector<std::string> scripts_;
};

// The Content-Security-Policy value served with an html file: the configured policy with
// script-src 'self', the script-file hash and the file's inline-script hashes.
std::string csp_for(const std::string& policy, const EmbeddedPage& page, const EmbeddedFile& file);

// Decompressed content of one embedded file; throws std::runtime_error on a corrupt entry.
std::string decompress(const EmbeddedFile& file);

}  // namespace ladderline::webview
