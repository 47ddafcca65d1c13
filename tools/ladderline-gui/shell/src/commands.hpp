#pragma once
// The eleven page commands. Each is decoded from its JSON arguments and run as one task; the
// answer is a JSON value or an error text that the page shows unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "events.hpp"

namespace ladderline_gui {

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
  bool stats_visible = true;
  bool always_on_top = false;
  // The connection's feed is subscribed, as last told in "feed-status".
  bool live = false;
};

struct SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
};

std::string to_json(const StatePayload& p);
std::string to_json(const SettingsPayload& p);

// The answer of one command: `ok` with `value` a JSON text, or not `ok` with `value` the error.
struct CommandAnswer {
  bool ok = true;
  std::string value = "null";

  static CommandAnswer success(std::string json = "null") { return {true, std::move(json)}; }
  static CommandAnswer failure(std::string text) { return {false, std::move(text)}; }
};

// The names, in the handler's order; "get_version" is answered without a task.
inline constexpr std::string_view command_names[] = {
    "connect",         "disconnect",   "set_depth",    "set_stats_visible", "set_always_on_top", "set_luld_enabled",
    "get_state",       "get_settings", "save_settings", "close_window",     "get_version"};
bool is_command(std::string_view name);

// The version text: "0.9.153 (xxxxxxxx)".
std::string version_text();

// Decodes the arguments, then runs the command. `window` is the window the call came from.
rt::Awaitable<CommandAnswer> run_command(std::string name, nlohmann::json args, HostHandle app,
                                         std::shared_ptr<AppState> state, std::shared_ptr<Window> window);

// Unicode white space trimmed from both ends, then the Unicode upper-case mapping.
std::string normalise_symbol(std::string_view text);

}  // namespace ladderline_gui
