#pragma once
// Our QUIC layer over ngtcp2 + GnuTLS, driven by Asio. A connection is driven on its own strand;
// every operation below may be called from any thread and suspends only the calling task.
//
// Each event source (handshake, datagrams, incoming streams, stream data) offers a subscribe()
// for runtime::Select, a non-consuming or serving probe, and an awaitable form.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "value_or_error.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::quic {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

struct Error {
  std::string text;
};
inline const std::string& readable(const Error& e) { return e.text; }

template <class T>
using Result = ladderline::Result<T, Error>;

// ---------------------------------------------------------------------------------------------
// Where to connect: the server address and the name its certificate must carry.
struct Target {
  asio::ip::udp::endpoint address;
  std::string server_name;
};

// "quic://" + an IP socket address, or host ":" port (resolved on the blocking pool; the first
// address wins). Errors carry the relay client's texts.
runtime::Awaitable<Result<Target>> resolve_url(std::string_view url);
// The URL rules without the look-up: an IP socket address gives a Target, a host gives
// {host, port} for resolution.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Result<std::variant<Target, HostPort>> parse_url(std::string_view url);

// a.b.c.d:port, or [v6]:port.
std::string format_address(const asio::ip::udp::endpoint& address);

struct ClientConfig {
  std::string alpn;  // the one application protocol offered; the server must select it
};

// ---------------------------------------------------------------------------------------------
namespace detail {
class Core;
struct StreamState;
struct Owner;
}  // namespace detail

// A wake-up source for runtime::Select (handshake, datagrams, incoming streams).
class Source {
 public:
  enum class Kind { Handshake, Datagrams, UniStreams, BidiStreams };
  Source(std::shared_ptr<detail::Core> core, Kind kind) : core_(std::move(core)), kind_(kind) {}
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) const;

 private:
  std::shared_ptr<detail::Core> core_;
  Kind kind_;
};

// The receiving half of a stream. Releasing it before the end asks the peer to stop sending
// (STOP_SENDING with code 0).
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::Owner> owner, std::shared_ptr<detail::StreamState> stream);
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  bool valid() const { return stream_ != nullptr; }
  std::int64_t id() const;

  // Up to out.size() bytes; 0 once the stream has ended.
  runtime::Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Exactly out.size() bytes; "stream finished early" when the stream ends first.
  runtime::Awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  runtime::Awaitable<Result<Bytes>> read_exact(std::size_t n);
  // Non-blocking: nullopt while nothing is buffered and the stream is still open.
  std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> out);
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) const;
  void release();
  // When the stream last received a byte (or, before any, when it appeared).
  runtime::Clock::time_point last_received() const;
  // A stream the peer opened: how many of the connection's datagrams arrived before it did,
  // comparable with take_datagrams' arrival numbers.
  std::uint64_t datagrams_before() const;

 private:
  std::shared_ptr<detail::Owner> owner_;
  std::shared_ptr<detail::StreamState> stream_;
};

// The sending half of a stream. Released without finish(), it is finished on the way out.
class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::Owner> owner, std::shared_ptr<detail::StreamState> stream);
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  bool valid() const { return stream_ != nullptr; }
  std::int64_t id() const;

  // Completes once every byte has been handed to the transport (it is kept until acknowledged).
  runtime::Awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  runtime::Awaitable<Result<void>> write_all(std::string_view data);
  // Ends the sending direction; completes once the peer has acknowledged all data.
  runtime::Awaitable<Result<void>> finish();
  void release();

 private:
  std::shared_ptr<detail::Owner> owner_;
  std::shared_ptr<detail::StreamState> stream_;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

// How the peer closed the connection, when it did.
struct PeerClose {
  bool application = false;  // application close (else a transport error)
  std::uint64_t code = 0;
  std::string reason;
};

class Connection;

// A client connection whose local endpoint and TLS set-up exist and whose first flight has not
// gone out yet. Dropped unstarted, it goes without a word to the server.
class PreparedConnection {
 public:
  explicit PreparedConnection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  Connection start() &&;

 private:
  std::shared_ptr<detail::Core> core_;
};

// A shared handle; the connection is closed (code 0, no reason) when the last handle of it,
// including its streams' handles, is released.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::Owner> owner);

  // Client: UDP on the unspecified address of the server address's family, TLS 1.3 with the
  // server certificate checked against the system trust store plus SSL_CERT_FILE and the
  // server name, then the first flight. Waiting for the handshake is separate.
  static Result<Connection> connect(const Target& target, const ClientConfig& config,
                                    asio::any_io_executor executor = runtime::executor());
  // connect() in two steps: everything but the first flight, then start().
  static Result<PreparedConnection> prepare(const Target& target, const ClientConfig& config,
                                            asio::any_io_executor executor = runtime::executor());

  bool valid() const { return owner_ != nullptr; }

  // Handshake: nullopt while in progress (for a client, until the server has confirmed it).
  std::optional<Result<void>> poll_handshake() const;
  runtime::Awaitable<Result<void>> handshake() const;
  Source handshake_source() const;

  // Datagrams are delivered in arrival order; once the connection is gone, buffered ones first,
  // then the connection's error.
  std::optional<Result<Bytes>> try_recv_datagram() const;
  // Moves every buffered datagram to the end of `out` in one go (a reader that takes them one
  // by one anyway saves a lock per datagram); the connection's error is left to the probes.
  // Returns the arrival number of the first one moved (0 for the connection's first datagram;
  // with none moved, the number the next one will have). `uni_waiting`, when given, tells in the
  // same look whether streams the peer opened wait to be accepted.
  std::uint64_t take_datagrams(std::deque<Bytes>& out, bool* uni_waiting = nullptr) const;
  runtime::Awaitable<Result<Bytes>> recv_datagram() const;
  Source datagram_source() const;

  // Streams the peer opened, in the order they appeared.
  std::optional<Result<RecvStream>> try_accept_uni() const;
  runtime::Awaitable<Result<RecvStream>> accept_uni() const;
  Source uni_stream_source() const;
  std::optional<Result<BidiStream>> try_accept_bidi() const;
  runtime::Awaitable<Result<BidiStream>> accept_bidi() const;

  // Waits for stream credit from the peer.
  runtime::Awaitable<Result<BidiStream>> open_bidi() const;
  runtime::Awaitable<Result<SendStream>> open_uni() const;

  // Completes once every datagram has gone out in a packet (or failed, e.g. too large).
  runtime::Awaitable<Result<void>> send_datagrams(std::vector<Bytes> datagrams) const;

  // Application close with a code and reason; the connection ends at once.
  void close(std::uint64_t code, std::string_view reason) const;
  bool is_closed() const;
  // The connection's error once it has ended (for any cause).
  std::optional<Error> close_reason() const;
  std::optional<PeerClose> peer_close() const;
  runtime::Awaitable<Error> closed() const;

  asio::ip::udp::endpoint remote_address() const;
  std::shared_ptr<detail::Core> core() const;

 private:
  std::shared_ptr<detail::Owner> owner_;
};

}  // namespace ladderline::quic
