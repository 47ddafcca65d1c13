#include "tws_gateway.hpp"

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace ladderline::peers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Server versions at which the layouts sent here change.
constexpr int kAdvancedOrderReject = 166;
constexpr int kErrorTime = 194;
constexpr int kLastTradeDate = 182;
constexpr int kIneligibilityReasons = 186;
constexpr int kSmartDepth = 146;

std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((v >> 24) & 0xFF);
  out[1] = static_cast<char>((v >> 16) & 0xFF);
  out[2] = static_cast<char>((v >> 8) & 0xFF);
  out[3] = static_cast<char>(v & 0xFF);
  return out;
}

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::string framed(const std::string& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }

std::vector<std::string> split_fields(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto nul = body.find('\0', start);
    if (nul == std::string::npos) {
      out.push_back(body.substr(start));
      break;
    }
    out.push_back(body.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::int32_t to_int(const std::string& s, std::int32_t fallback = -1) {
  std::int32_t v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  return v;
}

// From server version 153 the gateway writes every non-ASCII character as \uXXXX.
std::string escape_non_ascii(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  }
  return out;
}

std::string error_body(int sv, std::int32_t id, std::int32_t code, const std::string& message) {
  std::vector<std::string> f{"4"};
  if (sv < kErrorTime) f.push_back("2");
  f.push_back(std::to_string(id));
  f.push_back(std::to_string(code));
  f.push_back(escape_non_ascii(message));
  if (sv >= kAdvancedOrderReject) f.push_back("");
  if (sv >= kErrorTime) f.push_back("1786802400123");
  return reply::fields(f);
}

// Position of the request id among the fields after the message id, per request kind.
int req_id_index(int message_id) {
  switch (message_id) {
    case request::kReqMktData:
    case request::kCancelMktData:
    case request::kReqContractData:
    case request::kReqMktDepth:
    case request::kCancelMktDepth: return 1;  // after the version field
    case request::kReqTickByTick:
    case request::kCancelTickByTick: return 0;
    default: return -1;
  }
}

}  // namespace

namespace reply {

std::string fields(const std::vector<std::string>& values) {
  std::string body;
  for (const auto& v : values) {
    body += v;
    body.push_back('\0');
  }
  return body;
}

GatewayFrame depth_row(std::int32_t position, std::int32_t operation, std::int32_t side, std::string price,
                       std::string size) {
  return [=](std::int32_t req, int) {
    return fields({"12", "1", std::to_string(req), std::to_string(position), std::to_string(operation),
                   std::to_string(side), price, size});
  };
}

GatewayFrame depth_l2_row(std::int32_t position, std::string market_maker, std::int32_t operation, std::int32_t side,
                          std::string price, std::string size, bool smart_depth) {
  return [=](std::int32_t req, int sv) {
    std::vector<std::string> f{"13",        "1",  std::to_string(req),  std::to_string(position), market_maker,
                               std::to_string(operation), std::to_string(side), price, size};
    if (sv >= kSmartDepth) f.push_back(smart_depth ? "1" : "0");
    return fields(f);
  };
}

GatewayFrame error(std::int32_t code, std::string message, bool for_connection) {
  return [=](std::int32_t req, int sv) { return error_body(sv, for_connection ? -1 : req, code, message); };
}

GatewayFrame trade(std::int64_t unix_seconds, std::string price, std::string size, std::string exchange) {
  return [=](std::int32_t req, int) {
    return fields({"99", std::to_string(req), "2", std::to_string(unix_seconds), price, size, "0", exchange, ""});
  };
}

GatewayFrame tick_price(std::int32_t tick_type, std::string price, std::string size) {
  return [=](std::int32_t req, int) {
    return fields({"1", "6", std::to_string(req), std::to_string(tick_type), price, size, "0"});
  };
}

GatewayFrame tick_size(std::int32_t tick_type, std::string size) {
  return [=](std::int32_t req, int) { return fields({"2", "6", std::to_string(req), std::to_string(tick_type), size}); };
}

GatewayFrame tick_string(std::int32_t tick_type, std::string value) {
  return [=](std::int32_t req, int) {
    return fields({"46", "6", std::to_string(req), std::to_string(tick_type), value});
  };
}

GatewayFrame tick_generic(std::int32_t tick_type, std::string value) {
  return [=](std::int32_t req, int) {
    return fields({"45", "6", std::to_string(req), std::to_string(tick_type), value});
  };
}

GatewayFrame tick_req_params() {
  return [](std::int32_t req, int) { return fields({"81", std::to_string(req), "0.01", "9c0001", "3"}); };
}

GatewayFrame market_data_type(std::int32_t type) {
  return [=](std::int32_t req, int) { return fields({"58", "1", std::to_string(req), std::to_string(type)}); };
}

GatewayFrame contract_data(ContractEntry e) {
  return [=](std::int32_t req, int sv) {
    std::vector<std::string> f{"10", std::to_string(req), e.symbol, "STK", ""};
    if (sv >= kLastTradeDate) f.push_back("");
    std::vector<std::string> rest{"0",  // strike
                                  "",   // right
                                  "SMART", "USD", e.symbol, "NMS", "NMS", std::to_string(e.con_id), "0.01",
                                  "",  // multiplier
                                  "ACTIVETIM,AD,ADJUST,LMT,MKT", "SMART,AMEX,NYSE,ARCA,ISLAND", "1", "0",
                                  escape_non_ascii(e.long_name), e.primary_exchange,
                                  "",  // contract month
                                  e.industry, e.category, e.subcategory, "US/Eastern",
                                  "20260302:0400-20260302:2000;20260303:0400-20260303:2000",
                                  "20260302:0930-20260302:1600;20260303:0930-20260303:1600",
                                  "", "",  // ev rule, ev multiplier
                                  "1", "ISIN", "US0000000000",
                                  "1",     // agg group
                                  "", "",  // under symbol, under sec type
                                  "26,26", "", "COMMON", "0.0001", "0.0001", "100"};
    f.insert(f.end(), rest.begin(), rest.end());
    if (sv >= kIneligibilityReasons) f.push_back("0");
    return fields(f);
  };
}

GatewayFrame contract_data_end() {
  return [](std::int32_t req, int) { return fields({"52", "1", std::to_string(req)}); };
}

GatewayFrame raw(std::string body) {
  return [body = std::move(body)](std::int32_t, int) { return body; };
}

}  // namespace reply

struct TwsGateway::Impl : std::enable_shared_from_this<Impl> {
  struct Conn {
    int number = 0;
    tcp::socket socket;
    std::int32_t client_id = -1;
    std::deque<std::string> outbox;
    bool writing = false;
    bool open = true;
    bool close_after_write = false;
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  };

  TwsGatewayOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> hello_texts;
  std::set<std::int32_t> taken;
  int accepted = 0;
  int closed = 0;
  std::set<int> closed_numbers;
  std::map<int, std::shared_ptr<Conn>> conns;  // io thread only

  // ---- io thread ----
  void queue(const std::shared_ptr<Conn>& c, std::string bytes) {
    if (!c->open) return;
    c->outbox.push_back(std::move(bytes));
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io, write_loop(shared_from_this(), c), asio::detached);
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    while (!c->outbox.empty() && c->open) {
      std::string bytes = std::move(c->outbox.front());
      c->outbox.pop_front();
      error_code ec;
      co_await asio::async_write(c->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    c->writing = false;
    if (c->close_after_write) self->close_conn(c);
  }

  void close_conn(const std::shared_ptr<Conn>& c) {
    if (!c->open) return;
    c->open = false;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  }

  void send_frame(const std::shared_ptr<Conn>& c, const std::string& body) { queue(c, framed(body)); }

  void record(RecordedRequest r) {
    {
      std::lock_guard lock(mutex);
      recorded.push_back(std::move(r));
    }
    changed.notify_all();
  }

  static asio::awaitable<bool> read_exact(tcp::socket& s, void* data, std::size_t n) {
    error_code ec;
    co_await asio::async_read(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  static asio::awaitable<std::optional<std::string>> read_frame(tcp::socket& s) {
    unsigned char head[4];
    // Never a co_await in a condition (runtime.hpp, rule 2).
    const bool have_head = co_await read_exact(s, head, 4);
    if (!have_head) co_return std::nullopt;
    std::uint32_t len = read_be32(head);
    if (len > 0xFFFFFF) co_return std::nullopt;
    std::string body(len, '\0');
    if (len > 0) {
      const bool have_body = co_await read_exact(s, body.data(), len);
      if (!have_body) co_return std::nullopt;
    }
    co_return body;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    auto session = self->session(c);
    co_await std::move(session);
    // What the session queued last (an error 326) still goes out before the close.
    if (c->writing) c->close_after_write = true;
    else self->close_conn(c);
    self->conns.erase(c->number);
    {
      std::lock_guard lock(self->mutex);
      ++self->closed;
      self->closed_numbers.insert(c->number);
    }
    self->changed.notify_all();
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    char api[4];
    const bool have_api = co_await read_exact(c->socket, api, 4);
    if (!have_api || std::string_view(api, 4) != std::string_view("API\0", 4)) co_return;
    auto hello = co_await read_frame(c->socket);
    if (!hello) co_return;
    {
      std::lock_guard lock(mutex);
      hello_texts.push_back(*hello);
    }
    changed.notify_all();
    if (options.close_after_hello) co_return;
    if (options.silent) {
      // Holds the connection open without a word until the client gives up.
      std::array<char, 256> sink;
      error_code ec;
      for (;;) {
        co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    const int sv = options.server_version;
    send_frame(c, reply::fields({std::to_string(sv), "20260302 09:30:00 US/Eastern"}));

    for (;;) {
      auto body = co_await read_frame(c->socket);
      if (!body) co_return;
      auto f = split_fields(*body);
      if (f.empty()) continue;
      RecordedRequest r;
      r.connection = c->number;
      r.client_id = c->client_id;
      r.message_id = to_int(f[0]);
      r.fields.assign(f.begin() + 1, f.end());
      if (int idx = req_id_index(r.message_id); idx >= 0 && idx < static_cast<int>(r.fields.size()))
        r.req_id = to_int(r.fields[idx]);
      if (r.message_id == request::kStartApi) {
        c->client_id = r.fields.size() > 1 ? to_int(r.fields[1]) : -1;
        r.client_id = c->client_id;
      }
      record(r);
      if (!c->open) co_return;

      switch (r.message_id) {
        case request::kStartApi: {
          bool in_use;
          {
            std::lock_guard lock(mutex);
            in_use = taken.count(c->client_id) > 0;
          }
          if (options.refuse_with) {
            send_frame(c, error_body(sv, -1, options.refuse_with->first, options.refuse_with->second));
            co_return;
          }
          if (in_use) {
            send_frame(c, error_body(sv, -1, 326,
                                     "Unable to connect as the client id is already in use. Retry with a unique "
                                     "client id."));
            co_return;
          }
          send_frame(c, reply::fields({"15", "1", options.accounts}));
          send_frame(c, reply::fields({"9", "1", std::to_string(options.next_valid_id)}));
          if (options.farm_notices) {
            send_frame(c, error_body(sv, -1, 2104, "Market data farm connection is OK:usfarm"));
            send_frame(c, error_body(sv, -1, 2106, "HMDS data farm connection is OK:ushmds"));
            send_frame(c, error_body(sv, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
          }
          break;
        }
        case request::kReqMktDepth:
          for (auto& frame : options.on_market_depth) send_frame(c, frame(r.req_id, sv));
          break;
        case request::kReqTickByTick:
          for (auto& frame : options.on_tick_by_tick) send_frame(c, frame(r.req_id, sv));
          break;
        case request::kReqMktData:
          for (auto& frame : options.on_market_data) send_frame(c, frame(r.req_id, sv));
          break;
        case request::kReqContractData:
          for (auto& frame : options.on_contract_details) send_frame(c, frame(r.req_id, sv));
          break;
        default: break;
      }
      if (options.on_request)
        for (auto& frame : options.on_request(r)) send_frame(c, frame(r.req_id, sv));
    }
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<Conn>(std::move(s));
      {
        std::lock_guard lock(mutex);
        c->number = ++accepted;
      }
      changed.notify_all();
      conns[c->number] = c;
      asio::co_spawn(io, serve(self, c), asio::detached);
    }
  }

  template <class F>
  void on_io(F f) {
    asio::post(io, std::move(f));
  }
};

TwsGateway::TwsGateway(TwsGatewayOptions options, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->taken = impl_->options.taken_client_ids;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TwsGateway::~TwsGateway() {
  impl_->on_io([impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [n, c] : impl->conns) impl->close_conn(c);
  });
  // The loop runs out of work once every session has seen its socket closed.
  impl_->thread.join();
}

std::uint16_t TwsGateway::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TwsGateway::address() const { return fmt::format("127.0.0.1:{}", port()); }

void TwsGateway::take_client_id(std::int32_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->taken.insert(id);
}

void TwsGateway::release_client_id(std::int32_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->taken.erase(id);
}

std::vector<RecordedRequest> TwsGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> TwsGateway::requests_of(int message_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.message_id == message_id) out.push_back(r);
  return out;
}

bool TwsGateway::wait_for_requests(int message_id, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->recorded)
      if (r.message_id == message_id) ++n;
    return n >= count;
  });
}

std::vector<RecordedRequest> TwsGateway::active_subscriptions() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  auto cancelled = [&](const RecordedRequest& sub, int cancel_id) {
    for (const auto& r : impl_->recorded)
      if (r.connection == sub.connection && r.message_id == cancel_id && r.req_id == sub.req_id) return true;
    return false;
  };
  for (const auto& r : impl_->recorded) {
    if (impl_->closed_numbers.count(r.connection)) continue;
    if ((r.message_id == request::kReqMktDepth && !cancelled(r, request::kCancelMktDepth)) ||
        (r.message_id == request::kReqTickByTick && !cancelled(r, request::kCancelTickByTick)) ||
        (r.message_id == request::kReqMktData && !cancelled(r, request::kCancelMktData)))
      out.push_back(r);
  }
  return out;
}

void TwsGateway::send(const RecordedRequest& to, const GatewayFrame& frame) {
  impl_->on_io([impl = impl_, to, frame] {
    auto it = impl->conns.find(to.connection);
    if (it == impl->conns.end()) return;
    impl->send_frame(it->second, frame(to.req_id, impl->options.server_version));
  });
}

void TwsGateway::send_bytes(int connection, std::string bytes) {
  impl_->on_io([impl = impl_, connection, bytes = std::move(bytes)]() mutable {
    auto it = impl->conns.find(connection);
    if (it == impl->conns.end()) return;
    impl->queue(it->second, std::move(bytes));
  });
}

void TwsGateway::drop_connection(int connection) {
  impl_->on_io([impl = impl_, connection] {
    auto it = impl->conns.find(connection);
    if (it != impl->conns.end()) impl->close_conn(it->second);
  });
}

int TwsGateway::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int TwsGateway::connections_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

bool TwsGateway::wait_for_closed(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed >= count; });
}

std::vector<std::string> TwsGateway::hellos() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hello_texts;
}

}  // namespace ladderline::peers
