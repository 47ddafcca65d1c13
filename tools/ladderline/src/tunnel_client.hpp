#pragma once
// The QUIC tunnel of the brokerage path: a loopback TCP listener whose connections are each
// carried, byte for byte, on their own stream of one shared, authenticated QUIC connection to a
// remote gateway. The connection is made when a TCP connection first needs it and replaced when
// it has been lost. Every log line has the target "ladderline::tunnel_client".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "quic/quic.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::tunnel_client {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr std::string_view log_target = "ladderline::tunnel_client";
inline constexpr std::string_view alpn = "quillmere-tunnel";
// A gateway that stops answering must not hold the shared slot for ever.
inline constexpr std::chrono::seconds reply_limit{10};
// The QUIC stack's own bound on a handshake.
inline constexpr std::chrono::seconds quic_handshake_limit{10};

// Longest a tunnel session takes before it pipes or closes its TCP connection: the handshake and
// the two replies. A client behind the tunnel that waits longer sees every failure to reach the
// gateway as its connection closed.
constexpr std::chrono::milliseconds session_setup_limit(std::chrono::milliseconds reply_timeout = reply_limit) {
  return quic_handshake_limit + 2 * reply_timeout;
}

// A live QUIC connection with its authentication stream, which stays open (and unused) for the
// connection's whole life.
struct AuthenticatedConnection {
  quic::Connection connection;
  quic::BidiStream auth_stream;
};

// At most one connection; whoever holds the lock is the only one making a connection.
using ConnectionSlot = runtime::Mutex<std::optional<AuthenticatedConnection>>;
using SharedSlot = std::shared_ptr<ConnectionSlot>;

struct TunnelOptions {
  // Bound on each wait for the authentication and service replies.
  std::chrono::milliseconds reply_timeout = reply_limit;
  // The shared connection slot; a new empty one when not given.
  SharedSlot slot;
};

// Binds 127.0.0.1 port 0 and starts the accept loop; makes no QUIC connection. Errors:
// "Failed to bind tunnel listener", or the system's text when the bound address is unreadable.
quic::Result<tcp::endpoint> start_tunnel(std::string tunnel_quic_url, std::string api_key, std::string service,
                                         runtime::WatchReceiver<bool> shutdown_rx, TunnelOptions options = {});

// What every session of one tunnel shares: where the gateway is, how it is asked, and the slot.
struct TunnelConfig {
  std::string url;
  std::string api_key;
  std::string service;
  SharedSlot slot;
  // Bound on each wait for the authentication and service replies.
  std::chrono::milliseconds reply_timeout = reply_limit;
};
using SharedConfig = std::shared_ptr<const TunnelConfig>;

// A handle of the live, authenticated connection in the slot, making one when the slot is empty
// or holds a closed one. On failure the slot keeps what it held.
runtime::Awaitable<quic::Result<quic::Connection>> ensure_connection(SharedConfig config);

runtime::Awaitable<quic::Result<AuthenticatedConnection>> connect_and_auth(SharedConfig config);

// One tunnel session: service request on a new stream, then the byte pipe until both
// directions have ended. An error is one of the failures before the pipe, by its outermost text.
runtime::Awaitable<quic::Result<void>> handle_tcp_connection(tcp::socket& socket, tcp::endpoint peer,
                                                             SharedConfig config);

// The service request, a compact JSON object and a line feed; the tunnel's other line is
// reply_line::auth_line.
std::string service_line(std::string_view service);

// a.b.c.d:port, or [v6]:port.
std::string format_address(const tcp::endpoint& address);

}  // namespace ladderline::tunnel_client
