#include "commands.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <glib.h>

#include <ladderline/version.hpp>

#include "command_args.hpp"
#include "connection.hpp"

namespace ladderline_gui {

namespace {

using nlohmann::json;

// The settings file and the credential store block: these run on the blocking pool.
void persist_depth(std::size_t depth) {
  (void)update_saved_settings([depth](SavedSettings& file) { file.depth = depth; });
}

std::optional<std::string> persist_settings(const AppSettings& s) {
  auto error = replace_api_key_and_update(s.api_key, [&](SavedSettings& file) {
    file.remote = s.remote;
    file.protocol = s.protocol;
    file.quic_url = s.quic_url;
    file.tunnel_quic_url = s.tunnel_quic_url;
    file.tunnel_ibkr_host = s.tunnel_ibkr_host;
    file.api_key.reset();
  });
  if (error) return error->message;
  return std::nullopt;
}

std::size_t clamp_depth(std::uint64_t depth) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(depth, 10));
}

struct Ctx {
  HostHandle app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Window> window;
};

rt::Awaitable<CommandAnswer> cmd_connect(Ctx c, const CommandArgs& a) {
  const std::string raw = a.text("symbol");
  const std::uint64_t depth = a.count("depth");
  std::string symbol = normalise_symbol(raw);
  if (symbol.empty()) co_return CommandAnswer::failure("Symbol cannot be empty");
  co_await write_field(c.state->depth, clamp_depth(depth));
  if (auto error = co_await connect_inner(c.app, c.state, std::move(symbol))) co_return CommandAnswer::failure(*error);
  co_return CommandAnswer::success();
}

rt::Awaitable<CommandAnswer> cmd_disconnect(Ctx c) {
  // The connect under way ends its attempt on the signal, so the lock is free again at once; taken
  // so the state never reads connected with no feed behind it, and held across the event so this
  // "connected false" cannot overtake a later connect's "true".
  const std::uint64_t epoch = co_await supersede_connects(c.state);
  auto connect_guard = co_await c.state->connect_lock.lock();
  // A connect asked for after this disconnect has already stopped what ran: it stands.
  if (c.state->connect_epoch.load() != epoch) co_return CommandAnswer::success();
  co_await disconnect_inner(c.state);
  co_await write_field(c.state->restart_failed, false);
  co_await announce_disconnected(c.app, c.state);
  co_return CommandAnswer::success();
}

rt::Awaitable<CommandAnswer> cmd_set_depth(Ctx c, const CommandArgs& a) {
  const std::size_t depth = clamp_depth(a.count("depth"));
  co_await write_field(c.state->depth, depth);
  c.state->depth_refresh.store(true);
  co_await rt::spawn_blocking([depth] { persist_depth(depth); });
  co_return CommandAnswer::success();
}

rt::Awaitable<CommandAnswer> cmd_set_stats_visible(Ctx c, const CommandArgs& a) {
  const bool visible = a.flag("visible");
  co_await write_field(c.state->stats_visible, visible);
  co_return CommandAnswer::success();
}

rt::Awaitable<CommandAnswer> cmd_set_always_on_top(Ctx c, const CommandArgs& a) {
  const bool enabled = a.flag("enabled");
  co_await write_field(c.state->always_on_top, enabled);
  if (!c.window) co_return CommandAnswer::failure("the calling window is gone");
  if (auto error = c.window->set_always_on_top(enabled)) co_return CommandAnswer::failure(*error);
  co_return CommandAnswer::success();
}

// Which reconnects a changed setting makes, so that it takes effect now: a connection that is up
// or being made; for a save also the connection that the last failed restart stopped.
enum class Reconnect { IfConnected, AlsoAfterFailedRestart };

rt::Awaitable<ConnectError> reconnect_if_connected(const Ctx& c, Reconnect which) {
  auto symbol = co_await read_field(c.state->symbol);
  if (!symbol) co_return std::nullopt;
  const bool connected = co_await read_field(c.state->connected) || connect_under_way(*c.state);
  const bool restart_failed =
      which == Reconnect::AlsoAfterFailedRestart && co_await read_field(c.state->restart_failed);
  if (!connected && !restart_failed) co_return std::nullopt;
  co_return co_await connect_inner(c.app, c.state, std::move(*symbol));
}

rt::Awaitable<CommandAnswer> cmd_set_luld_enabled(Ctx c, const CommandArgs& a) {
  const bool enabled = a.flag("enabled");
  co_await write_field(c.state->luld_enabled, enabled);
  if (auto error = co_await reconnect_if_connected(c, Reconnect::IfConnected))
    co_return CommandAnswer::failure(*error);
  if (!enabled) co_await emit_luld_connection_status(*c.app, false);
  co_return CommandAnswer::success();
}

rt::Awaitable<CommandAnswer> cmd_get_state(Ctx c) {
  AppState& s = *c.state;
  // One consistent snapshot: the seven locks in their fixed order, held together.
  auto symbol = co_await s.symbol.lock();
  auto connected = co_await s.connected.lock();
  auto depth = co_await s.depth.lock();
  auto ibkr_rows = co_await s.ibkr_rows.lock();
  auto company_info = co_await s.company_info.lock();
  auto stats_visible = co_await s.stats_visible.lock();
  auto always_on_top = co_await s.always_on_top.lock();
  // A connect under way is, for the page, a connection that is not live yet: Disconnect stops it.
  const bool connection = *connected || connect_under_way(s);
  StatePayload p{*symbol,         connection,     static_cast<std::uint64_t>(*depth),
                 *ibkr_rows,      *company_info,  *stats_visible,
                 *always_on_top,  *connected && s.feed_live.load()};
  co_return CommandAnswer::success(to_json(p));
}

rt::Awaitable<CommandAnswer> cmd_get_settings(Ctx c) {
  SettingsPayload p;
  {
    auto s = co_await c.state->settings.lock();
    p = SettingsPayload{s->remote, s->api_key.value_or(""), s->protocol, s->quic_url, s->tunnel_quic_url,
                        s->tunnel_ibkr_host};
  }
  co_return CommandAnswer::success(to_json(p));
}

rt::Awaitable<CommandAnswer> cmd_save_settings(Ctx c, const CommandArgs& a) {
  AppSettings next;
  next.remote = a.text("remote");
  const std::string api_key = a.text("apiKey");
  next.protocol = a.text("protocol");
  next.quic_url = a.text("quicUrl");
  next.tunnel_quic_url = a.text("tunnelQuicUrl");
  next.tunnel_ibkr_host = a.text("tunnelIbkrHost");
  if (!api_key.empty()) next.api_key = api_key;

  co_await write_field(c.state->settings, next);
  // Only a pointer crosses into the blocking pool: with g++ 12 spawn_blocking destroys a
  // callable's owning captures twice. `next` outlives both awaited calls.
  const AppSettings* saved = &next;
  auto write_error = co_await rt::spawn_blocking([saved] { return persist_settings(*saved); });
  if (write_error) co_return CommandAnswer::failure(*write_error);
  if (auto error = co_await reconnect_if_connected(c, Reconnect::AlsoAfterFailedRestart))
    co_return CommandAnswer::failure(*error);
  co_return CommandAnswer::success();
}

rt::Awaitable<CommandAnswer> cmd_close_window(Ctx c) {
  if (!c.window) co_return CommandAnswer::failure("the calling window is gone");
  if (auto error = c.window->close()) co_return CommandAnswer::failure(*error);
  co_return CommandAnswer::success();
}

// Unicode White_Space.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string normalise_symbol(std::string_view text) {
  const std::string owned(text);
  const char* begin = owned.c_str();
  const char* end = begin + owned.size();
  if (!g_utf8_validate(begin, static_cast<gssize>(owned.size()), nullptr)) return {};
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  const char* last = end;
  while (last > begin) {
    const char* prev = g_utf8_find_prev_char(begin, last);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    last = prev;
  }
  if (last == begin) return {};
  // GLib's upper-casing follows the process locale only through 'i' (a dotted capital under a
  // Turkic locale, dots dropped after it under Lithuanian): ASCII is mapped here and every other
  // character alone, so no locale can reach the result.
  std::string out;
  out.reserve(static_cast<std::size_t>(last - begin));
  for (const char* at = begin; at < last;) {
    const char* next = g_utf8_next_char(at);
    if (static_cast<unsigned char>(*at) < 0x80) {
      out += (*at >= 'a' && *at <= 'z') ? static_cast<char>(*at - 'a' + 'A') : *at;
    } else {
      g_autofree gchar* upper = g_utf8_strup(at, next - at);
      out += upper;
    }
    at = next;
  }
  return out;
}

std::string to_json(const StatePayload& p) {
  std::string out = "{\"symbol\":";
  if (p.symbol)
    append_json_string(out, *p.symbol);
  else
    out += "null";
  out += ",\"connected\":";
  out += p.connected ? "true" : "false";
  out += fmt::format(",\"depth\":{},\"ibkr_rows\":{},\"company_info\":", p.depth, p.ibkr_rows);
  out += p.company_info ? to_json(*p.company_info) : "null";
  out += ",\"stats_visible\":";
  out += p.stats_visible ? "true" : "false";
  out += ",\"always_on_top\":";
  out += p.always_on_top ? "true" : "false";
  out += ",\"live\":";
  out += p.live ? "true" : "false";
  out += '}';
  return out;
}

std::string to_json(const SettingsPayload& p) {
  std::string out = "{\"remote\":";
  append_json_string(out, p.remote);
  out += ",\"api_key\":";
  append_json_string(out, p.api_key);
  out += ",\"protocol\":";
  append_json_string(out, p.protocol);
  out += ",\"quic_url\":";
  append_json_string(out, p.quic_url);
  out += ",\"tunnel_quic_url\":";
  append_json_string(out, p.tunnel_quic_url);
  out += ",\"tunnel_ibkr_host\":";
  append_json_string(out, p.tunnel_ibkr_host);
  out += '}';
  return out;
}

bool is_command(std::string_view name) {
  return std::find(std::begin(command_names), std::end(command_names), name) != std::end(command_names);
}

std::string version_text() { return ladderline::gui_version; }

rt::Awaitable<CommandAnswer> run_command(std::string name, nlohmann::json args, HostHandle app,
                                         std::shared_ptr<AppState> state, std::shared_ptr<Window> window) {
  Ctx c{std::move(app), std::move(state), std::move(window)};
  const CommandArgs a(name, args);
  try {
    if (name == "connect") co_return co_await cmd_connect(c, a);
    if (name == "disconnect") co_return co_await cmd_disconnect(c);
    if (name == "set_depth") co_return co_await cmd_set_depth(c, a);
    if (name == "set_stats_visible") co_return co_await cmd_set_stats_visible(c, a);
    if (name == "set_always_on_top") co_return co_await cmd_set_always_on_top(c, a);
    if (name == "set_luld_enabled") co_return co_await cmd_set_luld_enabled(c, a);
    if (name == "get_state") co_return co_await cmd_get_state(c);
    if (name == "get_settings") co_return co_await cmd_get_settings(c);
    if (name == "save_settings") co_return co_await cmd_save_settings(c, a);
    if (name == "close_window") co_return co_await cmd_close_window(c);
    if (name == "get_version") co_return CommandAnswer::success(json_string(version_text()));
  } catch (const std::exception& e) {
    // An argument error, or anything a step threw: the page shows the text as the answer.
    co_return CommandAnswer::failure(e.what());
  }
  co_return CommandAnswer::failure(fmt::format("Command {} not found", name));
}

}  // namespace ladderline_gui
