/*
 * Runs a QUIC server on one UDP socket whose io_context runs on one dedicated thread. Each
 * datagram's destination connection ID is looked up in a mutex-guarded map. An unknown ID that
 * ngtcp2 accepts as a new connection creates a ServerCore, which builds the ngtcp2 connection and
 * a GnuTLS server session, registers its IDs and then gets a coroutine running the user's handler.
 * IDs are added and removed as the core reports them issued or retired, and the core removes all
 * of them when its I/O shuts down. Destruction posts a close of every live connection, polls until
 * handlers and IDs are gone or two seconds pass, and then joins the thread.
 */
#include "quic_server.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/core.hpp"

namespace ladderline::peers {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Length of every source ID this server issues. It is also passed to the short-header decode as
// the destination-ID length, so the two uses must stay equal or later packets will no longer find
// their core.
constexpr std::size_t server_cid_length = 18;

// Raw ID bytes, zeros included, copied into a string so they can serve as an unordered_map key.
std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

}  // namespace

class ServerCore;

// Shared with socket callbacks, timers and handler coroutines through shared_from_this, so it
// outlives the QuicServer object until the io thread has finished with it.
struct QuicServer::Impl : std::enable_shared_from_this<QuicServer::Impl> {
  Impl(QuicServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), work(asio::make_work_guard(io)), socket(io) {}

  // Overwrites any core already under the key. The mutex is needed because handler code and the
  // polling in stop_when_idle read the map too.
  void register_cid(const std::string& key, const std::shared_ptr<ServerCore>& core) {
    std::lock_guard lock(mutex);
    by_cid[key] = core;
  }
  void unregister_cid(const std::string& key) {
    std::lock_guard lock(mutex);
    by_cid.erase(key);
  }
  std::shared_ptr<ServerCore> find(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = by_cid.find(key);
    return it == by_cid.end() ? nullptr : it->second;
  }

  void read();
  void on_packet(std::size_t n);
  void stop_when_idle(std::chrono::steady_clock::time_point deadline);

  QuicServerOptions options;
  Handler handler;
  asio::io_context io;
  // Keeps io.run from returning while nothing is pending, for example between packets.
  // stop_when_idle resets it so run can end.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  udp::socket socket;
  udp::endpoint local;
  // GnuTLS certificate credentials behind a type-erased shared pointer. Each core copies it, so
  // the credentials stay alive as long as any session that uses them.
  std::shared_ptr<void> credentials;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ServerCore>> by_cid;
  // Weak pointers, so this list never keeps a finished core alive. It is filled in on_packet and
  // drained by the destructor's posted task, and both run on the io thread.
  std::vector<std::weak_ptr<ServerCore>> all;
  std::atomic<std::size_t> accepted{0};
  // Incremented before the handler coroutine is spawned and decremented when it ends, even by an
  // exception. stop_when_idle waits for it to reach zero.
  std::atomic<int> running_handlers{0};
  bool stopping = false;
  // A single receive buffer, reused for every datagram. on_packet must finish with it before read
  // re-arms, which the receive callback guarantees by calling them in that order.
  std::array<std::uint8_t, 65536> buf{};
  udp::endpoint sender;
  std::thread thread;
};

class ServerCore final : public quic::detail::Core {
 public:
  ServerCore(QuicServer::Impl& server) : Core(server.io.get_executor()), server_(server) {}

  // Builds the server side of a connection from the client's first packet header. It returns false
  // on any failure, and on_packet then drops the core without feeding it. The IDs are registered
  // only after every fallible step has passed.
  bool init(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote) {
    local_ = server_.local;
    remote_ = remote;
    credentials_ = server_.credentials;
    ngtcp2_cid scid;
    scid.datalen = server_cid_length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return false;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic::detail::now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Caps the bidirectional streams the client may open. 0 lets the test hold a client that wants
    // one.
    params.initial_max_streams_bidi = server_.options.client_bidi_streams;
    params.initial_max_streams_uni = 100;
    params.initial_max_stream_data_bidi_local = quic::detail::stream_window;
    params.initial_max_stream_data_bidi_remote = server_.options.client_stream_window;
    params.initial_max_stream_data_uni = quic::detail::stream_window;
    params.initial_max_data = quic::detail::connection_window;
    params.max_datagram_frame_size = quic::detail::max_datagram_frame;
    params.max_idle_timeout = quic::detail::idle_timeout_ns;
    // QUIC requires the server to echo the destination ID the client first chose, so the client
    // can check the handshake was not redirected.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof(params.stateless_reset_token)) != 0) {
      return false;
    }

    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    const auto cb = callbacks(true);
    {
      std::lock_guard lock(mutex_);
      if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                 this) != 0) {
        conn_ = nullptr;
        return false;
      }
      // QUIC carries no EndOfEarlyData message and sends session tickets under its own control, so
      // these TLS defaults are turned off.
      if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        session_ = nullptr;
        return false;
      }
      // Allows TLS 1.3 only and disables middlebox compatibility mode, which QUIC forbids.
      if (gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) !=
              0 ||
          ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
        return false;
      }
      // Lets ngtcp2's GnuTLS glue find the connection from inside TLS callbacks through the core's
      // conn_ref_.
      gnutls_session_set_ptr(session_, &conn_ref_);
      if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE,
                                 static_cast<gnutls_certificate_credentials_t>(credentials_.get())) != 0) {
        return false;
      }
      gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(server_.options.alpn.data()),
                          static_cast<unsigned>(server_.options.alpn.size())};
      // With MANDATORY, a client that offers no matching ALPN name fails the handshake.
      gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      // Both the new server ID and the client's original destination ID are keyed, so
      // retransmitted Initial packets that still carry the client-chosen ID reach this core.
      keys_.push_back(cid_key(scid.data, scid.datalen));
      keys_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    }
    // Runs after the core's lock is released, so this function never holds the core's mutex and
    // the server's at once.
    auto self = std::static_pointer_cast<ServerCore>(shared_from_this());
    for (const auto& k : keys_) server_.register_cid(k, self);
    start();
    return true;
  }

  void feed(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
    receive_packet(packet, local_, from);
    after_receive();
  }

 protected:
  // All cores send through the one server socket.
  udp::socket& socket() override { return server_.socket; }

  // After this, a packet carrying one of these IDs takes the new-connection path in on_packet,
  // where ngtcp2_accept or the stopping flag decides its fate.
  void shutdown_io() override {
    for (const auto& k : keys_) server_.unregister_cid(k);
    keys_.clear();
  }

  void on_new_connection_id(const ngtcp2_cid& cid) override {
    keys_.push_back(cid_key(cid.data, cid.datalen));
    server_.register_cid(keys_.back(), std::static_pointer_cast<ServerCore>(shared_from_this()));
  }

  void on_retired_connection_id(const ngtcp2_cid& cid) override {
    const auto key = cid_key(cid.data, cid.datalen);
    std::erase(keys_, key);
    server_.unregister_cid(key);
  }

 private:
  QuicServer::Impl& server_;
  std::vector<std::string> keys_;  // guarded by the core's mutex
};

namespace {

// Exceptions are swallowed so the counter decrement below runs on every exit path; otherwise
// stop_when_idle could never see zero.
asio::awaitable<void> run_handler(std::shared_ptr<QuicServer::Impl> impl, quic::Connection conn) {
  try {
    co_await impl->handler(std::move(conn));
  } catch (...) {
  }
  --impl->running_handlers;
}

}  // namespace

// Each completion re-arms the receive. Only an abort or a closed socket ends the loop, and any
// other error skips that datagram.
void QuicServer::Impl::read() {
  socket.async_receive_from(asio::buffer(buf), sender, [self = shared_from_this()](boost::system::error_code ec,
                                                                                   std::size_t n) {
    if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
    if (!ec) self->on_packet(n);
    self->read();
  });
}

// Decodes only the version and IDs, then routes by destination ID. A known core is fed directly.
// An unknown ID while stopping, a packet ngtcp2_accept rejects, or a failed init is dropped
// silently. A new core is fed the same packet right after its handler is spawned.
void QuicServer::Impl::on_packet(std::size_t n) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, server_cid_length) != 0) return;
  auto core = find(cid_key(vc.dcid, vc.dcidlen));
  if (!core) {
    if (stopping) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, buf.data(), n) != 0) return;
    core = std::make_shared<ServerCore>(*this);
    if (!core->init(hd, sender)) return;
    all.push_back(core);
    ++accepted;
    ++running_handlers;
    asio::co_spawn(io, run_handler(shared_from_this(), quic::detail::make_connection(core)), asio::detached);
  }
  core->feed({buf.data(), n}, sender);
}

// Idle means no handler is running and no ID is still registered. Once idle, it closes the socket
// and drops the work guard so run returns after the remaining operations complete. If the deadline
// passes first, io.stop also abandons pending work.
void QuicServer::Impl::stop_when_idle(std::chrono::steady_clock::time_point deadline) {
  bool idle = running_handlers == 0;
  {
    std::lock_guard lock(mutex);
    idle = idle && by_cid.empty();
  }
  if (idle || std::chrono::steady_clock::now() >= deadline) {
    boost::system::error_code ec;
    socket.close(ec);
    work.reset();
    if (!idle) io.stop();
    return;
  }
  // The shared pointer captured in the handler keeps the timer alive until it fires. The check
  // repeats every millisecond.
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(1));
  timer->async_wait([self = shared_from_this(), timer, deadline](boost::system::error_code) {
    self->stop_when_idle(deadline);
  });
}

// Loads the PEM certificate chain and key, binds port 0 so the system picks a free port, and
// records the actual endpoint. The first read is armed before the thread starts running the
// context.
QuicServer::QuicServer(QuicServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) throw std::runtime_error("credentials");
  impl_->credentials = std::shared_ptr<void>(
      cred, [](void* c) { gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(c)); });
  if (int rv = gnutls_certificate_set_x509_key_file(cred, impl_->options.cert_file.c_str(),
                                                    impl_->options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    throw std::runtime_error(fmt::format("server certificate: {}", gnutls_strerror(rv)));
  }
  const udp::endpoint bind_to(impl_->options.address, 0);
  impl_->socket.open(bind_to.protocol());
  impl_->socket.bind(bind_to);
  impl_->local = impl_->socket.local_endpoint();
  impl_->read();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// The shutdown work is posted because `all` and `stopping` are touched only on the io thread. join
// blocks until run returns, which is bounded by the two-second deadline.
QuicServer::~QuicServer() {
  asio::post(impl_->io, [impl = impl_] {
    impl->stopping = true;
    for (auto& weak : impl->all) {
      if (auto core = weak.lock()) core->close(0, "");
    }
    impl->all.clear();
    impl->stop_when_idle(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  });
  impl_->thread.join();
}

udp::endpoint QuicServer::endpoint() const { return impl_->local; }

std::string QuicServer::url() const { return "quic://" + quic::format_address(impl_->local); }

// Counts only connections whose init succeeded.
std::size_t QuicServer::connections_accepted() const { return impl_->accepted; }

}  // namespace ladderline::peers
