/*
 * Public QUIC handles (connection, stream halves, wake-up sources) that wrap a shared
 * detail::Core, plus the client-side core that owns the UDP socket and the GnuTLS session. Every
 * awaitable goes through wait_for: it subscribes a waiter to one core event, probes the core, and
 * suspends until woken, then repeats. Connections and streams share one Owner holding the core;
 * stream halves also hold the StreamState they hand back to the core when released, moved over or
 * destroyed. A client is built in two steps: prepare() sets up the socket, TLS and ngtcp2
 * connection, and start() runs the core and arms the first receive.
 */
#include "quic/quic.hpp"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/core.hpp"

namespace ladderline::quic {

using detail::Core;
using detail::Owner;
using detail::FinishStep;
using detail::StreamKind;
using detail::StreamState;

namespace {

// Waits on one source until probe() yields a value. Abort-safe: the wait throws.
template <class Probe, class Subscribe>
auto wait_for(Probe probe, Subscribe subscribe) -> runtime::Awaitable<typename decltype(probe())::value_type> {
  // One waiter serves every pass of the loop.
  auto waiter = std::make_shared<runtime::Waiter>();
  for (;;) {
    // Subscribing before probing means an event that lands after the probe still wakes this
    // waiter, instead of being missed before the suspend.
    subscribe(waiter);
    if (auto r = probe()) co_return std::move(*r);
    // After any wake, the loop subscribes and probes again, so a wake that brings nothing only
    // costs one more pass.
    co_await waiter->wait();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Source::subscribe(const std::shared_ptr<runtime::Waiter>& w) const { core_->subscribe(kind_, w); }

RecvStream::RecvStream(std::shared_ptr<Owner> owner, std::shared_ptr<StreamState> stream)
    : owner_(std::move(owner)), stream_(std::move(stream)) {}
// A moved-from std::shared_ptr is null, so the source's later release() finds no stream and does
// nothing.
RecvStream::RecvStream(RecvStream&& o) noexcept = default;
// release() runs first so the stream this object held goes back to the core before being
// overwritten; self-assignment is skipped so an object never releases the stream it keeps.
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

std::int64_t RecvStream::id() const { return stream_->id; }

// Safe to call twice: once stream_ is null the core is not called again. stream_ is dropped before
// owner_ because release_recv is reached through owner_.
void RecvStream::release() {
  if (stream_) owner_->core->release_recv(*stream_);
  stream_.reset();
  owner_.reset();
}

// nullopt means no data yet and the stream still open; a value is a byte count (0 at the end) or
// the core's error.
std::optional<Result<std::size_t>> RecvStream::try_read(std::span<std::uint8_t> out) {
  return owner_->core->try_read(*stream_, out);
}

void RecvStream::subscribe(const std::shared_ptr<runtime::Waiter>& w) const {
  owner_->core->subscribe_read(*stream_, w);
}

runtime::Clock::time_point RecvStream::last_received() const {
  // The core's stamps are steady_clock nanoseconds, as runtime::Clock counts.
  return runtime::Clock::time_point(std::chrono::duration_cast<runtime::Clock::duration>(
      std::chrono::nanoseconds(owner_->core->last_received_ns(*stream_))));
}

std::uint64_t RecvStream::datagrams_before() const { return stream_->datagrams_before; }

// A first probe without a waiter serves data that is already buffered without allocating one.
runtime::Awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  if (auto r = try_read(out)) co_return std::move(*r);
  co_return co_await wait_for([&] { return try_read(out); }, [&](auto& w) { subscribe(w); });
}

// Loops until the span is full, e.g. for 10 bytes a read of 4 then 6 ends with done = 10; a 0
// after the first 4 means the peer finished and gives the error.
runtime::Awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await read_some(out.subspan(done));
    if (!n) co_return Error{n.error()};
    if (n.value() == 0) co_return Error{"stream finished early"};
    done += n.value();
  }
  co_return Result<void>{};
}

// Allocates n zeroed bytes and fills them; for n = 0 the loop never runs and an empty buffer is
// returned at once. On failure the partial buffer is dropped.
runtime::Awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  Bytes buf(n);
  auto r = co_await read_exact(std::span<std::uint8_t>(buf));
  if (!r) co_return Error{r.error()};
  co_return std::move(buf);
}

SendStream::SendStream(std::shared_ptr<Owner> owner, std::shared_ptr<StreamState> stream)
    : owner_(std::move(owner)), stream_(std::move(stream)) {}
SendStream::SendStream(SendStream&& o) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

std::int64_t SendStream::id() const { return stream_->id; }

// Mirrors RecvStream::release, but through the core's sending side.
void SendStream::release() {
  if (stream_) owner_->core->release_send(*stream_);
  stream_.reset();
  owner_.reset();
}

runtime::Awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  // Copies of the core and stream pointers live in the coroutine frame, so both outlive the wait
  // even if this SendStream is moved or released meanwhile.
  auto core = owner_->core;
  auto stream = stream_;
  Result<void> refused;
  // The whole span is queued in one call; `until` is the marker poll_write checks to tell when
  // this write's bytes have been handed on. refused starts as success and only an error from
  // queue_write ends the call without waiting.
  const auto until = core->queue_write(*stream, data, refused);
  if (!refused) co_return refused;
  co_return co_await wait_for([&] { return core->poll_write(*stream, until); },
                              [&](auto& w) { core->subscribe_write(*stream, w); });
}

runtime::Awaitable<Result<void>> SendStream::write_all(std::string_view data) {
  co_return co_await write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The Request probe asks the core to end the stream and answers only when it can at once; later
// probes use Check so the request is not repeated.
runtime::Awaitable<Result<void>> SendStream::finish() {
  auto core = owner_->core;
  auto stream = stream_;
  if (auto r = core->poll_finish(*stream, FinishStep::Request)) co_return std::move(*r);
  co_return co_await wait_for([&] { return core->poll_finish(*stream, FinishStep::Check); },
                              [&](auto& w) { core->subscribe_write(*stream, w); });
}

// ---------------------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

std::shared_ptr<Core> Connection::core() const { return owner_->core; }

std::optional<Result<void>> Connection::poll_handshake() const { return owner_->core->poll_handshake(); }

// Completes with the handshake's outcome, or its failure once the connection is gone.
runtime::Awaitable<Result<void>> Connection::handshake() const {
  auto core = owner_->core;
  co_return co_await wait_for([&] { return core->poll_handshake(); },
                              [&](auto& w) { core->subscribe(Source::Kind::Handshake, w); });
}

Source Connection::handshake_source() const { return Source(owner_->core, Source::Kind::Handshake); }

std::optional<Result<Bytes>> Connection::try_recv_datagram() const { return owner_->core->try_recv_datagram(); }

std::uint64_t Connection::take_datagrams(std::deque<Bytes>& out, bool* uni_waiting) const {
  return owner_->core->take_datagrams(out, uni_waiting);
}

runtime::Awaitable<Result<Bytes>> Connection::recv_datagram() const {
  auto core = owner_->core;
  co_return co_await wait_for([&] { return core->try_recv_datagram(); },
                              [&](auto& w) { core->subscribe(Source::Kind::Datagrams, w); });
}

Source Connection::datagram_source() const { return Source(owner_->core, Source::Kind::Datagrams); }

// Three outcomes: nullopt while no stream waits, the core's error, or a RecvStream sharing this
// connection's Owner, so the stream keeps the connection alive.
std::optional<Result<RecvStream>> Connection::try_accept_uni() const {
  auto r = owner_->core->try_accept(StreamKind::Uni);
  if (!r) return std::nullopt;
  if (!*r) return Result<RecvStream>{Error{r->error()}};
  return Result<RecvStream>{RecvStream(owner_, std::move(*r).value())};
}

// The copy of this handle lives in the coroutine frame and keeps the Owner alive while the lambdas
// refer to it.
runtime::Awaitable<Result<RecvStream>> Connection::accept_uni() const {
  auto self = *this;
  co_return co_await wait_for([&] { return self.try_accept_uni(); },
                              [&](auto& w) { self.core()->subscribe(Source::Kind::UniStreams, w); });
}

Source Connection::uni_stream_source() const { return Source(owner_->core, Source::Kind::UniStreams); }

// Both halves share one StreamState and Owner; each releases only its own direction.
std::optional<Result<BidiStream>> Connection::try_accept_bidi() const {
  auto r = owner_->core->try_accept(StreamKind::Bidi);
  if (!r) return std::nullopt;
  if (!*r) return Result<BidiStream>{Error{r->error()}};
  auto s = std::move(*r).value();
  return Result<BidiStream>{BidiStream{SendStream(owner_, s), RecvStream(owner_, s)}};
}

runtime::Awaitable<Result<BidiStream>> Connection::accept_bidi() const {
  auto self = *this;
  co_return co_await wait_for([&] { return self.try_accept_bidi(); },
                              [&](auto& w) { self.core()->subscribe(Source::Kind::BidiStreams, w); });
}

// try_open answers nullopt while the peer has given no stream credit; subscribe_open wakes the
// loop to try again.
runtime::Awaitable<Result<BidiStream>> Connection::open_bidi() const {
  auto self = *this;
  auto s = co_await wait_for([&] { return self.core()->try_open(StreamKind::Bidi); },
                             [&](auto& w) { self.core()->subscribe_open(w); });
  if (!s) co_return Error{s.error()};
  auto state = std::move(s).value();
  co_return BidiStream{SendStream(owner_, state), RecvStream(owner_, state)};
}

runtime::Awaitable<Result<SendStream>> Connection::open_uni() const {
  auto self = *this;
  auto s = co_await wait_for([&] { return self.core()->try_open(StreamKind::Uni); },
                             [&](auto& w) { self.core()->subscribe_open(w); });
  if (!s) co_return Error{s.error()};
  co_return SendStream(owner_, std::move(s).value());
}

// An empty optional from queue_datagrams means refused now holds the error; otherwise the batch
// handle is polled until every datagram in it has been sent or failed.
runtime::Awaitable<Result<void>> Connection::send_datagrams(std::vector<Bytes> datagrams) const {
  auto core = owner_->core;
  Result<void> refused;
  auto batch = core->queue_datagrams(std::move(datagrams), refused);
  if (!batch) co_return refused;
  co_return co_await wait_for([&] { return core->poll_batch(*batch); },
                              [&](auto& w) { core->subscribe_batch(*batch, w); });
}

void Connection::close(std::uint64_t code, std::string_view reason) const { owner_->core->close(code, reason); }
// True exactly when the core has recorded a close reason, whatever ended the connection.
bool Connection::is_closed() const { return owner_->core->close_reason().has_value(); }
std::optional<Error> Connection::close_reason() const { return owner_->core->close_reason(); }
std::optional<PeerClose> Connection::peer_close() const { return owner_->core->peer_close(); }

runtime::Awaitable<Error> Connection::closed() const {
  auto core = owner_->core;
  // The handshake source also wakes on close.
  co_return co_await wait_for([&] { return core->close_reason(); },
                              [&](auto& w) { core->subscribe(Source::Kind::Handshake, w); });
}

asio::ip::udp::endpoint Connection::remote_address() const { return owner_->core->remote_address(); }

namespace detail {
// Every Connection copied from the one returned here, and every stream it yields, shares this
// single Owner.
Connection make_connection(std::shared_ptr<Core> core) { return Connection(std::make_shared<Owner>(std::move(core))); }
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Client role.

namespace {

using udp = asio::ip::udp;

// TLS 1.3 only; the server's handshake signature from these schemes, in this order.
constexpr const char* client_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:"
    "+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:"
    "+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP521R1-SHA512:"
    "+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:"
    "+SIGN-EdDSA-Ed25519:+SIGN-EdDSA-Ed448:%DISABLE_TLS13_COMPAT_MODE";

// The credentials are wrapped in a shared_ptr with their deleter right after allocation, so each
// later error return frees them. System trust is loaded first and SSL_CERT_FILE, when set and not
// empty, adds further PEM anchors.
Result<std::shared_ptr<void>> trust_anchors() {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) {
    return Error{fmt::format("TLS set-up failed: {}", gnutls_strerror(rv))};
  }
  std::shared_ptr<void> owned(cred, [](void* c) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(c));
  });
  if (int rv = gnutls_certificate_set_x509_system_trust(cred); rv < 0) {
    return Error{fmt::format("cannot load the system trust store: {}", gnutls_strerror(rv))};
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (int rv = gnutls_certificate_set_x509_trust_file(cred, file, GNUTLS_X509_FMT_PEM); rv < 0) {
      return Error{fmt::format("cannot load trust anchors from '{}': {}", file, gnutls_strerror(rv))};
    }
  }
  return owned;
}

// True for any IPv4 or IPv6 literal, e.g. "::1", false for a host name.
bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// Client side of Core: owns a connected UDP socket, the TLS session's server name and the receive
// buffer, and feeds every packet to the core.
class ClientCore final : public Core {
 public:
  ClientCore(asio::any_io_executor ex, std::string alpn)
      : Core(std::move(ex)), alpn_(std::move(alpn)), socket_(strand()) {}

  // Each socket step runs only if the previous one succeeded, and the first error is reported.
  // Binding to port 0 takes an ephemeral port; connect() limits traffic to the target. The local
  // endpoint is kept for the ngtcp2 path, and non-blocking mode lets on_read drain the socket
  // without stalling.
  Result<void> init(const Target& target) {
    boost::system::error_code ec;
    const auto family = target.address.protocol();
    socket_.open(family, ec);
    if (!ec) {
      const auto any = family == udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::address(asio::ip::address_v6::any());
      socket_.bind(udp::endpoint(any, 0), ec);
    }
    if (!ec) socket_.connect(target.address, ec);
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return Error{ec.message()};
    remote_ = target.address;

    auto cred = trust_anchors();
    if (!cred) return Error{cred.error()};
    credentials_ = cred.value();
    if (auto r = init_tls(target.server_name); !r) return r;

    // The destination id is NGTCP2_MIN_INITIAL_DCIDLEN random bytes, the source id 8 random bytes.
    ngtcp2_cid dcid, scid;
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    scid.datalen = 8;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
      return Error{"cannot generate connection ids"};
    }
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = detail::now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The server may open up to max_incoming_uni_streams unidirectional streams and no
    // bidirectional ones.
    params.initial_max_streams_uni = detail::max_incoming_uni_streams;
    params.initial_max_streams_bidi = 0;
    params.initial_max_stream_data_uni = detail::stream_window;
    params.initial_max_stream_data_bidi_local = detail::stream_window;
    params.initial_max_stream_data_bidi_remote = detail::stream_window;
    params.initial_max_data = detail::connection_window;
    params.max_datagram_frame_size = detail::max_datagram_frame;
    params.max_idle_timeout = detail::idle_timeout_ns;

    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    const auto cb = callbacks(false);
    // conn_ is written under mutex_, the lock the core holds around the connection.
    std::lock_guard lock(mutex_);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, this);
        rv != 0) {
      // A failed create leaves conn_ null.
      conn_ = nullptr;
      return Error{fmt::format("cannot start the connection: {}", ngtcp2_strerror(rv))};
    }
    return {};
  }

  // The first receive is posted on the strand only after start(), and the lambda's shared pointer
  // keeps the core alive until it runs.
  void run() {
    start();
    asio::post(strand(), [self = std::static_pointer_cast<ClientCore>(shared_from_this())] { self->read(); });
  }

 protected:
  udp::socket& socket() override { return socket_; }
  // Closing the socket completes a pending receive with operation_aborted, which on_read treats as
  // the end of its loop.
  void shutdown_io() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // A string is a handshake failure message; nullopt accepts. The selected protocol must equal
  // alpn_ byte for byte, and having none selected also fails.
  std::optional<std::string> check_handshake() override {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != alpn_) {
      return fmt::format("the server did not select the application protocol {}", alpn_);
    }
    return std::nullopt;
  }

  bool awaits_confirmation() const override { return true; }

 private:
  // Each step's failure ends set-up with an error. The session pointer is the connection reference
  // that the ngtcp2 GnuTLS glue uses to reach the connection.
  Result<void> init_tls(const std::string& server_name) {
    if (int rv = gnutls_init(&session_, GNUTLS_CLIENT); rv != 0) {
      session_ = nullptr;
      return Error{fmt::format("TLS set-up failed: {}", gnutls_strerror(rv))};
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Error{"TLS set-up failed"};
    if (int rv = gnutls_priority_set_direct(session_, client_priority, nullptr); rv != 0) {
      return Error{fmt::format("TLS set-up failed: {}", gnutls_strerror(rv))};
    }
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE,
                                        static_cast<gnutls_certificate_credentials_t>(credentials_.get()));
        rv != 0) {
      return Error{fmt::format("TLS set-up failed: {}", gnutls_strerror(rv))};
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    if (int rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
      return Error{fmt::format("TLS set-up failed: {}", gnutls_strerror(rv))};
    }
    // Server name indication carries host names only, so an IP literal is not sent there, though
    // it is still checked against the certificate below.
    if (!is_ip_literal(server_name)) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
    // A DNS name is matched against dNSName entries, an IP literal against iPAddress entries.
    // GnuTLS keeps the pointer, not a copy.
    server_name_ = server_name;
    gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
    return {};
  }

  // One receive is pending at a time; it completes on the strand and holds a shared pointer so the
  // core outlives it.
  void read() {
    socket_.async_receive_from(
        asio::buffer(rx_buf_), sender_,
        asio::bind_executor(strand(), [self = std::static_pointer_cast<ClientCore>(shared_from_this())](
                                          boost::system::error_code ec, std::size_t n) { self->on_read(ec, n); }));
  }

  // Abort or a closed socket stops the receive loop. Otherwise, with three more packets queued,
  // the async one and three synchronous reads are handled, the fourth read fails with would_block
  // and ends the drain, and after_receive runs once for all of them.
  void on_read(boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      receive_packet({rx_buf_.data(), n}, local_, sender_);
      // Drain what is already queued before writing acknowledgements.
      for (int i = 0; i < 64; ++i) {
        boost::system::error_code rec;
        const auto m = socket_.receive_from(asio::buffer(rx_buf_), sender_, 0, rec);
        if (rec) break;
        receive_packet({rx_buf_.data(), m}, local_, sender_);
      }
      after_receive();
    }
    // A receive error on the connected socket (an ICMP report) is not fatal to QUIC.
    read();
  }

  std::string alpn_;
  std::string server_name_;
  udp::socket socket_;
  // Large enough for any UDP payload; reused for every packet, which is handled before the next
  // receive overwrites it.
  std::array<std::uint8_t, 65536> rx_buf_{};
  // Filled by each receive with the datagram's source.
  udp::endpoint sender_;
};

}  // namespace

// If init fails, the core is dropped here, before start() could send anything.
Result<PreparedConnection> Connection::prepare(const Target& target, const ClientConfig& config,
                                               asio::any_io_executor executor) {
  auto core = std::make_shared<ClientCore>(std::move(executor), config.alpn);
  if (auto r = core->init(target); !r) {
    // Nothing was sent yet: drop without a close.
    return Error{r.error()};
  }
  return PreparedConnection(std::move(core));
}

// Rvalue-qualified: the core moves out, so a PreparedConnection starts at most once.
Connection PreparedConnection::start() && {
  // Only prepare() makes one, always around a client core.
  assert(dynamic_cast<ClientCore*>(core_.get()));
  auto core = std::static_pointer_cast<ClientCore>(std::move(core_));
  core->run();
  return detail::make_connection(std::move(core));
}

// prepare() and start() back to back; only a set-up failure returns an error.
Result<Connection> Connection::connect(const Target& target, const ClientConfig& config,
                                       asio::any_io_executor executor) {
  auto prepared = prepare(target, config, std::move(executor));
  if (!prepared) return Error{prepared.error()};
  return std::move(prepared).value().start();
}

}  // namespace ladderline::quic
