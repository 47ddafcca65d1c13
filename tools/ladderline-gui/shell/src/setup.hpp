#pragma once
// What start-up hands to the backend: the set-up hook with its start-up values, and the command
// handler the shell calls for every page call.
#include <cstdint>
#include <optional>
#include <string>

#include "connection.hpp"
#include "settings.hpp"
#include "webview/webview.hpp"

namespace ladderline_gui {

struct StartupValues {
  AppSettings settings;
  std::optional<std::string> symbol;  // as given on the command line, not yet trimmed
  std::uint64_t depth = 10;           // not clamped
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;
};

// The start-up connect of the command line's symbol; a failure, thrown or answered, is logged.
rt::Awaitable<void> auto_connect(HostHandle app, std::shared_ptr<AppState> state, std::string symbol);

// Called once by the shell on the main thread, when the window "main" exists.
void setup_app_state(ladderline::webview::AppHandle app, StartupValues values);

// The command handler: main thread; false when `call.name` is none of the program's commands.
bool handle_command(ladderline::webview::Call& call);

}  // namespace ladderline_gui
