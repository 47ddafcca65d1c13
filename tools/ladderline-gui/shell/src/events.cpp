/*
 * Serialises each page payload to compact JSON by hand, appending to one string, and wraps the
 * three shared status emits and the window titles. Optional fields and non-finite doubles become
 * null. Integers and doubles go through std::to_chars, and strings go through the shared JSON
 * string writer. Each emit helper serialises first and then returns whether the host delivered the
 * event.
 */
#include "events.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

#include <ladderline/version.hpp>

namespace ladderline_gui {

namespace {

template <class I>
void append_int(std::string& out, I value) {
  // Room for any 64-bit integer, so the conversion cannot fail.
  static_assert(sizeof(I) <= 8);
  // A 64-bit value needs at most 20 digits plus a sign, which fits in the 24 bytes.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  assert(ec == std::errc());
  (void)ec;
  out.append(buf, end);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_json_string(out, *v);
  else
    out += "null";
}

void append_opt_double(std::string& out, const std::optional<double>& v) {
  if (v)
    append_json_double(out, *v);
  else
    out += "null";
}

}  // namespace

void append_json_double(std::string& out, double value) {
  // JSON has no NaN or infinity, so those values are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest text that reads back to the same double; no finite double needs more than 24 bytes.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  assert(ec == std::errc());
  (void)ec;
  out.append(buf, end);
}

// Writes one level as an object whose exchanges are [name,size] pairs. A price of 10.5 with 100 on
// exchange A and 200 on exchange B gives
// {"price":10.5,"total_size":300,"exchanges":[["A",100],["B",200]]}, if total_size is 300.
void append_json_level(std::string& out, const ladderline::book::AggregatedLevel& level) {
  out += "{\"price\":";
  append_json_double(out, level.price);
  out += ",\"total_size\":";
  append_int(out, level.total_size);
  out += ",\"exchanges\":[";
  bool first = true;
  for (const auto& [exchange, size] : level.exchanges) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_json_string(out, exchange);
    out += ',';
    append_int(out, size);
    out += ']';
  }
  out += "]}";
}

std::string to_json(const CompanyInfoPayload& p) {
  std::string out = "{\"long_name\":";
  append_json_string(out, p.long_name);
  out += ",\"industry\":";
  append_json_string(out, p.industry);
  out += ",\"category\":";
  append_json_string(out, p.category);
  out += '}';
  return out;
}

// Reserves 256 bytes plus 96 per level up front. For example, 10 bids and 10 asks reserve 2176
// bytes, so the string seldom grows while the levels go in.
std::string to_json(const DepthUpdatePayload& p) {
  std::string out;
  // A level with a couple of exchanges is well under 100 bytes.
  out.reserve(256 + 96 * (p.bids.size() + p.asks.size()));
  // Writes one side as a JSON array of levels, with commas only between elements, so an empty side
  // is [].
  auto levels = [&](const std::vector<ladderline::book::AggregatedLevel>& side) {
    out += '[';
    for (size_t i = 0; i < side.size(); ++i) {
      if (i) out += ',';
      append_json_level(out, side[i]);
    }
    out += ']';
  };
  out += "{\"bids\":";
  levels(p.bids);
  out += ",\"asks\":";
  levels(p.asks);
  out += ",\"spread\":";
  // The spread is absent, and so null, unless both best prices exist.
  append_opt_double(out, p.spread);
  out += ",\"best_bid\":";
  append_opt_double(out, p.best_bid);
  out += ",\"best_ask\":";
  append_opt_double(out, p.best_ask);
  out += ",\"update_count\":";
  append_int(out, p.update_count);
  out += ",\"pressure\":";
  append_json_double(out, p.pressure);
  out += ",\"pressure_z\":";
  append_opt_double(out, p.pressure_z);
  out += ",\"cum100\":";
  append_json_double(out, p.cum100);
  out += ",\"cum20\":";
  append_json_double(out, p.cum20);
  out += ",\"cum5\":";
  append_json_double(out, p.cum5);
  out += ",\"upticks\":";
  append_int(out, p.upticks);
  out += ",\"downticks\":";
  append_int(out, p.downticks);
  out += ",\"total_volume\":";
  append_json_double(out, p.total_volume);
  out += ",\"vwap\":";
  append_json_double(out, p.vwap);
  out += '}';
  return out;
}

// The symbol and the protocol are null when absent; ibkr_rows is always written as a number.
std::string to_json(const ConnectionStatusPayload& p) {
  std::string out = "{\"connected\":";
  append_bool(out, p.connected);
  out += ",\"symbol\":";
  append_opt_string(out, p.symbol);
  out += ",\"ibkr_rows\":";
  append_int(out, p.ibkr_rows);
  out += ",\"protocol\":";
  append_opt_string(out, p.protocol);
  out += '}';
  return out;
}

std::string to_json(const FeedStatusPayload& p) {
  std::string out = "{\"symbol\":";
  append_opt_string(out, p.symbol);
  out += ",\"live\":";
  append_bool(out, p.live);
  out += '}';
  return out;
}

std::string to_json(const LuldConnectionStatusPayload& p) {
  std::string out = "{\"connected\":";
  append_bool(out, p.connected);
  out += '}';
  return out;
}

std::string to_json(const TradeUpdatePayload& p) {
  std::string out = "{\"time\":";
  append_json_string(out, p.time);
  out += ",\"price\":";
  append_json_double(out, p.price);
  out += ",\"size\":";
  append_int(out, p.size);
  out += ",\"exchange\":";
  append_json_string(out, p.exchange);
  out += '}';
  return out;
}

std::string to_json(const LuldUpdatePayload& p) {
  std::string out = "{\"symbol\":";
  append_json_string(out, p.symbol);
  out += ",\"limit_up\":";
  append_json_double(out, p.limit_up);
  out += ",\"limit_down\":";
  append_json_double(out, p.limit_down);
  out += ",\"indicator\":";
  append_opt_string(out, p.indicator);
  out += '}';
  return out;
}

// Serialises before awaiting the host, and passes the host's delivery result back unchanged.
ladderline::runtime::Awaitable<bool> emit_connection_status(Host& host, ConnectionStatusPayload payload) {
  auto json = to_json(payload);
  const bool sent = co_await host.emit("connection-status", std::move(json));
  co_return sent;
}

ladderline::runtime::Awaitable<bool> emit_feed_status(Host& host, FeedStatusPayload payload) {
  auto json = to_json(payload);
  const bool sent = co_await host.emit("feed-status", std::move(json));
  co_return sent;
}

ladderline::runtime::Awaitable<bool> emit_luld_connection_status(Host& host, bool connected) {
  auto json = to_json(LuldConnectionStatusPayload{connected});
  const bool sent = co_await host.emit("luld-connection-status", std::move(json));
  co_return sent;
}

// Null when the host has no window labelled "main".
std::shared_ptr<Window> main_window(Host& host) { return host.window("main"); }

// For example, the symbol "ABC" gives "ABC — Ladderline v" followed by the GUI version.
std::string connected_title(std::string_view symbol) {
  std::string t(symbol);
  t += " \u2014 Ladderline v";
  t += ladderline::gui_version;
  return t;
}

std::string disconnected_title() { return std::string("Ladderline v") + ladderline::gui_version; }

}  // namespace ladderline_gui
