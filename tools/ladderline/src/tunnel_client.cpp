/*
 * Runs a loopback TCP listener and carries each accepted connection over its own bidirectional
 * stream of one shared, authenticated QUIC connection. start_tunnel binds the listener and spawns
 * accept_loop. accept_loop keeps a single accept outstanding and spawns a run_session task for
 * each connection. That task reaches the gateway through open_session, which calls
 * ensure_connection and, when needed, connect_and_auth under the slot's lock, and then hands the
 * stream to pipe_session to copy bytes both ways. All sessions share the TunnelConfig and its
 * slot. The shutdown watch ends the accept loop, closes the slot's connection and cuts short any
 * session that is still opening.
 */
#include "tunnel_client.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "json_text.hpp"
#include "log.hpp"
#include "quic/read_line.hpp"
#include "reply_line.hpp"

namespace ladderline::tunnel_client {

// A session in two steps: up to the service's reply, which a stop may cut short, then the pipe.
runtime::Awaitable<quic::Result<quic::BidiStream>> open_session(tcp::endpoint peer, SharedConfig config);
// Takes the socket by reference and never closes it; run_session closes it afterwards.
runtime::Awaitable<void> pipe_session(tcp::socket& socket, tcp::endpoint peer, quic::BidiStream stream);

namespace {

using runtime::Awaitable;
using Clock = runtime::Clock;
using quic::Error;
using quic::Result;

// Completion token that yields an (error_code, value) tuple instead of throwing, so EOF and socket
// errors are handled as values inside the copy loops.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Size of each direction's copy buffer; the buffer is a local array, so it lives in the coroutine
// frame.
constexpr std::size_t copy_buffer_bytes = 64 * 1024;

// One reply line, or nullopt when none came within the bound.
Awaitable<std::optional<Result<std::string>>> read_reply(quic::RecvStream& recv, std::chrono::milliseconds timeout) {
  // No stop receiver is given, so only the deadline can cut the read short. With a 10 s
  // reply_timeout, the wait ends at now + 10 s, and the outcome then holds no Result.
  auto reading = runtime::bounded(quic::read_line(recv), nullptr, Clock::now() + timeout);
  auto outcome = co_await std::move(reading);
  if (auto* line = std::get_if<Result<std::string>>(&outcome)) co_return std::move(*line);
  co_return std::nullopt;
}

// What one direction of the pipe did: the bytes it copied, or the error that ended it.
struct Outcome {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
};

// For example, "Ok(1024)" after 1024 bytes were copied, or "Err(<text>)" after a failure.
std::string describe(const Outcome& o) {
  if (o.error) return fmt::format("Err({})", *o.error);
  return fmt::format("Ok({})", o.bytes);
}

// Reads the socket chunk by chunk and writes each chunk whole to the QUIC send side. The loop ends
// on EOF, a socket error or a write error.
Awaitable<Outcome> tcp_to_quic(tcp::socket* socket, quic::SendStream* send) {
  Outcome out;
  std::array<std::uint8_t, copy_buffer_bytes> buf;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
    // EOF from the TCP client is the normal end, so it sets no error.
    if (ec == asio::error::eof) break;
    if (ec) {
      out.error = ec.message();
      break;
    }
    auto written = co_await send->write_all(std::span<const std::uint8_t>(buf.data(), n));
    if (!written) {
      out.error = written.error();
      break;
    }
    // Counted only after write_all succeeds, so bytes is what reached the send stream.
    out.bytes += n;
  }
  // finish runs on every exit path, errors included, so the gateway sees the end of the stream.
  // Its result is dropped.
  auto finished = co_await send->finish();
  (void)finished;
  co_return out;
}

// Copies the QUIC receive side into the socket until the stream ends or a read or write fails.
Awaitable<Outcome> quic_to_tcp(quic::RecvStream* recv, tcp::socket* socket) {
  Outcome out;
  std::array<std::uint8_t, copy_buffer_bytes> buf;
  for (;;) {
    auto n = co_await recv->read_some(std::span<std::uint8_t>(buf));
    if (!n) {
      out.error = n.error();
      break;
    }
    // A zero-byte read marks the end of the QUIC stream.
    if (n.value() == 0) break;
    auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(buf.data(), n.value()), use_tuple);
    if (ec) {
      out.error = ec.message();
      break;
    }
    out.bytes += written;
  }
  boost::system::error_code ignored;
  // Half-closes only the TCP send side. The client sees EOF, and tcp_to_quic can still read what
  // the client sends.
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  co_return out;
}

// A session that is still reaching the gateway ends with the tunnel, at once; its pipe, once
// running, ends with its TCP connection.
Awaitable<void> run_session(tcp::socket socket, tcp::endpoint peer, SharedConfig config,
                            runtime::WatchReceiver<bool> shutdown_rx) {
  // The executor this coroutine runs on; the stop-bounded open runs on the same one.
  auto strand = co_await asio::this_coro::executor;
  // The stop watch bounds the open and there is no deadline. A stop mid-open leaves no Result in
  // the outcome, so the session ends without logging and only closes its socket.
  auto opening = runtime::bounded_on(strand, open_session(peer, std::move(config)), &shutdown_rx, std::nullopt);
  auto outcome = co_await std::move(opening);
  if (auto* stream = std::get_if<Result<quic::BidiStream>>(&outcome)) {
    if (*stream) {
      co_await pipe_session(socket, peer, std::move(*stream).value());
    } else {
      log::warn(log_target, "Tunnel session from {} ended: {}", format_address(peer), stream->error());
    }
  }
  boost::system::error_code ignored;
  // Reached after the pipe, after a failed open and after a stop, so the socket is closed in every
  // case.
  socket.close(ignored);
}

// One accept is outstanding at a time; its handler hands the result over to the loop.
struct AcceptResult {
  boost::system::error_code error;
  tcp::socket socket;
  tcp::endpoint peer;
};

// Held through a shared_ptr that the accept handler also captures, so the handler still has valid
// state whenever it runs.
struct Accepted {
  tcp::endpoint pending_peer;  // written by the pending accept, read only by its handler
  // Guards result, which the handler fills and the loop empties.
  std::mutex mutex;
  std::optional<AcceptResult> result;
  runtime::Notify ready;
};

// Owns the listener. Each pass starts an accept if none is pending, checks for a stop, takes any
// finished accept and otherwise waits on the stop watch or the accept notification.
Awaitable<void> accept_loop(tcp::acceptor listener, SharedConfig config, runtime::WatchReceiver<bool> shutdown_rx) {
  auto accepted = std::make_shared<Accepted>();
  // True while an async_accept is outstanding. A new accept starts only after the previous result
  // has been taken.
  bool accepting = false;
  runtime::Select sel;
  for (;;) {
    if (!accepting) {
      auto on_accept = [accepted](boost::system::error_code ec, tcp::socket socket) {
        {
          std::lock_guard lock(accepted->mutex);
          accepted->result.emplace(AcceptResult{ec, std::move(socket), accepted->pending_peer});
        }
        accepted->ready.notify();
      };
      listener.async_accept(accepted->pending_peer, std::move(on_accept));
      accepting = true;
    }
    // The select is armed before the checks below, so a stop or accept that lands between a check
    // and the wait below still ends that wait.
    sel.arm(shutdown_rx, accepted->ready);

    if (runtime::stop_requested(shutdown_rx)) {
      log::info(log_target, "Tunnel accept loop shutting down");
      // Waits for the slot's lock, so a connect already in progress finishes before its connection
      // is taken and closed.
      auto guard = co_await config->slot->lock();
      // Empties the slot, so nothing can reuse the closed connection.
      std::optional<AuthenticatedConnection> taken = std::exchange(*guard, std::nullopt);
      if (taken) taken->connection.close(0, "shutdown");
      co_return;
    }

    std::optional<AcceptResult> result;
    {
      std::lock_guard lock(accepted->mutex);
      result = std::exchange(accepted->result, std::nullopt);
    }
    if (result) {
      accepting = false;
      // An accept error ends the loop for good; no further connections are accepted.
      if (result->error) {
        log::warn(log_target, "Tunnel accept error: {}", result->error.message());
        co_return;
      }
      log::debug(log_target, "Tunnel accepted TCP from {}", format_address(result->peer));
      // Each session is its own task with its own copy of the config pointer and of the shutdown
      // receiver.
      runtime::spawn(run_session(std::move(result->socket), result->peer, config, shutdown_rx));
      // Goes round at once to start the next accept without waiting.
      continue;
    }

    co_await sel.wait();
  }
}

}  // namespace


// For example, service "feed" gives {"service":"feed"} followed by a line feed. json_string
// supplies the quoted and escaped value.
std::string service_line(std::string_view service) { return R"({"service":)" + json_text::json_string(service) + "}\n"; }

std::string format_address(const tcp::endpoint& address) {
  // Brackets keep the port's colon apart from the colons in the v6 address, as in [::1]:4433.
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// Resolves the URL, prepares and starts the QUIC connection and waits for its handshake. It then
// opens a stream, sends the auth line and waits up to reply_timeout for one reply line. On success
// the connection and that auth stream are returned together.
Awaitable<Result<AuthenticatedConnection>> connect_and_auth(SharedConfig config) {
  const std::string& url = config->url;
  auto resolved = co_await quic::resolve_url(url);
  if (!resolved) co_return Error{resolved.error()};
  const quic::Target target = resolved.value();
  const std::string server = quic::format_address(target.address);

  auto prepared = quic::Connection::prepare(target, quic::ClientConfig{std::string(alpn)});
  if (!prepared) co_return Error{prepared.error()};
  log::info(log_target, "Tunnel connecting to {} ({})", url, server);
  quic::Connection conn = std::move(prepared).value().start();
  if (auto handshake = co_await conn.handshake(); !handshake) co_return Error{handshake.error()};
  log::info(log_target, "Tunnel QUIC connected to {}", server);

  // Used only after the handshake. It closes the connection before returning the error, so a
  // failed authentication leaves no open connection behind.
  auto fail = [&conn](std::string text) {
    conn.close(0, "shutdown");
    return Error{std::move(text)};
  };
  auto opened = co_await conn.open_bidi();
  if (!opened) co_return fail(opened.error());
  quic::BidiStream auth = std::move(opened).value();
  const std::string line = reply_line::auth_line(config->api_key);
  if (auto written = co_await auth.send.write_all(line); !written) co_return fail(written.error());
  auto reply = co_await read_reply(auth.recv, config->reply_timeout);
  if (!reply) co_return fail("Tunnel auth reply timed out");
  if (!*reply) co_return fail(reply->error());
  // Success is the text "ok" in quotes appearing anywhere in the reply line; the reply is not
  // parsed as JSON.
  if (reply->value().find("\"ok\"") == std::string::npos) {
    co_return fail(fmt::format("Tunnel auth failed: {}", reply->value()));
  }
  log::info(log_target, "Tunnel authenticated with {}", url);
  co_return AuthenticatedConnection{std::move(conn), std::move(auth)};
}

Awaitable<Result<quic::Connection>> ensure_connection(SharedConfig config) {
  // The slot's lock is held through the whole connect, so concurrent sessions wait here and then
  // reuse the connection this call stored.
  auto guard = co_await config->slot->lock();
  if (*guard) {
    if (!(*guard)->connection.is_closed()) co_return (*guard)->connection;
    log::info(log_target, "Tunnel QUIC connection lost, reconnecting...");
  }
  auto connecting = connect_and_auth(config);
  auto made = co_await std::move(connecting);
  // On failure the slot is left as it was, so a closed connection stays there until the next call
  // replaces it.
  if (!made) co_return Error{made.error()};
  // The returned value is built before the connection is moved into the slot.
  quic::Connection handle = made.value().connection;
  *guard = std::move(made).value();
  co_return handle;
}

// Each session gets a fresh bidirectional stream. The stream must carry the service line and
// receive a reply containing the quoted word "connected" before it is handed to the pipe.
Awaitable<Result<quic::BidiStream>> open_session(tcp::endpoint peer, SharedConfig config) {
  auto ensured = ensure_connection(config);
  auto connection = co_await std::move(ensured);
  if (!connection) co_return Error{connection.error()};

  auto opened = co_await connection.value().open_bidi();
  // Open and write failures are reported with fixed texts; the underlying error text is not passed
  // on.
  if (!opened) co_return Error{"Failed to open tunnel stream"};
  quic::BidiStream stream = std::move(opened).value();
  const std::string request = service_line(config->service);
  if (auto written = co_await stream.send.write_all(request); !written) {
    co_return Error{"Failed to send service request"};
  }
  auto reply = co_await read_reply(stream.recv, config->reply_timeout);
  if (!reply) co_return Error{"Tunnel service reply timed out"};
  if (!*reply) co_return Error{reply->error()};
  // As with authentication, this is a substring test on the raw reply line.
  if (reply->value().find("\"connected\"") == std::string::npos) {
    co_return Error{fmt::format("Tunnel handshake failed: {}", reply->value())};
  }
  log::debug(log_target, "Tunnel established: {} -> {} (service: {})", format_address(peer), config->url,
             config->service);
  co_return stream;
}

// Runs quic_to_tcp as a task spawned on this coroutine's executor, writing its result into down,
// and runs tcp_to_quic inline. It returns only after both directions have ended, then logs each
// direction's outcome.
Awaitable<void> pipe_session(tcp::socket& socket, tcp::endpoint peer, quic::BidiStream stream) {
  // Both directions on this session's strand, so the socket never sees two threads at once and
  // the pipe takes no extra hop per read.
  auto down = std::make_shared<runtime::TaskResult<Outcome>>();
  auto down_steps = runtime::run_into(quic_to_tcp(&stream.recv, &socket), down);
  auto strand = co_await asio::this_coro::executor;
  const runtime::Task down_run = runtime::spawn_on(strand, std::move(down_steps));
  auto up_run = tcp_to_quic(&socket, &stream.send);
  const Outcome up = co_await std::move(up_run);
  // Joining before down is read ensures the spawned direction has stopped touching the socket and
  // the stream.
  co_await down_run.join();
  // If the task left no value, an empty Outcome is logged, which reads as Ok(0).
  const Outcome down_outcome = down->value.value_or(Outcome{});
  log::debug(log_target, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", format_address(peer), describe(up),
             describe(down_outcome));
}

// Works like run_session without the stop bound. It returns the open error, if any, and leaves the
// socket for the caller to close.
Awaitable<Result<void>> handle_tcp_connection(tcp::socket& socket, tcp::endpoint peer, SharedConfig config) {
  auto opening = open_session(peer, std::move(config));
  auto stream = co_await std::move(opening);
  if (!stream) co_return Error{stream.error()};
  co_await pipe_session(socket, peer, std::move(stream).value());
  co_return Result<void>{};
}

Result<tcp::endpoint> start_tunnel(std::string tunnel_quic_url, std::string api_key, std::string service,
                                   runtime::WatchReceiver<bool> shutdown_rx, TunnelOptions options) {
  tcp::acceptor listener(runtime::executor());
  // Port 0 lets the system choose a free port; the endpoint this function returns tells callers
  // which port it chose.
  const tcp::endpoint bind_to(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  // Each step runs only if the previous one succeeded, so ec holds the first failure.
  if (listener.open(bind_to.protocol(), ec); !ec) listener.bind(bind_to, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The caller reports the error by its own text; the cause goes to the log.
    log::warn(log_target, "Failed to bind tunnel listener: {}", ec.message());
    return Error{"Failed to bind tunnel listener"};
  }
  const tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) return Error{ec.message()};

  log::info(log_target, "Tunnel listener bound on {}", format_address(bound));
  auto config = std::make_shared<TunnelConfig>();
  config->url = std::move(tunnel_quic_url);
  config->api_key = std::move(api_key);
  config->service = std::move(service);
  // When a slot is passed in, tunnels sharing it share one QUIC connection.
  config->slot = options.slot ? options.slot : std::make_shared<ConnectionSlot>();
  config->reply_timeout = options.reply_timeout;
  // The accept loop takes ownership of the listener and the config; this function returns without
  // waiting for any connection.
  runtime::spawn(accept_loop(std::move(listener), std::move(config), std::move(shutdown_rx)));
  return bound;
}

}  // namespace ladderline::tunnel_client
