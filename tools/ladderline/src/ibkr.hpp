#pragma once
// The brokerage feed over the TWS / IB Gateway API: the connection with client-id fallback and
// the subscriptions that turn the gateway's answers into feed records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "book.hpp"
#include "feed.hpp"
#include "l2_types.hpp"
#include "runtime/runtime.hpp"
#include "tws/client.hpp"

namespace ladderline::ibkr {

// One connected brokerage client, shared by the connection holder and the subscription tasks;
// the API connection closes with the last reference.
using ClientRef = std::shared_ptr<tws::Client>;
using ConnectResult = tws::Result<ClientRef>;

inline constexpr int max_connect_attempts = 10;

// Where the gateway is and what to ask of it; absent host and port mean 127.0.0.1:4001.
struct Settings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::int32_t client_id = 1100;
  std::int32_t rows = 10;
};

// Trades that wait for a trade task that is behind: the tape's length. Older ones are dropped.
inline constexpr std::size_t trade_backlog = 200;

// "{host}:{port}", with 127.0.0.1 and 4001 when absent.
std::string connection_address(const Settings& settings);

// Whether a connect failure means the client id was taken (or the handshake ended early).
bool is_client_id_in_use(std::string_view error_text);

// Up to ten attempts with client_id, client_id + 1, ...; the next id only after an id-in-use
// failure, and never past the largest client id. No retry starts once `stop` says stop: the
// result is then "Connect cancelled".
runtime::Awaitable<ConnectResult> connect(Settings settings, tws::ConnectOptions connect_options = {},
                                          std::optional<runtime::WatchReceiver<bool>> stop = std::nullopt);

struct DepthStart {
  runtime::Receiver<book::DepthUpdate> depth_rx;
  feed::FeedConnected feed_connected;
};

// Each creates its channel, starts its task detached and returns at once; the request is made
// inside the task.
DepthStart subscribe_depth(ClientRef client, std::string symbol, std::int32_t rows);
runtime::Receiver<l2_types::TradeUpdate> subscribe_trades(ClientRef client, std::string symbol);
runtime::Receiver<l2_types::RtVolumeUpdate> subscribe_rtvolume(ClientRef client, std::string symbol);

// (long name, industry, category) of the first contract found, or absent.
runtime::Awaitable<l2_types::CompanyInfo> fetch_company_info(tws::Client& client, std::string symbol);

// Looks the company up once and sends the result, present or absent, on `company_info_tx`.
runtime::Awaitable<void> company_info_task(ClientRef client, std::string symbol,
                                           runtime::Sender<l2_types::CompanyInfo> company_info_tx);

// Conversions of the gateway's items into feed records.
book::DepthUpdate depth_update(const tws::DepthRow& row);
l2_types::TradeUpdate trade_update(const tws::TickByTick& trade);
// "HH:MM:SS" of a unix time, in UTC.
std::string utc_time_of_day(std::int64_t unix_seconds);
// The VWAP of an RTVolume text (its fifth ";"-separated field), when it reads as a number.
std::optional<double> rtvolume_vwap(std::string_view text);

}  // namespace ladderline::ibkr
