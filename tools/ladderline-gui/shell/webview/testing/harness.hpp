#pragma once
// In-process test harness: the real shell with a real page in the real WebKitGTK web view.
// Link `ladderline_webview_testing`; run the test under Xvfb, e.g. in CMake
//   ladderline_add_test(NAME ... LIBS ladderline_webview_testing ...
//     WRAPPER ${LADDERLINE_WITH_XVFB})
//
// Everything here runs on the test's thread, which becomes the GTK main thread: each waiting
// call runs the main loop until its answer is there (bounded by `timeout`), so work that other
// threads hand to the shell (emits, replies, window operations) is carried out meanwhile.
//
//   Harness h(ladderline::gui::build_context(), handler);   // the program's own page
//   h.wait_loaded();
//   h.emit("depth-update", payload);                        // as the backend would
//   auto rows = h.eval("return document.querySelectorAll('#bid-body tr').length;");
//   h.snapshot_png(h.artifact_path("ladder.png"));
//
// The harness records, for assertions: calls of console.log/info/warn/error (console()),
// alert/confirm/prompt texts (dialogs(), answered at once), and security-policy violations
// (violations(), "<directive> <blocked URI>").
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/native.hpp"
#include "webview/webview.hpp"

namespace ladderline::webview::testing {

using namespace std::chrono_literals;

// An exception thrown by page script evaluated through eval(); what() is its message.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ConsoleLine {
  std::string level;  // "log", "info", "warn", "error"
  std::string text;   // the arguments joined by blanks, as String() shows them
};

class Harness {
 public:
  // Builds and starts the shell (windows open, set-up hook called); throws BuildError without a
  // display.
  explicit Harness(Context context, CommandHandler handler = {}, SetupHook setup = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs the main loop until the page of the window "main" has finished loading; throws on
  // timeout.
  void wait_loaded();
  // Waits for its next load to finish (after a reload or navigation started by the test).
  void wait_next_load();

  // Runs `body` as the body of an async function in the page and returns its result as JSON
  // (undefined gives null); `await` may be used. Throws ScriptError when it throws or rejects.
  nlohmann::json eval(std::string_view body, std::string_view label = "main");
  // The same, for a result that is a string.
  std::string eval_text(std::string_view body, std::string_view label = "main");

  // Emits an event through the shell, every one kept (AppHandle::emit), and lets the main loop
  // deliver it.
  void emit(std::string_view event, const nlohmann::json& payload);

  // Runs the main loop until pred() is true; false on timeout.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s);
  // Runs the main loop until `script` (a JS expression or async body returning a boolean) is
  // true in the page; false on timeout.
  bool wait_for_js(std::string_view body, std::chrono::milliseconds limit = 10s, std::string_view label = "main");
  // Runs pending main-loop work without blocking.
  void pump();

  // Real key input: a press and a release of `keyval` (a GDK_KEY_* value) with `modifiers`
  // (GDK_CONTROL_MASK, ...) delivered to the focused web view, as the keyboard would.
  void press_key(unsigned keyval, unsigned modifiers = 0, std::string_view label = "main");
  // press_key for each character of `text` (ASCII).
  void type_text(std::string_view text, std::string_view label = "main");

  // PNG of the visible web view.
  void snapshot_png(const std::filesystem::path& path, std::string_view label = "main");
  // <build dir>/artifacts/<name> (directories created): where tests keep screenshots.
  static std::filesystem::path artifact_path(std::string_view name);

  std::vector<ConsoleLine> console(std::string_view label = "main");
  std::vector<std::string> dialogs() const { return dialogs_; }
  std::vector<std::string> violations(std::string_view label = "main");

  AppHandle app() const { return app_->handle(); }
  App& application() { return *app_; }
  GtkWindow* window(std::string_view label = "main") const { return native_window(app(), label); }
  WebKitWebView* view(std::string_view label = "main") const { return native_view(app(), label); }

  std::chrono::milliseconds timeout = 10s;

  struct Hooks;

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<Hooks> hooks_;
  std::vector<std::string> dialogs_;
};

}  // namespace ladderline::webview::testing
