/*
 * Client for a gateway that speaks a length-framed text protocol. connect parses the address, then
 * runs the handshake as a task on the connection's strand under a deadline: resolve, connect,
 * hello, version check, start API, and wait for the ready signal. It then marks the connection
 * open and starts read_loop. Each request goes through start_request, which assigns the next id,
 * registers a Route for that id and queues the encoded frame, starting write_loop if none is
 * running. read_loop decodes frames, routes each by request id and waits when a route has no room.
 * A failed read, or a close, finishes every remaining route. The Client's destructor closes the
 * connection.
 */
#include "tws/client.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <unordered_map>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "log.hpp"

namespace ladderline::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "ladderline::tws";
// During the handshake, this code ends the attempt at once instead of waiting for the gateway to
// close.
constexpr int error_client_id_in_use = 326;

// The error given to requests once the connection is not open, and to routes finished by a close.
std::string closed_text() { return "Connection to the gateway is closed"; }

// A NUL or any other control byte in a text field would change the framing of the request.
bool printable_ascii(std::string_view s) {
  // Accepts only bytes 0x20 through 0x7E, so tabs, line feeds and any byte above 0x7E, such as
  // UTF-8 lead bytes, are rejected.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// Checks every one of the ten text fields that this list names.
bool contract_is_sendable(const Contract& c) {
  for (const std::string* s : {&c.symbol, &c.sec_type, &c.last_trade_date_or_contract_month, &c.right, &c.multiplier,
                               &c.exchange, &c.primary_exchange, &c.currency, &c.local_symbol, &c.trading_class})
    if (!printable_ascii(*s)) return false;
  return true;
}

// Splits at the last colon so an IPv6 host keeps its own colons, then strips one pair of
// surrounding brackets. For example, "[::1]:4002" gives ("::1", "4002"). The port stays text
// because the resolver takes it as text.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
  auto colon = address.rfind(':');
  // Rejects a missing colon, an empty host such as ":4002" and an empty port such as "host:".
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port must be digits in 1..65535, so "4002x", "0" and "65536" are all rejected.
  if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  return std::make_pair(host, port);
}

}  // namespace

std::string StreamError::text() const {
  // Code 0 marks an error without a gateway code, such as a decode failure, so only the message is
  // shown.
  if (code == 0) return message;
  return fmt::format("TWS error {}: {}", code, message);
}

namespace detail {

// Errors and notices for a request reach its stream like its data.
template <class Item>
std::optional<Item> common_item(Incoming& m) {
  if (auto* e = std::get_if<ErrorMessage>(&m)) {
    // Notice codes reach the stream as a Notice rather than an error.
    if (is_notice_code(e->code)) return Item(Notice{e->code, std::move(e->message)});
    return Item(StreamError{e->code, std::move(e->message)});
  }
  // A frame that failed to decode becomes a StreamError with code 0.
  if (auto* d = std::get_if<DecodeError>(&m)) return Item(StreamError{0, std::move(d->text)});
  return std::nullopt;
}

template <>
std::optional<DepthItem> to_item<DepthItem>(Incoming&& m) {
  // Each to_item specialization accepts its stream's own data types and the common error kinds;
  // anything else gives nullopt.
  if (auto* row = std::get_if<DepthRow>(&m)) return DepthItem(std::move(*row));
  return common_item<DepthItem>(m);
}

template <>
std::optional<TickByTickItem> to_item<TickByTickItem>(Incoming&& m) {
  if (auto* t = std::get_if<TickByTick>(&m)) return TickByTickItem(std::move(*t));
  return common_item<TickByTickItem>(m);
}

template <>
std::optional<MarketDataItem> to_item<MarketDataItem>(Incoming&& m) {
  if (auto* t = std::get_if<TickPrice>(&m)) return MarketDataItem(std::move(*t));
  if (auto* t = std::get_if<TickSize>(&m)) return MarketDataItem(std::move(*t));
  if (auto* t = std::get_if<TickString>(&m)) return MarketDataItem(std::move(*t));
  if (auto* t = std::get_if<TickOther>(&m)) return MarketDataItem(std::move(*t));
  return common_item<MarketDataItem>(m);
}

// Finds the request id a message belongs to. An ErrorMessage with a negative id is not tied to any
// request. Any type with a req_id member is routed by that member. Other types give nullopt.
std::optional<std::int32_t> routed_id(const Incoming& m) {
  return std::visit(
      [](const auto& v) -> std::optional<std::int32_t> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ErrorMessage>) {
          if (v.id < 0) return std::nullopt;
          return v.id;
        } else if constexpr (std::is_same_v<V, DecodeError>) {
          return v.req_id;
        } else if constexpr (requires { v.req_id; }) {
          return v.req_id;
        } else {
          return std::nullopt;
        }
      },
      m);
}

struct Connection : std::enable_shared_from_this<Connection> {
  // The socket is built on the strand, so its completion handlers run there.
  explicit Connection(asio::any_io_executor ex) : strand(asio::make_strand(ex)), socket(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  FrameDecoder decoder;  // strand only
  // Set by the handshake before open becomes true and before read_loop starts; it is read without
  // the lock afterwards.
  int server_version = 0;
  std::int32_t client_id = 0;

  mutable std::mutex mutex;
  std::vector<std::string> accounts;
  bool open = false;     // requests accepted
  bool closing = false;  // close asked for; the socket shuts once the outbox is written
  // True while a write_loop task exists; start_request and send use it so that at most one writer
  // runs.
  bool writing = false;
  // Encoded frames waiting for the writer, in the order they were queued.
  std::deque<std::string> outbox;
  // Maps request ids to routes. An entry is removed by drop_route or by finish_all.
  std::unordered_map<std::int32_t, std::shared_ptr<Route>> routes;
  std::int32_t next_req_id = 1;
  runtime::Notify reader_wake;  // a close wakes a reader that waits for room

  // Queues a request under a fresh id and registers its route in the same step, so no answer
  // can arrive before its route exists.
  template <class Make>
  std::optional<std::int32_t> start_request(std::shared_ptr<Route> route, Make&& make) {
    // Gives nullopt, without calling make or registering the route, once the connection is not
    // open. Ids start at 1 and grow by one per request.
    std::int32_t id;
    bool start_writer;
    {
      std::lock_guard lock(mutex);
      if (!open) return std::nullopt;
      id = next_req_id++;
      routes.emplace(id, std::move(route));
      // The frame is built and queued under the same lock that takes the id, so frames reach the
      // outbox in id order.
      Outgoing out = make(id);
      outbox.push_back(encode_frame(IdEncoding::TextField, out.message_id, out.fields));
      // Only the caller that turns writing from false to true starts a writer.
      start_writer = !std::exchange(writing, true);
    }
    if (start_writer) spawn_writer();
    return id;
  }

  void send(const Outgoing& out) {
    bool start_writer;
    {
      std::lock_guard lock(mutex);
      // Once the connection is not open, the frame, for example a cancel, is silently dropped.
      if (!open) return;
      outbox.push_back(encode_frame(IdEncoding::TextField, out.message_id, out.fields));
      start_writer = !std::exchange(writing, true);
    }
    if (start_writer) spawn_writer();
  }

  void drop_route(std::int32_t id) {
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find(id);
      if (it == routes.end()) return;
      route = std::move(it->second);
      routes.erase(it);
    }
    // A reader held by this route goes on.
    route->release();
  }

  void spawn_writer() { runtime::spawn_on(strand, write_loop(shared_from_this())); }

  // Writes the outbox one frame at a time. An empty frame here means the outbox was found empty.
  static Awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      std::string frame;
      bool shut = false;
      {
        std::lock_guard lock(self->mutex);
        if (self->outbox.empty()) {
          // writing is cleared under the same lock as the empty check. A frame queued afterwards
          // therefore starts a new writer instead of being stranded.
          self->writing = false;
          // If close was asked for while this writer was running, this writer shuts the socket
          // after the last frame.
          shut = self->closing;
        } else {
          frame = std::move(self->outbox.front());
          self->outbox.pop_front();
        }
      }
      if (frame.empty()) {
        if (shut) self->shutdown_socket();
        co_return;
      }
      error_code ec;
      co_await asio::async_write(self->socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        {
          std::lock_guard lock(self->mutex);
          // A failed write drops every queued frame and marks the connection not open, so later
          // requests fail with closed_text.
          self->outbox.clear();
          self->writing = false;
          self->open = false;
        }
        self->shutdown_socket();
        co_return;
      }
    }
  }

  // Strand only.
  void shutdown_socket() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Runs only once, guarded by closing. With a writer running, that writer shuts the socket after
  // draining the outbox. Otherwise the shutdown is posted to the strand, the only place the socket
  // is touched.
  void close() {
    bool idle;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      closing = true;
      open = false;
      idle = !writing;
    }
    if (idle) asio::post(strand, [self = shared_from_this()] { self->shutdown_socket(); });
    // Wakes a reader that is waiting for room in a route.
    reader_wake.notify();
  }

  bool is_closing() const {
    std::lock_guard lock(mutex);
    return closing;
  }

  // The route of a message for a request; the rest is handled here and gives nullptr.
  std::shared_ptr<Route> dispatch(Incoming& m) {
    // The wire order of the start-up messages is not fixed: the accounts may follow the ready signal.
    if (auto* a = std::get_if<ManagedAccounts>(&m)) {
      std::lock_guard lock(mutex);
      accounts = std::move(a->accounts);
      return nullptr;
    }
    // Messages with no request id are only logged at debug level.
    auto id = routed_id(m);
    if (!id) {
      if (auto* e = std::get_if<ErrorMessage>(&m))
        log::debug(log_target, "Gateway message {}: {}", e->code, e->message);
      else if (auto* d = std::get_if<DecodeError>(&m))
        log::debug(log_target, "{}", d->text);
      return nullptr;
    }
    std::lock_guard lock(mutex);
    auto it = routes.find(*id);
    // A message for an id with no route, for example one already dropped, gives nullptr and is
    // discarded by the reader.
    return it != routes.end() ? it->second : nullptr;
  }

  // Marks the connection closed and empties routes under the lock, then finishes each route
  // outside it, so each pending request sees an end.
  void finish_all() {
    std::unordered_map<std::int32_t, std::shared_ptr<Route>> gone;
    {
      std::lock_guard lock(mutex);
      open = false;
      closing = true;
      gone.swap(routes);
    }
    for (auto& [id, route] : gone) route->finish();
  }

  // Decodes every whole frame already buffered before it reads the socket again. While it waits on
  // a full route, it reads nothing, which applies back-pressure to the gateway.
  static Awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::array<char, 16384> buf;
    std::string body;
    for (;;) {
      bool broken = false;
      for (;;) {
        auto status = self->decoder.next(body);
        if (status == FrameDecoder::Status::NeedMore) break;
        if (status == FrameDecoder::Status::TooLarge) {
          log::warn(log_target, "Gateway sent an oversized message; closing the connection");
          broken = true;
          break;
        }
        auto m = decode_incoming(self->server_version, body);
        auto route = self->dispatch(m);
        // A message with no route is dropped; one that is delivered moves the loop on to the next
        // frame.
        if (!route || route->deliver(m)) continue;
        // The route is full: the reader waits, and the socket holds what follows, so nothing
        // behind this message overtakes it. A release of the route or a close ends the wait.
        auto waiter = std::make_shared<runtime::Waiter>();
        for (;;) {
          // The waiter is subscribed to the route's room and to close before delivery is retried,
          // so room freed or a close between the retry and the wait still wakes it.
          route->subscribe_room(waiter);
          self->reader_wake.subscribe(waiter);
          if (route->deliver(m)) break;
          // A close ends the wait. The held message is dropped and the reader stops.
          if (self->is_closing()) {
            broken = true;
            break;
          }
          co_await waiter->wait();
        }
        if (broken) break;
      }
      if (broken) break;
      error_code ec;
      std::size_t n =
          co_await self->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // Any read error, EOF included, ends the loop.
      if (ec) break;
      self->decoder.feed(std::string_view(buf.data(), n));
    }
    // Every still-routed request is finished before the socket shuts.
    self->finish_all();
    self->shutdown_socket();
  }
};

// Drops the route first so no more messages reach it, then queues the cancel frame, if one is
// given; send drops the cancel when the connection is closed.
void release_request(const std::shared_ptr<Connection>& conn, std::int32_t req_id,
                     const std::optional<Outgoing>& cancel) {
  conn->drop_route(req_id);
  if (cancel) conn->send(*cancel);
}

}  // namespace detail

namespace {

using detail::Connection;

// Reads the next frame body during the handshake; an error text on failure.
Awaitable<Result<std::string>> read_frame(Connection& c) {
  // Uses the connection's own decoder, so bytes read past the last handshake frame stay buffered
  // for read_loop.
  std::array<char, 4096> buf;
  std::string body;
  for (;;) {
    auto status = c.decoder.next(body);
    if (status == FrameDecoder::Status::Frame) co_return body;
    if (status == FrameDecoder::Status::TooLarge) co_return Error{"Gateway sent an oversized message"};
    error_code ec;
    std::size_t n = co_await c.socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // A closed or reset connection gets its own text, separate from other read errors.
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
      co_return Error{"Gateway closed the connection during the handshake (early eof)"};
    if (ec) co_return Error{fmt::format("Failed to read from the gateway: {}", ec.message())};
    c.decoder.feed(std::string_view(buf.data(), n));
  }
}

// Resolves and connects, writes the hello, checks the server version in the reply, sends start
// API, then reads until NextValidId signals that the API is ready.
Awaitable<Result<bool>> handshake(std::shared_ptr<Connection> c, std::string host, std::string port) {
  tcp::resolver resolver(c->strand);
  error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{fmt::format("Failed to resolve gateway host '{}': {}", host, ec.message())};
  // The error text leaves the address out: the port's digits must not read as an error code.
  co_await asio::async_connect(c->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{fmt::format("Failed to connect to the gateway: {}", ec.message())};

  const std::string hello = encode_hello();
  co_await asio::async_write(c->socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{fmt::format("Failed to write to the gateway: {}", ec.message())};

  auto first = co_await read_frame(*c);
  if (!first) co_return first.error();
  auto reply = decode_handshake_reply(first.value());
  if (!reply) co_return Error{"Malformed handshake reply from the gateway"};
  // The version must lie in [min_server_version, max_client_version].
  if (reply->server_version < min_server_version || reply->server_version > max_client_version)
    co_return Error{fmt::format("Unsupported gateway server version {} (supported {}..{})", reply->server_version,
                                min_server_version, max_client_version)};
  // Stored before any further message is decoded, because decode_incoming takes it.
  c->server_version = reply->server_version;

  Outgoing start = encode_start_api(c->client_id);
  const std::string start_frame = encode_frame(IdEncoding::TextField, start.message_id, start.fields);
  co_await asio::async_write(c->socket, asio::buffer(start_frame), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{fmt::format("Failed to write to the gateway: {}", ec.message())};

  // An error before the API is ready is why the gateway refuses the connection; 326 is final at
  // once, any other shows as the reason when the gateway then closes.
  std::optional<std::string> refusal;
  for (;;) {
    auto frame = co_await read_frame(*c);
    // When the gateway closes after an error, that earlier error is reported instead of the read
    // failure.
    if (!frame) co_return refusal ? Error{*refusal} : frame.error();
    auto m = decode_incoming(c->server_version, frame.value());
    if (auto* e = std::get_if<ErrorMessage>(&m)) {
      if (is_notice_code(e->code)) continue;
      std::string text = fmt::format("TWS error {}: {}", e->code, e->message);
      if (e->code == error_client_id_in_use) co_return Error{std::move(text)};
      // Only the first non-notice error is kept as the refusal.
      if (!refusal) refusal = std::move(text);
    } else if (auto* a = std::get_if<ManagedAccounts>(&m)) {
      std::lock_guard lock(c->mutex);
      c->accounts = std::move(a->accounts);
    } else if (std::holds_alternative<NextValidId>(m)) {
      co_return true;
    } else if (auto* d = std::get_if<DecodeError>(&m)) {
      // A message that fails to decode ends the handshake.
      co_return Error{d->text};
    }
  }
}

}  // namespace

Awaitable<Result<std::shared_ptr<Client>>> Client::connect(std::string address, std::int32_t client_id,
                                                           ConnectOptions options) {
  auto parts = split_address(address);
  if (!parts) co_return Error{fmt::format("Invalid gateway address '{}'", address)};
  auto conn = std::make_shared<Connection>(runtime::executor());
  conn->client_id = client_id;
  // Every socket operation of the connection runs on its strand; the handshake too, as a task
  // there that its deadline aborts.
  auto steps = handshake(conn, parts->first, parts->second);
  // No stop receiver is passed, so the wait is bounded only by now + handshake_timeout.
  auto bounded = co_await runtime::bounded_on(conn->strand, std::move(steps), nullptr,
                                              runtime::Clock::now() + options.handshake_timeout);
  // Given no stop signal, the wait ends only with the handshake's result or the deadline.
  assert(!std::holds_alternative<runtime::StopSeen>(bounded));
  auto done = std::holds_alternative<runtime::TimedOut>(bounded) ? Result<bool>{Error{"Gateway handshake timed out"}}
                                                                 : std::get<0>(std::move(bounded));
  if (!done) {
    // On failure the socket is shut on the strand, and the connection goes away once the posted
    // task and this coroutine release it.
    asio::post(conn->strand, [conn] { conn->shutdown_socket(); });
    co_return done.error();
  }
  {
    std::lock_guard lock(conn->mutex);
    // Set only after a successful handshake, so no request is queued before the API is ready.
    conn->open = true;
  }
  // read_loop holds a shared_ptr, so the connection lives as long as the reader runs.
  runtime::spawn_on(conn->strand, Connection::read_loop(conn));
  co_return std::make_shared<Client>(conn);
}

Client::Client(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

// close marks the connection closed and shuts the socket once the outbox is empty. The shutdown
// also closes the socket, and read_loop then finishes every remaining route.
Client::~Client() { conn_->close(); }

int Client::server_version() const { return conn_->server_version; }
std::int32_t Client::client_id() const { return conn_->client_id; }
std::vector<std::string> Client::accounts() const {
  std::lock_guard lock(conn_->mutex);
  return conn_->accounts;
}
bool Client::connected() const {
  std::lock_guard lock(conn_->mutex);
  return conn_->open;
}

namespace {

// Rejects unsendable contracts before an id is taken. The queue is bounded by bound. The cancel
// frame is encoded now, with the assigned id, and is kept by the Subscription.
template <class Item, class Make>
Result<Subscription<Item>> subscribe_stream(const std::shared_ptr<Connection>& conn, const Contract& contract,
                                            Make&& make, Outgoing (*cancel)(std::int32_t), StreamBound bound) {
  if (!contract_is_sendable(contract)) return Error{"Contract fields must be printable ASCII"};
  auto queue = std::make_shared<detail::StreamQueue<Item>>(bound);
  auto id = conn->start_request(queue, std::forward<Make>(make));
  if (!id) return Error{closed_text()};
  return Subscription<Item>(conn, std::move(queue), *id, cancel(*id));
}

// The cancel must carry the same smart-depth flag as the request it ends, so each routing has its
// own cancel function.
Outgoing cancel_depth_smart(std::int32_t id) { return encode_cancel_mkt_depth(id, true); }
Outgoing cancel_depth_plain(std::int32_t id) { return encode_cancel_mkt_depth(id, false); }

}  // namespace

Result<DepthSubscription> Client::market_depth(const Contract& contract, std::int32_t rows, DepthRouting routing,
                                               StreamBound bound) {
  const bool smart_depth = routing == DepthRouting::Smart;
  return subscribe_stream<DepthItem>(
      conn_, contract, [&](std::int32_t id) { return encode_req_mkt_depth(id, contract, rows, smart_depth); },
      smart_depth ? &cancel_depth_smart : &cancel_depth_plain, bound);
}

Result<TickByTickSubscription> Client::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                    std::int32_t number_of_ticks, bool ignore_size,
                                                    StreamBound bound) {
  // The tick type is sent as its own text field, so it is checked here as well as the contract.
  if (!printable_ascii(tick_type)) return Error{"Tick type must be printable ASCII"};
  return subscribe_stream<TickByTickItem>(
      conn_, contract,
      [&](std::int32_t id) { return encode_req_tick_by_tick(id, contract, tick_type, number_of_ticks, ignore_size); },
      &encode_cancel_tick_by_tick, bound);
}

Result<MarketDataSubscription> Client::market_data(const Contract& contract, std::string_view generic_ticks,
                                                   Snapshot snapshot, RegulatorySnapshot regulatory_snapshot,
                                                   StreamBound bound) {
  // The generic tick list is a text field outside the contract, so it gets its own check.
  if (!printable_ascii(generic_ticks)) return Error{"Generic tick list must be printable ASCII"};
  return subscribe_stream<MarketDataItem>(
      conn_, contract,
      [&](std::int32_t id) {
        return encode_req_mkt_data(id, contract, generic_ticks, snapshot == Snapshot::Yes,
                                   regulatory_snapshot == RegulatorySnapshot::Yes);
      },
      &encode_cancel_mkt_data, bound);
}

namespace {

// Collects ContractData entries until ContractDataEnd, an error or a finish. deliver always
// returns true, so this route never makes the reader wait.
class ContractDetailsRoute final : public detail::Route {
 public:
  bool deliver(Incoming& m) override {
    runtime::WaiterList wake;
    {
      std::lock_guard lock(mutex_);
      // Once done, any later message for this id is swallowed.
      if (done_) return true;
      if (auto* d = std::get_if<ContractData>(&m)) {
        // Past the bound the list is still waited for to its end; only the entries go.
        if (entries_.size() < max_contract_details) entries_.push_back(std::move(d->details));
        else ++dropped_;
        return true;
      } else if (std::holds_alternative<ContractDataEnd>(m)) {
        done_ = true;
      } else if (auto* e = std::get_if<ErrorMessage>(&m)) {
        // Notices do not end the request.
        if (is_notice_code(e->code)) return true;
        error_ = fmt::format("TWS error {}: {}", e->code, e->message);
        done_ = true;
      } else if (auto* d = std::get_if<DecodeError>(&m)) {
        error_ = d->text;
        done_ = true;
      } else {
        // Other message types are ignored.
        return true;
      }
      // Waiters are taken under the lock and woken outside it.
      wake.swap(waiters_);
    }
    runtime::notify_all(std::move(wake));
    return true;
  }
  // Called by finish_all; a request not yet done ends with closed_text.
  void finish() override {
    runtime::WaiterList wake;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      error_ = closed_text();
      wake.swap(waiters_);
    }
    runtime::notify_all(std::move(wake));
  }
  // Registers the waiter while not done. Once done, it returns the error or moves the entries out,
  // so only the first completed poll sees them.
  std::optional<Result<std::vector<ContractDetails>>> poll(const std::shared_ptr<runtime::Waiter>& w) {
    std::lock_guard lock(mutex_);
    if (!done_) {
      runtime::add_waiter(waiters_, w);
      return std::nullopt;
    }
    if (error_) return Result<std::vector<ContractDetails>>(Error{*error_});
    if (dropped_ > 0)
      log::debug(log_target, "Contract details: {} entries past the first {} dropped", dropped_, max_contract_details);
    return Result<std::vector<ContractDetails>>(std::move(entries_));
  }

 private:
  std::mutex mutex_;
  std::uint64_t dropped_ = 0;
  bool done_ = false;
  std::optional<std::string> error_;
  std::vector<ContractDetails> entries_;
  runtime::WaiterList waiters_;
};

}  // namespace

// Validates the contract, starts the request under a new route, then polls the route until it is
// done.
Awaitable<Result<std::vector<ContractDetails>>> Client::contract_details(Contract contract) {
  if (!contract_is_sendable(contract)) co_return Error{"Contract fields must be printable ASCII"};
  auto route = std::make_shared<ContractDetailsRoute>();
  // Read before the lambda, which start_request calls while holding the connection's lock.
  const int server_version = conn_->server_version;
  auto id = conn_->start_request(
      route, [&](std::int32_t req) { return encode_req_contract_data(server_version, req, contract); });
  if (!id) co_return Error{closed_text()};
  // The text protocol has no cancellation for contract details: only the route goes.
  struct Unroute {
    std::shared_ptr<detail::Connection> conn;
    std::int32_t id;
    // Runs on every exit, including a return on error, so the route never outlives the call.
    ~Unroute() { conn->drop_route(id); }
  } unroute{conn_, *id};
  auto waiter = std::make_shared<runtime::Waiter>();
  // poll registers the waiter under the route's lock when it is not done, so a result that lands
  // before the wait still wakes it.
  for (;;) {
    if (auto r = route->poll(waiter)) co_return std::move(*r);
    co_await waiter->wait();
  }
}

}  // namespace ladderline::tws
