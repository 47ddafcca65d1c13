#include "ibkr.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log.hpp"

namespace ladderline::ibkr {

namespace {

constexpr std::string_view log_target = "ladderline::ibkr";

// A trade flood must neither grow memory nor hold the depth that shares the socket behind it, and
// a tape that has fallen behind shows old prints: while the trade task is behind, only the
// latest trades, as many as the tape shows, wait for it.
constexpr tws::StreamBound trade_bound{trade_backlog, tws::StreamBound::WhenFull::KeepLatest};
constexpr auto trade_drop_report_interval = std::chrono::seconds(10);

runtime::Awaitable<void> depth_task(ClientRef client, std::string symbol, std::int32_t rows,
                                    runtime::Sender<book::DepthUpdate> depth_tx, feed::FeedConnected feed_connected) {
  auto sub = client->market_depth(tws::stock_contract(symbol), rows, tws::Client::DepthRouting::Smart);
  if (!sub) {
    log::error(log_target, "Failed to subscribe to market depth for {}: {}", symbol, sub.error().message);
    feed_connected->store(false);
    co_return;
  }
  log::info(log_target, "Market depth subscription active for {}", symbol);
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    bool receiver_gone = false;
    if (auto* row = std::get_if<tws::DepthRow>(&*item)) {
      auto sending = depth_tx.send(depth_update(*row));
      auto sent = co_await std::move(sending);
      if (!sent) {
        log::debug(log_target, "Depth receiver dropped for {}", symbol);
        receiver_gone = true;
      }
    } else if (auto* notice = std::get_if<tws::Notice>(&*item)) {
      log::warn(log_target, "Depth notice for {}: {}", symbol, notice->message);
    } else if (auto* error = std::get_if<tws::StreamError>(&*item)) {
      log::warn(log_target, "Depth error for {}: {}", symbol, error->text());
    }
    if (receiver_gone) break;
  }
  log::warn(log_target, "Market depth stream ended for {}", symbol);
  feed_connected->store(false);
  // The subscription goes before the client, so its cancellation reaches the gateway.
  sub = tws::DepthSubscription();
  client.reset();
  depth_tx.reset();
}

runtime::Awaitable<void> trade_task(ClientRef client, std::string symbol,
                                    runtime::Sender<l2_types::TradeUpdate> trade_tx) {
  auto sub = client->tick_by_tick(tws::stock_contract(symbol), "AllLast", 0, false, trade_bound);
  if (!sub) {
    log::error(log_target, "Failed to subscribe to trades for {}: {}", symbol, sub.error().message);
    co_return;
  }
  log::info(log_target, "Trade tick subscription active for {}", symbol);
  // Drops are told at most once per interval, with how many went since the last line.
  std::uint64_t dropped_told = 0;
  std::optional<runtime::Clock::time_point> last_told;
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    if (const auto dropped = sub->stats().dropped; dropped > dropped_told) {
      const auto now = runtime::Clock::now();
      if (!last_told || now - *last_told >= trade_drop_report_interval) {
        log::warn(log_target, "Trades for {} arrive faster than they are taken: {} dropped, keeping the latest {}",
                  symbol, dropped - dropped_told, trade_backlog);
        dropped_told = dropped;
        last_told = now;
      }
    }
    bool receiver_gone = false;
    if (auto* tick = std::get_if<tws::TickByTick>(&*item)) {
      // Only Last and AllLast ticks are trades; one without a price is left out.
      if ((tick->tick_type == 1 || tick->tick_type == 2) && !std::isnan(tick->price)) {
        auto sending = trade_tx.send(trade_update(*tick));
        auto sent = co_await std::move(sending);
        if (!sent) {
          log::debug(log_target, "Trade receiver dropped for {}", symbol);
          receiver_gone = true;
        }
      }
    } else if (auto* error = std::get_if<tws::StreamError>(&*item)) {
      log::warn(log_target, "Trade tick error for {}: {}", symbol, error->text());
    }
    if (receiver_gone) break;
  }
  log::warn(log_target, "Trade tick stream ended for {}", symbol);
  sub = tws::TickByTickSubscription();
  client.reset();
  trade_tx.reset();
}

runtime::Awaitable<void> rtvolume_task(ClientRef client, std::string symbol,
                                       runtime::Sender<l2_types::RtVolumeUpdate> rt_volume_tx) {
  auto sub = client->market_data(tws::stock_contract(symbol), "233", false, false);
  if (!sub) {
    log::error(log_target, "Failed to subscribe to RT Volume for {}: {}", symbol, sub.error().message);
    co_return;
  }
  log::info(log_target, "RT Volume subscription active for {}", symbol);
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    bool receiver_gone = false;
    if (auto* size = std::get_if<tws::TickSize>(&*item)) {
      if (size->tick_type == tws::tick_volume) {
        auto sending = rt_volume_tx.send(l2_types::RtVolumeUpdate{size->size * 100.0, 0.0});
        auto sent = co_await std::move(sending);
        if (!sent) {
          log::debug(log_target, "Volume receiver dropped for {}", symbol);
          receiver_gone = true;
        }
      }
    } else if (auto* text = std::get_if<tws::TickString>(&*item)) {
      if (text->tick_type == tws::tick_rt_volume) {
        if (auto vwap = rtvolume_vwap(text->value)) {
          auto sending = rt_volume_tx.send(l2_types::RtVolumeUpdate{0.0, *vwap});
          auto sent = co_await std::move(sending);
          if (!sent) {
            log::debug(log_target, "RtVolume receiver dropped for {}", symbol);
            receiver_gone = true;
          }
        }
      }
    } else if (auto* error = std::get_if<tws::StreamError>(&*item)) {
      log::warn(log_target, "RT Volume tick error for {}: {}", symbol, error->text());
    }
    if (receiver_gone) break;
  }
  log::warn(log_target, "RT Volume stream ended for {}", symbol);
  sub = tws::MarketDataSubscription();
  client.reset();
  rt_volume_tx.reset();
}

}  // namespace

std::string connection_address(const Settings& settings) {
  return fmt::format("{}:{}", settings.host.value_or("127.0.0.1"), settings.port.value_or(4001));
}

bool is_client_id_in_use(std::string_view text) {
  return text.find("326") != std::string_view::npos || text.find("already in use") != std::string_view::npos ||
         text.find("early eof") != std::string_view::npos;
}

runtime::Awaitable<ConnectResult> connect(Settings settings, tws::ConnectOptions connect_options,
                                          std::optional<runtime::WatchReceiver<bool>> stop) {
  const std::string address = connection_address(settings);
  const std::int32_t first_id = settings.client_id;
  for (int n = 0;; ++n) {
    const std::int32_t id = first_id + n;
    const std::string suffix = n == 0 ? std::string() : fmt::format(", retry {}/{}", n + 1, max_connect_attempts);
    log::info(log_target, "Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    auto attempt = tws::Client::connect(address, id, connect_options);
    auto client = co_await std::move(attempt);
    if (client) {
      if (n > 0)
        log::warn(log_target, "Connected with alternate client_id={} (original {} was in use)", id, first_id);
      else
        log::info(log_target, "Connected to IBKR at {}", address);
      co_return client;
    }
    const bool retry = is_client_id_in_use(client.error().message) && n + 1 < max_connect_attempts &&
                       id < std::numeric_limits<std::int32_t>::max();
    if (!retry) co_return client.error();
    // A stop that came while the attempt ran may not yet have cut this task short.
    if (stop && runtime::check_stop(*stop) == runtime::StopCheck::Stop) co_return tws::Error{"Connect cancelled"};
    log::warn(log_target, "Client ID {} in use, trying {}", id, id + 1);
  }
}

DepthStart subscribe_depth(ClientRef client, std::string symbol, std::int32_t rows) {
  auto [depth_tx, depth_rx] = runtime::channel<book::DepthUpdate>(feed::depth_capacity);
  auto feed_connected = feed::make_feed_connected(true);
  log::info(log_target, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  runtime::spawn(depth_task(std::move(client), std::move(symbol), rows, std::move(depth_tx), feed_connected));
  return {std::move(depth_rx), std::move(feed_connected)};
}

runtime::Receiver<l2_types::TradeUpdate> subscribe_trades(ClientRef client, std::string symbol) {
  auto [trade_tx, trade_rx] = runtime::channel<l2_types::TradeUpdate>(feed::trade_capacity);
  log::info(log_target, "Subscribing to tick-by-tick trades for {}", symbol);
  runtime::spawn(trade_task(std::move(client), std::move(symbol), std::move(trade_tx)));
  return std::move(trade_rx);
}

runtime::Receiver<l2_types::RtVolumeUpdate> subscribe_rtvolume(ClientRef client, std::string symbol) {
  auto [rt_volume_tx, rt_volume_rx] = runtime::channel<l2_types::RtVolumeUpdate>(feed::rt_volume_capacity);
  log::info(log_target, "Subscribing to RT Volume for {}", symbol);
  runtime::spawn(rtvolume_task(std::move(client), std::move(symbol), std::move(rt_volume_tx)));
  return std::move(rt_volume_rx);
}

runtime::Awaitable<l2_types::CompanyInfo> fetch_company_info(tws::Client& client, std::string symbol) {
  auto request = client.contract_details(tws::stock_contract(symbol));
  auto details = co_await std::move(request);
  if (!details) {
    log::warn(log_target, "Failed to fetch contract details for {}: {}", symbol, details.error().message);
    co_return std::nullopt;
  }
  if (details->empty()) {
    log::warn(log_target, "No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  const tws::ContractDetails& first = details->front();
  log::info(log_target, "{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
  co_return l2_types::CompanyDetails{first.long_name, first.industry, first.category};
}

runtime::Awaitable<void> company_info_task(ClientRef client, std::string symbol,
                                           runtime::Sender<l2_types::CompanyInfo> company_info_tx) {
  auto fetch = fetch_company_info(*client, symbol);
  auto info = co_await std::move(fetch);
  // Whether anyone still listens does not matter: this is the task's one send.
  auto sending = company_info_tx.send(std::move(info));
  co_await std::move(sending);
}

book::DepthUpdate depth_update(const tws::DepthRow& row) {
  book::DepthUpdate u;
  u.market_maker = row.market_maker.value_or(std::string());
  u.price = row.price;
  u.size = book::saturating_size(row.size);
  u.position = row.position;
  u.side = book::Side::from_code(row.side);
  u.operation = book::DepthOperation::from_code(row.operation);
  return u;
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  std::int64_t of_day = unix_seconds % 86400;
  if (of_day < 0) of_day += 86400;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

l2_types::TradeUpdate trade_update(const tws::TickByTick& trade) {
  l2_types::TradeUpdate t;
  t.time = utc_time_of_day(trade.time);
  t.price = trade.price;
  t.size = book::saturating_size(trade.size);
  t.exchange = trade.exchange;
  return t;
}

std::optional<double> rtvolume_vwap(std::string_view text) {
  // last price; last size; last time; total volume; VWAP; single-trade flag
  std::string_view rest = text;
  for (int field = 0; field < 4; ++field) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
  return tws::parse_double(rest.substr(0, rest.find(';')));
}

}  // namespace ladderline::ibkr
