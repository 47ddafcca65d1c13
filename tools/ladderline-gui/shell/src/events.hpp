#pragma once
// The backend's side of the page: the payload records of the seven events and their JSON, the
// host (the application shell as the backend sees it: emit an event, find a window) and the two
// shared emit operations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book.hpp"
#include "json_text.hpp"
#include "runtime/runtime.hpp"

namespace ladderline_gui {

inline constexpr std::string_view log_target = "ladderline_gui";

// ---------------------------------------------------------------------------------------------
// Payload records. Their JSON is compact, keys are the field names in declaration order, an
// absent optional or a non-finite double is null.

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const CompanyInfoPayload&) const = default;
};

struct DepthUpdatePayload {
  std::vector<ladderline::book::AggregatedLevel> bids;
  std::vector<ladderline::book::AggregatedLevel> asks;
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
  std::optional<std::string> protocol;
};

// The "feed-status" payload: whether the connection's feed is subscribed now (live), for the
// symbol whose book the page shows. A connect sends it first with live false.
struct FeedStatusPayload {
  std::optional<std::string> symbol;
  bool live = false;
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const DepthUpdatePayload& p);
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const FeedStatusPayload& p);
std::string to_json(const LuldConnectionStatusPayload& p);
std::string to_json(const TradeUpdatePayload& p);
std::string to_json(const LuldUpdatePayload& p);
// The "depth-status" payload is a bare JSON string.
using ladderline::json_text::json_string;

// Appends JSON pieces to `out` (shared with the command results).
using ladderline::json_text::append_json_string;
void append_json_double(std::string& out, double value);
void append_json_level(std::string& out, const ladderline::book::AggregatedLevel& level);

// ---------------------------------------------------------------------------------------------
// The shell as the backend uses it. Implementations are thread-safe: tasks call them from any
// runtime worker, and the shell carries window work to the main thread.

class Window {
 public:
  virtual ~Window() = default;
  // Each returns the window layer's error text on failure.
  virtual std::optional<std::string> set_title(const std::string& title) = 0;
  virtual std::optional<std::string> set_always_on_top(bool enabled) = 0;
  virtual std::optional<std::string> close() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Delivers `json` (already serialised) as the payload of `event` to every listening page.
  // Never waits for the page, so the book and the forwarders keep up with the feed whatever the
  // page does; what waits for a page that has fallen behind is bounded by the host. False when
  // it could not be delivered; every caller ignores it.
  virtual ladderline::runtime::Awaitable<bool> emit(std::string_view event, std::string json) = 0;
  // The window with that label, none when it does not exist.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
};

using HostHandle = std::shared_ptr<Host>;

ladderline::runtime::Awaitable<bool> emit_connection_status(Host& host, ConnectionStatusPayload payload);
ladderline::runtime::Awaitable<bool> emit_feed_status(Host& host, FeedStatusPayload payload);
ladderline::runtime::Awaitable<bool> emit_luld_connection_status(Host& host, bool connected);
std::shared_ptr<Window> main_window(Host& host);

// "{symbol} — Ladderline v{version}" while connected, "Ladderline v{version}" after a disconnect.
std::string connected_title(std::string_view symbol);
std::string disconnected_title();

}  // namespace ladderline_gui
