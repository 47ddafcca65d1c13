/*
 * Implements a scriptable test relay on top of QuicServer. For each connection, serve() accepts a
 * bidirectional control stream, reads one authentication line, optionally replies, and spawns
 * record_lines to log further lines. Once enough lines have arrived, it plays the configured
 * RelayStep list and then waits for the connection to close. State carries everything the test
 * thread observes: updates take the mutex and notify the condition variable, readers copy under
 * the lock, and each wait_for_* blocks until a count is reached or its time limit passes.
 */
#include "quic_relay.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <msgpack.hpp>

namespace ladderline::peers {

using quic::Bytes;
using quic::Connection;
using runtime::Awaitable;
namespace asio = boost::asio;

RelayStep RelayStep::datagrams(std::vector<Bytes> payloads) {
  RelayStep s;
  s.kind = Kind::Datagrams;
  s.payloads = std::move(payloads);
  return s;
}
RelayStep RelayStep::datagram(Bytes payload) { return datagrams({std::move(payload)}); }
RelayStep RelayStep::stream(Bytes payload) {
  RelayStep s;
  s.kind = Kind::Stream;
  s.payloads.push_back(std::move(payload));
  return s;
}
RelayStep RelayStep::raw_stream(Bytes bytes) {
  RelayStep s;
  s.kind = Kind::RawStream;
  s.payloads.push_back(std::move(bytes));
  return s;
}
RelayStep RelayStep::open_stream(Bytes bytes) {
  RelayStep s;
  s.kind = Kind::OpenStream;
  s.payloads.push_back(std::move(bytes));
  return s;
}
// held indexes the streams left open by earlier OpenStream steps on the same connection, counted
// from 0. finish ends that stream after the write.
RelayStep RelayStep::more(std::size_t held, Bytes bytes, bool finish) {
  RelayStep s;
  s.kind = Kind::More;
  s.payloads.push_back(std::move(bytes));
  s.held = held;
  s.finish = finish;
  return s;
}
RelayStep RelayStep::wait(std::chrono::milliseconds pause) {
  RelayStep s;
  s.kind = Kind::Pause;
  s.pause = pause;
  return s;
}
RelayStep RelayStep::close(std::uint64_t code, std::string reason) {
  RelayStep s;
  s.kind = Kind::Close;
  s.code = code;
  s.reason = std::move(reason);
  return s;
}

struct QuicRelay::State {
  QuicRelayOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
  std::size_t connections = 0;
  std::size_t scripts_done = 0;
  std::vector<quic::PeerClose> client_closes;

  // Runs f under the lock and notifies after releasing it, so woken waiters do not block on the
  // mutex.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

namespace {

// Lines seen on one connection's control stream after the authentication line.
struct ControlLines {
  // No lock: this is touched only by serve and by the reader it spawns on its own executor, which
  // is the server's single io thread.
  std::size_t count = 0;
  bool ended = false;
  runtime::Notify notify;
};

// pending carries bytes after the last newline between reads. For example, "a\nb" records "a\n"
// and keeps "b". Lines are stored with their '\n'.
Awaitable<void> record_lines(std::shared_ptr<QuicRelay::State> st, Connection conn, quic::RecvStream rx,
                             std::shared_ptr<ControlLines> seen, std::string pending) {
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      st->update([&] { st->lines.push_back(std::move(line)); });
      ++seen->count;
      seen->notify.notify();
    }
    // The check comes after draining pending, so with read_lines at 0 the stream is never read at
    // all.
    if (seen->count >= st->options.read_lines) {
      // Holding the stream unread: the client's next lines wait for window that never comes.
      co_await conn.closed();
      break;
    }
    auto n = co_await rx.read_some(buf);
    if (!n || n.value() == 0) break;
    pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
  // Lets serve's wait loop stop even when fewer than lines_before_script lines ever arrive.
  seen->ended = true;
  seen->notify.notify();
}

// Streams the script leaves open; a released stream would be finished on the way out.
using HeldStreams = std::vector<quic::SendStream>;

// Returns whether the script should go on. A failed send or open, a closed connection, or a Close
// step all stop it.
Awaitable<bool> play(Connection& conn, const RelayStep& step, HeldStreams& held) {
  switch (step.kind) {
    case RelayStep::Kind::Datagrams: {
      // Datagrams go out in batches of 256. For example, 600 payloads are sent as 256, 256 and 88.
      constexpr std::size_t batch_size = 256;
      for (std::size_t i = 0; i < step.payloads.size(); i += batch_size) {
        const auto end = std::min(step.payloads.size(), i + batch_size);
        std::vector<Bytes> batch(step.payloads.begin() + static_cast<std::ptrdiff_t>(i),
                                 step.payloads.begin() + static_cast<std::ptrdiff_t>(end));
        auto sending = conn.send_datagrams(std::move(batch));
        if (!co_await std::move(sending)) co_return false;
      }
      co_return true;
    }
    case RelayStep::Kind::OpenStream: {
      auto opened = co_await conn.open_uni();
      if (!opened) co_return false;
      auto written = co_await opened.value().write_all(step.payloads.front());
      if (!written) co_return false;
      // Kept unfinished in held, so later More steps can write to it by index.
      held.push_back(std::move(opened).value());
      co_return !conn.is_closed();
    }
    case RelayStep::Kind::More: {
      if (step.held >= held.size()) co_return false;
      auto& stream = held[step.held];
      // A stream the client has dropped meanwhile is not the script's failure either.
      if (co_await stream.write_all(step.payloads.front()) && step.finish) (void)co_await stream.finish();
      co_return !conn.is_closed();
    }
    case RelayStep::Kind::Pause: {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.pause);
      boost::system::error_code ec;
      // Timer errors go to ec and are ignored; the step then only checks whether the connection is
      // still open.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return !conn.is_closed();
    }
    case RelayStep::Kind::Stream:
    case RelayStep::Kind::RawStream: {
      // Stream steps prefix the payload with a 4-byte length; RawStream steps send it unchanged.
      const Bytes bytes = step.kind == RelayStep::Kind::Stream ? framed(step.payloads.front()) : step.payloads.front();
      auto opened = co_await conn.open_uni();
      if (!opened) co_return false;
      // A stream the client stops early (too long, cut short) is not the script's failure.
      if (co_await opened.value().write_all(bytes)) (void)co_await opened.value().finish();
      co_return !conn.is_closed();
    }
    case RelayStep::Kind::Close:
      conn.close(step.code, step.reason);
      co_return false;
  }
  co_return false;
}

// index is the order in which connections reached serve, numbered from 0. Only indices below
// scripted_connections play the script. record_close appends the peer's close details, when there
// are any.
Awaitable<void> serve(std::shared_ptr<QuicRelay::State> st, Connection conn) {
  std::size_t index = 0;
  st->update([&] { index = st->connections++; });
  auto record_close = [&] {
    if (auto pc = conn.peer_close()) st->update([&] { st->client_closes.push_back(*pc); });
  };
  auto control = co_await conn.accept_bidi();
  if (!control) {
    record_close();
    co_return;
  }
  auto& tx = control.value().send;
  auto& rx = control.value().recv;

  // The authentication line, byte by byte so nothing after it is consumed here.
  std::string auth;
  for (;;) {
    std::array<std::uint8_t, 1> b{};
    auto n = co_await rx.read_some(b);
    if (!n || n.value() == 0) break;
    auth.push_back(static_cast<char>(b[0]));
    if (b[0] == '\n') break;
  }
  // An authentication line that has no newline means the stream ended or failed, so nothing more
  // is done until the connection closes.
  if (auth.empty() || auth.back() != '\n') {
    co_await conn.closed();
    record_close();
    co_return;
  }
  st->update([&] { st->lines.push_back(auth); });
  if (st->options.auth_reply) {
    const std::string reply = *st->options.auth_reply;
    (void)co_await tx.write_all(reply);
  }

  auto seen = std::make_shared<ControlLines>();
  auto executor = co_await asio::this_coro::executor;
  auto reader = record_lines(st, conn, std::move(rx), seen, std::string());
  asio::co_spawn(executor, std::move(reader), asio::detached);
  auto waiter = std::make_shared<runtime::Waiter>();
  for (;;) {
    seen->notify.subscribe(waiter);
    // Leaves once lines_before_script lines after the authentication line have been seen, or once
    // the reader has ended.
    if (seen->count >= st->options.lines_before_script || seen->ended) break;
    co_await waiter->wait();
  }
  HeldStreams held;
  if (seen->count >= st->options.lines_before_script && index < st->options.scripted_connections) {
    for (const auto& step : st->options.script) {
      if (!co_await play(conn, step, held)) break;
    }
    // Counted even when a step stopped the script early.
    st->update([&] { ++st->scripts_done; });
  }
  // The held streams are destroyed only after the connection has closed.
  co_await conn.closed();
  record_close();
}

}  // namespace

// Copies the relay options into server options. control_window replaces the server default only
// when it is set.
QuicRelay::QuicRelay(QuicRelayOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  QuicServerOptions server;
  server.alpn = state_->options.alpn;
  server.cert_file = state_->options.certificate.cert_file;
  server.key_file = state_->options.certificate.key_file;
  server.address = state_->options.address;
  server.client_bidi_streams = state_->options.client_bidi_streams;
  if (state_->options.control_window) server.client_stream_window = *state_->options.control_window;
  server_ = std::make_unique<QuicServer>(server, [st = state_](Connection conn) { return serve(st, std::move(conn)); });
}

// Destroying the server closes connections and joins its thread while this object is still intact.
QuicRelay::~QuicRelay() { server_.reset(); }

std::string QuicRelay::url() const { return server_->url(); }
boost::asio::ip::udp::endpoint QuicRelay::endpoint() const { return server_->endpoint(); }

// Returns a copy taken under the lock, because the server thread may be appending.
std::vector<std::string> QuicRelay::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool QuicRelay::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->lines.size() >= count; });
}

std::size_t QuicRelay::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool QuicRelay::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->connections >= count; });
}

std::vector<quic::PeerClose> QuicRelay::client_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_closes;
}

bool QuicRelay::wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->client_closes.size() >= count; });
}

std::size_t QuicRelay::scripts_done() const {
  std::lock_guard lock(state_->mutex);
  return state_->scripts_done;
}

bool QuicRelay::wait_for_scripts_done(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->scripts_done >= count; });
}

// Writes a 4-byte big-endian length before the payload. For example, a 3-byte payload becomes 00
// 00 00 03 followed by those bytes.
Bytes framed(const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes bytes(4 + payload.size());
  bytes[0] = static_cast<std::uint8_t>(n >> 24);
  bytes[1] = static_cast<std::uint8_t>(n >> 16);
  bytes[2] = static_cast<std::uint8_t>(n >> 8);
  bytes[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 4);
  return bytes;
}

// Packs a msgpack map with nine string keys in a fixed order. The count passed to pack_map must
// match the number of key/value pairs packed after it.
Bytes depth_envelope(std::uint64_t seq, std::int32_t position, double price, std::int64_t size, const std::string& side,
                     std::int32_t operation, const std::string& exchange, const std::string& symbol) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(9);
  pk.pack(std::string("seq"));
  pk.pack(seq);
  pk.pack(std::string("type"));
  pk.pack(std::string("depth"));
  pk.pack(std::string("symbol"));
  pk.pack(symbol);
  pk.pack(std::string("position"));
  pk.pack(position);
  pk.pack(std::string("operation"));
  pk.pack(operation);
  pk.pack(std::string("side"));
  pk.pack(side);
  pk.pack(std::string("price"));
  pk.pack(price);
  pk.pack(std::string("size"));
  pk.pack(size);
  pk.pack(std::string("exchange"));
  pk.pack(exchange);
  return Bytes(reinterpret_cast<const std::uint8_t*>(buf.data()),
               reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size());
}

}  // namespace ladderline::peers
