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

// Tick-by-tick types that are trades.
constexpr std::int32_t tick_by_tick_last = 1;
constexpr std::int32_t tick_by_tick_all_last = 2;

// The names a stream's lines use: "Failed to subscribe to {subscribe} for ...", "{stream}
// subscription active for ...", "{stream} stream ended for ...", "{error} error for ...".
struct StreamNames {
  std::string_view subscribe;
  std::string_view stream;
  std::string_view error;
};

// A record for the stream's channel, and who is named when its receiver is gone.
template <class Record>
struct Forward {
  Record record;
  std::string_view receiver;
};

// One subscription from request to end: each item the stream turns into a record is sent, waiting
// for room; the task ends with the stream or when the receiver is gone. `Stream` gives the request
// (`subscribe`), the conversion (`forward`), a look at the subscription after each item (`seen`)
// and what is done when the stream cannot start or ends (`ended`).
template <class Stream>
runtime::Awaitable<void> stream_task(ClientRef client, std::string symbol, runtime::Sender<typename Stream::Record> tx,
                                     Stream stream) {
  {
    auto sub = stream.subscribe(*client, symbol);
    if (!sub) {
      log::error(log_target, "Failed to subscribe to {} for {}: {}", Stream::names.subscribe, symbol,
                 sub.error().message);
      stream.ended();
      co_return;
    }
    log::info(log_target, "{} subscription active for {}", Stream::names.stream, symbol);
    for (;;) {
      auto item = co_await sub->next();
      if (!item) break;
      stream.seen(*sub, symbol);
      if (auto* error = std::get_if<tws::StreamError>(&*item)) {
        log::warn(log_target, "{} error for {}: {}", Stream::names.error, symbol, error->text());
      } else if (auto* notice = std::get_if<tws::Notice>(&*item)) {
        stream.notice(*notice, symbol);
      } else if (auto forward = stream.forward(*item)) {
        auto sending = tx.send(std::move(forward->record));
        auto sent = co_await std::move(sending);
        if (!sent) {
          log::debug(log_target, "{} receiver dropped for {}", forward->receiver, symbol);
          break;
        }
      }
    }
    log::warn(log_target, "{} stream ended for {}", Stream::names.stream, symbol);
    stream.ended();
  }  // The subscription goes before the client, so its cancellation reaches the gateway.
  client.reset();
  tx.reset();
}

class DepthStream {
 public:
  using Record = book::DepthUpdate;
  static constexpr StreamNames names{"market depth", "Market depth", "Depth"};

  DepthStream(std::int32_t rows, feed::FeedConnected feed_connected)
      : rows_(rows), feed_connected_(std::move(feed_connected)) {}

  tws::Result<tws::DepthSubscription> subscribe(tws::Client& client, const std::string& symbol) const {
    return client.market_depth(tws::stock_contract(symbol), rows_, tws::Client::DepthRouting::Smart);
  }
  std::optional<Forward<Record>> forward(const tws::DepthItem& item) const {
    if (auto* row = std::get_if<tws::DepthRow>(&item)) return Forward<Record>{depth_update(*row), "Depth"};
    return std::nullopt;
  }
  void seen(const tws::DepthSubscription&, const std::string&) {}
  void notice(const tws::Notice& notice, const std::string& symbol) const {
    log::warn(log_target, "Depth notice for {}: {}", symbol, notice.message);
  }
  void ended() const { feed_connected_->store(false); }

 private:
  std::int32_t rows_;
  feed::FeedConnected feed_connected_;
};

class TradeStream {
 public:
  using Record = l2_types::TradeUpdate;
  static constexpr StreamNames names{"trades", "Trade tick", "Trade tick"};

  tws::Result<tws::TickByTickSubscription> subscribe(tws::Client& client, const std::string& symbol) const {
    return client.tick_by_tick(tws::stock_contract(symbol), "AllLast", 0, false, trade_bound);
  }
  std::optional<Forward<Record>> forward(const tws::TickByTickItem& item) const {
    auto* tick = std::get_if<tws::TickByTick>(&item);
    // Only Last and AllLast ticks are trades; one without a price is left out.
    if (!tick || (tick->tick_type != tick_by_tick_last && tick->tick_type != tick_by_tick_all_last) ||
        std::isnan(tick->price))
      return std::nullopt;
    return Forward<Record>{trade_update(*tick), "Trade"};
  }
  // Drops are told at most once per interval, with how many went since the last line.
  void seen(const tws::TickByTickSubscription& sub, const std::string& symbol) {
    const auto dropped = sub.stats().dropped;
    if (dropped <= dropped_told_) return;
    const auto now = runtime::Clock::now();
    if (last_told_ && now - *last_told_ < trade_drop_report_interval) return;
    log::warn(log_target, "Trades for {} arrive faster than they are taken: {} dropped, keeping the latest {}", symbol,
              dropped - dropped_told_, trade_backlog);
    dropped_told_ = dropped;
    last_told_ = now;
  }
  void notice(const tws::Notice&, const std::string&) const {}
  void ended() const {}

 private:
  std::uint64_t dropped_told_ = 0;
  std::optional<runtime::Clock::time_point> last_told_;
};

class RtVolumeStream {
 public:
  using Record = l2_types::RtVolumeUpdate;
  static constexpr StreamNames names{"RT Volume", "RT Volume", "RT Volume tick"};

  tws::Result<tws::MarketDataSubscription> subscribe(tws::Client& client, const std::string& symbol) const {
    return client.market_data(tws::stock_contract(symbol), "233", tws::Client::Snapshot::No,
                              tws::Client::RegulatorySnapshot::No);
  }
  std::optional<Forward<Record>> forward(const tws::MarketDataItem& item) const {
    if (auto* size = std::get_if<tws::TickSize>(&item); size && size->tick_type == tws::tick_volume)
      return Forward<Record>{l2_types::RtVolumeUpdate{size->size * 100.0, 0.0}, "Volume"};
    if (auto* text = std::get_if<tws::TickString>(&item); text && text->tick_type == tws::tick_rt_volume)
      if (auto vwap = rtvolume_vwap(text->value)) return Forward<Record>{l2_types::RtVolumeUpdate{0.0, *vwap}, "RtVolume"};
    return std::nullopt;
  }
  void seen(const tws::MarketDataSubscription&, const std::string&) {}
  void notice(const tws::Notice&, const std::string&) const {}
  void ended() const {}
};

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
    if (stop && runtime::stop_requested(*stop)) co_return tws::Error{"Connect cancelled"};
    log::warn(log_target, "Client ID {} in use, trying {}", id, id + 1);
  }
}

DepthStart subscribe_depth(ClientRef client, std::string symbol, std::int32_t rows) {
  auto [depth_tx, depth_rx] = runtime::channel<book::DepthUpdate>(feed::depth_capacity);
  auto feed_connected = feed::make_feed_connected(true);
  log::info(log_target, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  DepthStream stream(rows, feed_connected);
  runtime::spawn(stream_task(std::move(client), std::move(symbol), std::move(depth_tx), std::move(stream)));
  return {std::move(depth_rx), std::move(feed_connected)};
}

runtime::Receiver<l2_types::TradeUpdate> subscribe_trades(ClientRef client, std::string symbol) {
  auto [trade_tx, trade_rx] = runtime::channel<l2_types::TradeUpdate>(feed::trade_capacity);
  log::info(log_target, "Subscribing to tick-by-tick trades for {}", symbol);
  runtime::spawn(stream_task(std::move(client), std::move(symbol), std::move(trade_tx), TradeStream()));
  return std::move(trade_rx);
}

runtime::Receiver<l2_types::RtVolumeUpdate> subscribe_rtvolume(ClientRef client, std::string symbol) {
  auto [rt_volume_tx, rt_volume_rx] = runtime::channel<l2_types::RtVolumeUpdate>(feed::rt_volume_capacity);
  log::info(log_target, "Subscribing to RT Volume for {}", symbol);
  runtime::spawn(stream_task(std::move(client), std::move(symbol), std::move(rt_volume_tx), RtVolumeStream()));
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
