/*
 * Registers the shared application state at start-up, optionally starts a background auto-connect
 * for a start-up symbol, and routes webview commands. setup_app_state must have registered an
 * AppState before handle_command can serve anything but "get_version"; other commands run on
 * spawned tasks that later resolve or reject the call's reply.
 */
#include "setup.hpp"

#include "app_state.hpp"
#include "commands.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "webview_host.hpp"

namespace ladderline_gui {

namespace log = ladderline::log;
namespace wv = ladderline::webview;

// A connect failure or thrown exception ends only as an ERROR log line; nothing reaches the
// caller.
rt::Awaitable<void> auto_connect(HostHandle app, std::shared_ptr<AppState> state, std::string symbol) {
  ConnectError error;
  try {
    error = co_await connect_inner(std::move(app), std::move(state), std::move(symbol));
  } catch (const std::exception& e) {
    // Nobody waits for this task: what it threw would otherwise vanish with it.
    error = e.what();
  }
  if (error) log::error(log_target, "Auto-connect failed: {}", *error);
}

void setup_app_state(wv::AppHandle app, StartupValues values) {
  app.manage(std::make_shared<AppState>(std::move(values.settings), static_cast<std::size_t>(values.depth),
                                        values.ibkr_rows, values.luld_enabled));
  // Should a state already be registered, that one stays and is the one connected.
  auto state = app.try_state<AppState>();
  if (!values.symbol || !state) return;
  std::string symbol = normalise_symbol(*values.symbol);
  // A symbol left empty by normalise_symbol starts no connection.
  if (symbol.empty()) return;
  rt::spawn(auto_connect(make_webview_host(app), std::move(state), std::move(symbol)));
}

// False only for names that are neither "get_version" nor a known command; true means the reply is
// settled here, now or later.
bool handle_command(wv::Call& call) {
  if (call.name == "get_version") {
    call.reply.resolve(version_text());
    return true;
  }
  if (!is_command(call.name)) return false;
  std::shared_ptr<AppState> state;
  try {
    state = call.state<AppState>();
  } catch (const wv::CommandError& e) {
    call.reply.reject(e.what());
    return true;
  }
  // Values pass as coroutine parameters so they outlive this call; the reply is settled only once
  // run_command finishes.
  rt::spawn([](std::string name, nlohmann::json args, HostHandle host, std::shared_ptr<AppState> state,
               std::shared_ptr<Window> window, wv::Reply reply) -> rt::Awaitable<void> {
    const CommandAnswer answer =
        co_await run_command(std::move(name), std::move(args), std::move(host), std::move(state), std::move(window));
    if (answer.ok)
      resolve_json_text(reply, answer.value);
    else
      reply.reject(answer.value);
  }(call.name, call.args, make_webview_host(call.app), std::move(state), make_webview_window(call.window), call.reply));
  return true;
}

}  // namespace ladderline_gui
