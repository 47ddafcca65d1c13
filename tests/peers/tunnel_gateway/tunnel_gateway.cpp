/*
 * Implements the gateway on a QuicServer whose handler runs serve_connection for each connection.
 * That coroutine counts the connection, reads and checks one authentication line on the first
 * bidirectional stream, and after a pass spawns serve_service for each further stream.
 * serve_service reads the request line, connects the TCP service and hands stream and socket to
 * two pipe coroutines, one per direction. All records live in the shared State and change through
 * update so waiters wake; the TCP sockets of one connection are collected so they can be closed
 * when it ends.
 */
#include "tunnel_gateway.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "quic/read_line.hpp"

namespace ladderline::peers {

namespace asio = boost::asio;
using asio::ip::tcp;
using quic::Connection;
using runtime::Awaitable;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t copy_buffer_bytes = 64 * 1024;
}  // namespace

struct TunnelGateway::State {
  explicit State(TunnelGatewayOptions o) : options(std::move(o)) {}

  TunnelGatewayOptions options;  // api_key guarded by `mutex`
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t connections = 0;
  std::size_t ended = 0;
  std::vector<std::string> auth_lines;
  std::vector<std::string> service_lines;
  std::vector<quic::PeerClose> client_closes;
  // Handles of connections not yet finished, for drop_connections; each is removed by the identity
  // of its core when its connection ends.
  std::vector<Connection> live;

  // Every record change goes through here so that it happens under the mutex and wakes every
  // waiter.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

namespace {

using StatePtr = std::shared_ptr<TunnelGateway::State>;
// The service connections of one QUIC connection, closed when it ends (server thread only).
using ServiceSockets = std::shared_ptr<std::vector<std::weak_ptr<tcp::socket>>>;

std::optional<std::string> string_field(const std::string& line, const char* key) {
  // Parses without exceptions: malformed text yields a discarded value, which is not an object, so
  // it, a missing key and a non-string value all give nullopt.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

Awaitable<void> stream_to_tcp(quic::RecvStream recv, std::shared_ptr<tcp::socket> socket) {
  std::array<std::uint8_t, copy_buffer_bytes> buf;
  for (;;) {
    auto n = co_await recv.read_some(std::span<std::uint8_t>(buf));
    // Zero bytes mean the client finished its stream and an error means it ended otherwise; either
    // way the TCP side gets a send shutdown, carrying the half-close across.
    if (!n || n.value() == 0) break;
    auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(buf.data(), n.value()), use_tuple);
    if (ec) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

Awaitable<void> tcp_to_stream(std::shared_ptr<tcp::socket> socket, quic::SendStream send) {
  std::array<std::uint8_t, copy_buffer_bytes> buf;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    auto written = co_await send.write_all(std::span<const std::uint8_t>(buf.data(), n));
    if (!written) break;
  }
  // Reached on the service's end of stream or on any error, and the QUIC stream is finished in
  // both cases.
  auto finished = co_await send.finish();
  (void)finished;
}

// Holds a stream that gets no answer until the client lets go of it.
Awaitable<void> hold_silently(quic::BidiStream stream) {
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    auto n = co_await stream.recv.read_some(std::span<std::uint8_t>(buf));
    if (!n || n.value() == 0) break;
  }
}

Awaitable<void> serve_service(StatePtr st, quic::BidiStream stream, ServiceSockets sockets) {
  auto line = co_await quic::read_line(stream.recv);
  if (!line) co_return;
  st->update([&] { st->service_lines.push_back(line.value()); });
  // With no connected reply configured, the request is recorded but no service is contacted and
  // nothing is written back.
  if (!st->options.connected_reply) {
    auto holding = hold_silently(std::move(stream));
    co_await std::move(holding);
    co_return;
  }

  const auto name = string_field(line.value(), "service");
  const auto found = name ? st->options.services.find(*name) : st->options.services.end();
  // Registered before connecting, so closing the connection's sockets also ends a connect still
  // pending.
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  sockets->push_back(socket);
  bool connected = false;
  if (found != st->options.services.end()) {
    auto [ec] = co_await socket->async_connect(found->second, use_tuple);
    connected = !ec;
  }
  // A missing service field, an unknown name and a failed connect all get the refused line and a
  // finished stream.
  if (!connected) {
    const std::string refused = st->options.service_refused_reply + "\n";
    (void)co_await stream.send.write_all(refused);
    (void)co_await stream.send.finish();
    co_return;
  }

  std::string reply = *st->options.connected_reply + "\n";
  if (st->options.bundle_first_service_bytes) {
    std::array<char, 4096> first;
    // One read of up to 4096 bytes; if it fails, for instance because the service closed without
    // sending, the connected line goes out alone.
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(first), use_tuple);
    if (!ec) reply.append(first.data(), n);
  }
  if (!co_await stream.send.write_all(reply)) co_return;

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, stream_to_tcp(std::move(stream.recv), socket), asio::detached);
  // Both pipes share the socket and run detached, so serve_service returns while bytes still flow.
  asio::co_spawn(ex, tcp_to_stream(socket, std::move(stream.send)), asio::detached);
}

Awaitable<void> serve_connection(StatePtr st, Connection conn) {
  st->update([&] {
    ++st->connections;
    st->live.push_back(conn);
  });
  // Removes the handle, records a close only when the client made one, and counts the end; each
  // path out of the coroutine calls it once.
  auto finish = [&] {
    st->update([&] {
      std::erase_if(st->live, [&](const Connection& c) { return c.core() == conn.core(); });
      if (auto pc = conn.peer_close()) st->client_closes.push_back(*pc);
      ++st->ended;
    });
  };

  auto auth = co_await conn.accept_bidi();
  if (!auth) {
    finish();
    co_return;
  }
  // Only the first bidirectional stream is read for authentication, and its send side is never
  // finished here.
  auto line = co_await quic::read_line(auth.value().recv);
  bool passed = false;
  if (line) {
    std::optional<std::string> wanted;
    st->update([&] {
      st->auth_lines.push_back(line.value());
      // Copied under the lock because set_api_key may replace it from another thread; the result
      // holds for this connection only, later key changes do not affect it.
      wanted = st->options.api_key;
    });
    const auto action = string_field(line.value(), "action");
    const auto key = string_field(line.value(), "api_key");
    // Example: with no wanted key, {"action":"auth","api_key":""} passes, while a numeric api_key
    // or any other action fails.
    passed = action == "auth" && key && (!wanted || *key == *wanted);
    if (st->options.auth_ok_reply) {
      const std::string reply = (passed ? *st->options.auth_ok_reply : st->options.auth_refused_reply) + "\n";
      (void)co_await auth.value().send.write_all(reply);
    } else {
      // Without an ok reply nothing is written and no later stream is served, even for a valid
      // key.
      passed = false;
    }
  }

  auto sockets = std::make_shared<std::vector<std::weak_ptr<tcp::socket>>>();
  if (passed) {
    auto ex = co_await asio::this_coro::executor;
    // Accepting stops once the connection can yield no more streams.
    for (;;) {
      auto stream = co_await conn.accept_bidi();
      if (!stream) break;
      asio::co_spawn(ex, serve_service(st, std::move(stream).value(), sockets), asio::detached);
    }
  }
  // A refused or silent connection is held here until it closes from either side.
  co_await conn.closed();
  boost::system::error_code ignored;
  // Closing the service sockets ends their pipe coroutines.
  for (auto& weak : *sockets) {
    if (auto s = weak.lock()) s->close(ignored);
  }
  finish();
}

}  // namespace

TunnelGateway::TunnelGateway(TunnelGatewayOptions options) : state_(std::make_shared<State>(std::move(options))) {
  QuicServerOptions server;
  server.alpn = state_->options.alpn;
  server.cert_file = state_->options.certificate.cert_file;
  server.key_file = state_->options.certificate.key_file;
  server_ = std::make_unique<QuicServer>(server, [st = state_](Connection conn) -> Awaitable<void> {
    return serve_connection(st, std::move(conn));
  });
}

TunnelGateway::~TunnelGateway() {
  // The server is torn down first, then the remaining connection handles are released under the
  // lock.
  server_.reset();
  std::lock_guard lock(state_->mutex);
  state_->live.clear();
}

std::string TunnelGateway::url() const { return server_->url(); }
boost::asio::ip::udp::endpoint TunnelGateway::endpoint() const { return server_->endpoint(); }

void TunnelGateway::set_api_key(std::optional<std::string> key) {
  state_->update([&] { state_->options.api_key = std::move(key); });
}

std::size_t TunnelGateway::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool TunnelGateway::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait([&] { return state_->connections >= count; }, limit);
}

std::vector<std::string> TunnelGateway::auth_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->auth_lines;
}

std::vector<std::string> TunnelGateway::service_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->service_lines;
}

bool TunnelGateway::wait_for_service_lines(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait([&] { return state_->service_lines.size() >= count; }, limit);
}

std::vector<quic::PeerClose> TunnelGateway::client_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_closes;
}

bool TunnelGateway::wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait([&] { return state_->client_closes.size() >= count; }, limit);
}

bool TunnelGateway::wait_for_ended(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait([&] { return state_->ended >= count; }, limit);
}

void TunnelGateway::drop_connections() {
  std::vector<Connection> live;
  {
    std::lock_guard lock(state_->mutex);
    // Copied so that the close calls run without holding the mutex.
    live = state_->live;
  }
  for (const auto& c : live) c.close(1, "dropped");
}

}  // namespace ladderline::peers
