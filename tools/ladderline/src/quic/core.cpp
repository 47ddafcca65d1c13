/*
 * Drives one QUIC connection through ngtcp2 and GnuTLS, shared between a strand-bound driver and
 * application threads. The driver reads packets in, and flush_locked writes datagrams, stream data
 * and ngtcp2's own frames out in bursts; a timer runs ngtcp2's expiry handling. ngtcp2 callbacks
 * fill per-stream StreamState buffers and the incoming queues, while application calls poll that
 * state and subscribe waiters when nothing is ready. mutex_ guards the connection and streams, and
 * queue_mutex_ guards the incoming queues. Every failure goes through fail_locked, which records
 * closed_, wakes all waiters and posts the close packet and I/O shutdown to the strand.
 */
#include "quic/core.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace ladderline::quic::detail {

namespace {

// Wakes the waiters collected under the lock once it has been released.
class Guard {
 public:
  Guard(std::mutex& m, runtime::WaiterList& wake) : lock_(m), wake_(wake) {}
  // The list is swapped out while still locked, so waiters added afterwards wait for the next
  // Guard. Notifying after the unlock lets woken threads take the mutex without blocking on this
  // one.
  ~Guard() {
    runtime::WaiterList list;
    list.swap(wake_);
    lock_.unlock();
    runtime::notify_all(std::move(list));
  }

 private:
  std::unique_lock<std::mutex> lock_;
  runtime::WaiterList& wake_;
};

// True for a unidirectional stream opened by the peer. Only this kind has its stream credit
// returned by hand below.
bool remote_uni(ngtcp2_conn* conn, std::int64_t id) {
  return !ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id);
}

// Copies the raw sockaddr bytes ngtcp2 reports into an asio endpoint of the same length.
udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  udp::endpoint e;
  std::memcpy(e.data(), a.addr, a.addrlen);
  e.resize(a.addrlen);
  return e;
}

// Application codes are shown as they are. A crypto code (the crypto base plus a one-byte TLS
// alert) is shown by alert number and GnuTLS name. Anything else counts as a transport code. A
// non-empty peer reason is appended after ": ".
std::string peer_close_text(const ngtcp2_connection_close_error& cc, const std::string& reason) {
  std::string text;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = fmt::format("closed by peer: application error {}", cc.error_code);
  } else if ((cc.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<gnutls_alert_description_t>(cc.error_code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    text = fmt::format("aborted by peer: TLS alert {} ({})", cc.error_code & 0xff, name ? name : "unknown");
  } else {
    text = fmt::format("aborted by peer: transport error {}", cc.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

// Monotonic time in nanoseconds, the unit that ngtcp2 calls take and expiries come back in.
// arm_timer_locked turns those expiries back into steady_clock times.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Owner::~Owner() {
  // Dropping an Owner closes the connection with application code 0 and no reason.
  if (core) core->abandon();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: called inside ngtcp2 calls, which all run under Core::mutex_.

struct Callbacks {
  static Core& core(void* user) { return *static_cast<Core*>(user); }

  // check_handshake can veto a completed handshake. Its text is stored because
  // ngtcp2_conn_read_pkt then returns a callback failure, which handle_read_error_locked turns
  // into a close carrying this text.
  static int handshake_completed(ngtcp2_conn*, void* user) {
    auto& c = core(user);
    if (auto failure = c.check_handshake()) {
      c.handshake_failure_ = std::move(failure);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshake_done_ = true;
    c.wake(c.handshake_waiters_);
    c.wake(c.open_waiters_);
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user) {
    auto& c = core(user);
    // Confirmation wakes only the handshake waiters; poll_handshake decides whether confirmation
    // is needed at all.
    c.handshake_confirmed_ = true;
    c.wake(c.handshake_waiters_);
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
    auto& c = core(user);
    // Only peer-opened streams are registered here; try_open registers our own. datagrams_before
    // is read under queue_mutex_, where the arrival count changes, and records how many datagrams
    // came before this stream.
    if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
    auto s = std::make_shared<StreamState>(id);
    s->rx_last_ns = now_ns();
    c.streams_.emplace(id, s);
    std::lock_guard lock(c.queue_mutex_);
    s->datagrams_before = c.datagrams_arrived_;
    if (ngtcp2_is_bidi_stream(id)) {
      c.incoming_bidi_.push_back(std::move(s));
      c.wake(c.bidi_waiters_);
    } else {
      c.incoming_uni_.push_back(std::move(s));
      c.wake(c.uni_waiters_);
    }
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto& c = core(user);
    auto s = c.stream_locked(id);
    if (!s || s->rx_released || s->rx_reset) {
      // Nobody will read it: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // A fully read buffer is reset. Otherwise it is compacted once at least 64 KiB has been read
    // and that is at least half the buffer. Example: with 100000 bytes held and rx_pos at 70000,
    // the first 70000 bytes are erased. Flow-control credit is returned later, by try_read.
    if (s->rx_pos == s->rx.size()) {
      s->rx.clear();
      s->rx_pos = 0;
    } else if (s->rx_pos >= 65536 && s->rx_pos * 2 >= s->rx.size()) {
      s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<std::ptrdiff_t>(s->rx_pos));
      s->rx_pos = 0;
    }
    s->rx.insert(s->rx.end(), data, data + len);
    // Only real data refreshes the time, so an empty frame carrying just the FIN is not counted as
    // activity.
    if (len > 0) s->rx_last_ns = now_ns();
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      s->rx_fin = true;
      c.return_uni_credit_locked(*s);
    }
    c.wake(s->read_waiters);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user, void*) {
    auto& c = core(user);
    if (auto s = c.stream_locked(id)) {
      // tx_acked only grows. Chunks wholly below it are freed, and writers waiting on finish are
      // woken.
      s->tx_acked = std::max(s->tx_acked, offset + len);
      c.free_acked_locked(*s);
      c.wake(s->write_waiters);
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                          void*) {
    auto& c = core(user);
    auto s = c.stream_locked(id);
    if (!s) return 0;
    s->closed = true;
    // A stream that ends before our data was all acknowledged was stopped by the peer.
    const bool sending = ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id);
    if (sending && !s->tx_error && !(s->fin_written && s->tx_acked >= s->tx_queued)) {
      s->tx_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                        ? fmt::format("stream stopped by peer: error {}", code)
                        : std::string("stream stopped by peer");
    }
    // ngtcp2 holds no pointer into the send buffer any more.
    s->tx_chunks.clear();
    c.return_uni_credit_locked(*s);
    // Each closed peer-opened bidirectional stream lets the peer open one more.
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    c.wake(s->read_waiters);
    c.wake(s->write_waiters);
    // The stream leaves the map, so stream_locked no longer finds it. Handles keep the StreamState
    // alive through their shared_ptr.
    c.streams_.erase(id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto& c = core(user);
    if (auto s = c.stream_locked(id)) {
      // Dropping the buffer empties it, so try_read reports the reset right away instead of first
      // returning buffered data.
      s->rx_reset = code;
      c.drop_unread_locked(*s);
      c.return_uni_credit_locked(*s);
      c.wake(s->read_waiters);
    }
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto& c = core(user);
    if (auto s = c.stream_locked(id)) {
      // New stream credit unblocks the stream, which is queued again if it still has data or a FIN
      // pending.
      s->tx_blocked = false;
      c.schedule_tx_locked(*s);
    }
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    auto& c = core(user);
    c.wake(c.open_waiters_);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto& c = core(user);
    std::lock_guard lock(c.queue_mutex_);
    // Arrived datagrams are capped at datagram_buffer_bytes by dropping the oldest, but the newest
    // is always kept even when it alone is over the cap. datagrams_arrived_ counts dropped ones as
    // well, so take_datagrams can still number them.
    c.datagrams_.emplace_back(data, data + len);
    c.datagram_bytes_ += len;
    ++c.datagrams_arrived_;
    while (c.datagram_bytes_ > datagram_buffer_bytes && c.datagrams_.size() > 1) {
      c.datagram_bytes_ -= c.datagrams_.front().size();
      c.datagrams_.pop_front();
    }
    c.wake(c.datagram_waiters_);
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    // ngtcp2 takes no failure here, and predictable bytes would be worse than stopping.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user) {
    // Fills a random connection ID of the requested length and a stateless reset token. A failing
    // random source fails the call instead of using predictable bytes.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    core(user).on_new_connection_id(*cid);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    core(user).on_retired_connection_id(*cid);
    return 0;
  }
};

// Server and client differ only in the hooks for the first packets. The crypto hooks come from
// ngtcp2's GnuTLS helper and the rest are the Callbacks above. Both local-stream credit callbacks
// wake open_waiters_.
ngtcp2_callbacks Core::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.remove_connection_id = Callbacks::remove_connection_id;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.handshake_confirmed = Callbacks::handshake_confirmed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
  cb.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams;
  cb.extend_max_local_streams_uni = Callbacks::extend_max_local_streams;
  cb.recv_datagram = Callbacks::recv_datagram;
  return cb;
}

// Lets the crypto helper reach the ngtcp2 connection from the conn_ref that the constructor points
// at this Core.
ngtcp2_conn* Core::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn_; }

// ---------------------------------------------------------------------------------------------

Core::Core(asio::any_io_executor executor) : strand_(asio::make_strand(executor)), timer_(strand_) {
  conn_ref_.get_conn = &Core::get_conn;
  conn_ref_.user_data = this;
}

Core::~Core() {
  // ngtcp2 first: it may still point into stream buffers and the TLS session.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

void Core::start() {
  // Links the TLS session to the connection, then schedules a first flush so the handshake packets
  // ngtcp2 has ready go out.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  std::lock_guard lock(mutex_);
  post_flush();
}

std::shared_ptr<StreamState> Core::stream_locked(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Core::return_uni_credit_locked(StreamState& s) {
  // ngtcp2 0.12.1 never closes peer-opened uni streams, so it never gives their credit back.
  if (s.credit_returned || !remote_uni(conn_, s.id)) return;
  // credit_returned makes this happen once per stream, whichever of FIN, reset, close or release
  // comes first.
  s.credit_returned = true;
  if (!closed_) ngtcp2_conn_extend_max_streams_uni(conn_, 1);
}

void Core::drop_unread_locked(StreamState& s) {
  const auto unread = s.rx.size() - s.rx_pos;
  // Unread bytes will never pass through try_read, so their connection-level credit is returned
  // here. shrink_to_fit then frees the buffer's memory.
  if (unread > 0 && !closed_) ngtcp2_conn_extend_max_offset(conn_, unread);
  s.rx.clear();
  s.rx.shrink_to_fit();
  s.rx_pos = 0;
}

void Core::free_acked_locked(StreamState& s) {
  // tx_chunks_base is the stream offset of the first chunk, and a chunk is freed only when its
  // whole range is acknowledged. Example: chunks of 100 and 50 at base 0 with tx_acked 120: the
  // first is freed, the base becomes 100, and the second stays.
  while (!s.tx_chunks.empty() && s.tx_chunks_base + s.tx_chunks.front().size() <= s.tx_acked) {
    s.tx_chunks_base += s.tx_chunks.front().size();
    s.tx_chunks.pop_front();
  }
}

void Core::schedule_tx_locked(StreamState& s) {
  // in_tx_queue keeps each stream in tx_ready_ at most once. A blocked stream waits for
  // extend_max_stream_data to queue it again.
  if (s.in_tx_queue || s.tx_blocked || s.closed) return;
  const bool pending = s.tx_written < s.tx_queued || (s.fin_requested && !s.fin_written);
  if (!pending) return;
  s.in_tx_queue = true;
  tx_ready_.push_back(s.id);
  post_flush();
}

void Core::post_flush() {
  // At most one flush is posted at a time. The posted task clears the flag under the lock before
  // flushing, so a request made during that flush posts another.
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    Guard g(self->mutex_, self->wake_);
    self->flush_posted_ = false;
    self->flush_locked();
  });
}

// ---------------------------------------------------------------------------------------------
// Driver side (strand).

void Core::receive_packet(std::span<const std::uint8_t> packet, const udp::endpoint& local,
                          const udp::endpoint& remote) {
  Guard g(mutex_, wake_);
  if (closed_) return;
  // The path points into local and remote, which outlive this call.
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now_ns());
  // Nothing is sent here; after_receive flushes, once per batch of packets the driver reads.
  if (rv != 0) handle_read_error_locked(rv);
}

void Core::after_receive() {
  Guard g(mutex_, wake_);
  flush_locked();
}

void Core::handle_read_error_locked(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  // A peer's close (draining) is recorded with its code and reason, and nothing is sent. A dropped
  // connection fails silently. A TLS failure or a vetoed handshake sends a close carrying a TLS
  // alert. Any other error sends a library-error close.
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      PeerClose peer;
      peer.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      peer.code = cc.error_code;
      if (cc.reason && cc.reasonlen) peer.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      fail_locked(Error{peer_close_text(cc, peer.reason)}, peer);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      fail_locked(Error{"connection dropped"}, std::nullopt);
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      close_locked(cc, Error{"the cryptographic handshake failed: " + tls_failure_text_locked()});
      return;
    default:
      if (rv == NGTCP2_ERR_CALLBACK_FAILURE && handshake_failure_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
        close_locked(cc, Error{"the cryptographic handshake failed: " + *handshake_failure_});
        return;
      }
      close_on_library_error_locked(rv);
  }
}

std::string Core::tls_failure_text_locked() {
  // A failed certificate check is reported first. Without one, the TLS alert recorded by ngtcp2 is
  // named instead.
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": ";
      std::string_view reasons(reinterpret_cast<const char*>(out.data), out.size);
      // GnuTLS ends every reason with ". ", the last one included.
      while (!reasons.empty() && (reasons.back() == ' ' || reasons.back() == '\0')) reasons.remove_suffix(1);
      text += reasons;
      gnutls_free(out.data);
    }
    return text;
  }
  const auto alert = ngtcp2_conn_get_tls_alert(conn_);
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("TLS alert {} ({})", alert, name ? name : "unknown");
}

bool Core::send_packet_locked(std::span<const std::uint8_t> packet, const ngtcp2_path& path) {
  // A packet goes to the remote address of the path ngtcp2 gives, or to remote_ when that address
  // is empty.
  const auto to = path.remote.addrlen ? to_endpoint(path.remote) : remote_;
  boost::system::error_code ec;
  socket().send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    // Keep the packet and carry on once the socket can take it.
    write_blocked_ = true;
    blocked_packet_.assign(packet.begin(), packet.end());
    blocked_to_ = to;
    // Only one packet is held. flush_locked returns early while write_blocked_ is set, so nothing
    // else is written until the wait completes. The held packet is then sent and flushing resumes.
    socket().async_wait(udp::socket::wait_write,
                        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code wec) {
                          Guard g(self->mutex_, self->wake_);
                          self->write_blocked_ = false;
                          if (wec || self->closed_) return;
                          boost::system::error_code sec;
                          self->socket().send_to(asio::buffer(self->blocked_packet_), self->blocked_to_, 0, sec);
                          self->flush_locked();
                        }));
    return false;
  }
  // Other send errors (an ICMP report on the connected socket) count as a lost packet.
  return true;
}

// Returns Continue when the front datagram was settled without a packet or ngtcp2 wants more, Sent
// when a packet went out, and Stop when nothing more can go now or the connection failed. Each
// datagram settles its batch once, and the batch's waiters wake when its last datagram does.
Core::Step Core::write_datagram_step(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint64_t ts) {
  auto& d = tx_datagrams_.front();
  auto finish_front = [&](std::optional<Error> error) {
    auto batch = std::move(tx_datagrams_.front().batch);
    tx_datagrams_.pop_front();
    if (error && !batch->error) batch->error = std::move(error);
    if (--batch->remaining == 0) wake(batch->waiters);
  };
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) {
    finish_front(Error{"the peer does not accept datagrams"});
    return Step::Continue;
  }
  // A datagram that can never fit a packet would look like congestion for ever.
  const std::size_t room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Example: with a path payload of 1200 bytes, a 1150-byte datagram is refused because 1150 + 64
  // > 1200.
  if (d.data.size() + 64 > room || d.data.size() + 8 > params->max_datagram_frame_size) {
    finish_front(Error{fmt::format("datagram too large: {} bytes", d.data.size())});
    return Step::Continue;
  }
  ngtcp2_vec v{d.data.data(), d.data.size()};
  int accepted = 0;
  const auto nwrite =
      ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(), &accepted,
                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, d.data.empty() ? 0 : 1, ts);
  // accepted can also be set when ngtcp2 returns WRITE_MORE. The datagram is then already inside
  // the packet being built, so it is settled now.
  if (accepted) finish_front(std::nullopt);
  if (nwrite == NGTCP2_ERR_WRITE_MORE) return Step::Continue;
  if (nwrite < 0) {
    close_on_library_error_locked(static_cast<int>(nwrite));
    return Step::Stop;
  }
  if (nwrite == 0) return Step::Stop;
  return send_packet_locked({tx_buf_.data(), static_cast<std::size_t>(nwrite)}, ps.path) ? Step::Sent : Step::Stop;
}

// Writes at most max_packets packets per call. Once the handshake is done, datagrams go first;
// then stream data from tx_ready_ in order; then, with stream id -1, whatever ngtcp2 has of its
// own. Example: a send quantum of three NGTCP2_MAX_UDP_PAYLOAD_SIZE allows 3 packets, and the
// count is always kept between 1 and 64.
void Core::flush_locked() {
  if (closed_ || write_blocked_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ns();
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / NGTCP2_MAX_UDP_PAYLOAD_SIZE, 1, 64);
  std::size_t packets = 0;
  std::array<ngtcp2_vec, 16> vecs;

  while (packets < max_packets) {
    if (handshake_done_ && !tx_datagrams_.empty()) {
      const auto step = write_datagram_step(ps, pi, ts);
      if (closed_) return;
      if (step == Step::Stop) break;
      if (step == Step::Sent) ++packets;
      continue;
    }

    std::shared_ptr<StreamState> s;
    // Queue heads with nothing left to send (gone, blocked, failed or fully written) are dropped.
    // Their in_tx_queue is cleared so schedule_tx_locked can queue them again.
    while (!tx_ready_.empty()) {
      s = stream_locked(tx_ready_.front());
      const bool pending = s && !s->tx_blocked && !s->tx_error &&
                           (s->tx_written < s->tx_queued || (s->fin_requested && !s->fin_written));
      if (pending) break;
      if (s) s->in_tx_queue = false;
      tx_ready_.pop_front();
      s.reset();
    }

    std::size_t nvec = 0;
    std::uint64_t offered = 0;
    std::int64_t stream_id = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      stream_id = s->id;
      std::uint64_t chunk_start = s->tx_chunks_base;
      // Offers up to 16 vectors starting at tx_written, with the first one trimmed by what was
      // already written. Example: base 0, chunks of 100 and 50, tx_written 120: one vector holding
      // the last 30 bytes.
      for (auto& chunk : s->tx_chunks) {
        const std::uint64_t chunk_end = chunk_start + chunk.size();
        if (chunk_end > s->tx_written && nvec < vecs.size()) {
          const std::uint64_t skip = s->tx_written > chunk_start ? s->tx_written - chunk_start : 0;
          vecs[nvec].base = chunk.data() + skip;
          vecs[nvec].len = chunk.size() - skip;
          offered += vecs[nvec].len;
          ++nvec;
        }
        chunk_start = chunk_end;
      }
      // The FIN goes with the data only when everything queued has been offered in this call.
      if (s->fin_requested && s->tx_written + offered == s->tx_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize ndatalen = -1;
    const auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(), &ndatalen,
                                                  flags, stream_id, nvec ? vecs.data() : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      s->tx_written += static_cast<std::uint64_t>(ndatalen);
      // The FIN counts as written only if ngtcp2 took every offered byte.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == offered) {
        s->fin_written = true;
      }
      wake(s->write_waiters);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        assert(ndatalen >= 0);
        // The packet still has room. The loop adds more, and the stream stays at the front of the
        // queue.
        continue;
      }
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Stream-level refusals take only this stream off the queue. A blocked stream comes back
        // through extend_max_stream_data.
        assert(ndatalen == -1);
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->tx_blocked = true;
        } else if (!s->tx_error) {
          // ngtcp2 reset the stream on the peer's STOP_SENDING.
          s->tx_error = "stream stopped by peer";
        }
        s->in_tx_queue = false;
        tx_ready_.pop_front();
        wake(s->write_waiters);
        continue;
      }
      assert(ndatalen == -1);
      close_on_library_error_locked(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    if (!send_packet_locked({tx_buf_.data(), static_cast<std::size_t>(nwrite)}, ps.path)) break;
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer_locked();
}

void Core::arm_timer_locked() {
  if (closed_) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  // An armed timer that is due no later stays: firing early only makes ngtcp2 look again, and
  // re-arming on every packet costs a system call each time.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  // The generation lets on_timer ignore a wait that was superseded by a later arming or by
  // shutdown, since a cancelled wait that had already fired still completes without an error.
  const auto generation = ++timer_generation_;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), generation](boost::system::error_code ec) {
    if (!ec) self->on_timer(generation);
  }));
}

void Core::on_timer(std::uint64_t generation) {
  Guard g(mutex_, wake_);
  if (closed_ || generation != timer_generation_) return;
  // Cleared so the next arm_timer_locked always arms again.
  armed_expiry_ = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == 0) {
    flush_locked();
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail_locked(Error{"timed out"}, std::nullopt);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail_locked(Error{"handshake timed out"}, std::nullopt);
  } else {
    close_on_library_error_locked(rv);
  }
}

void Core::close_on_library_error_locked(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  close_locked(cc, Error{fmt::format("connection error: {}", ngtcp2_strerror(rv))});
}

void Core::close_locked(const ngtcp2_connection_close_error& ccerr, Error error) {
  if (closed_) return;
  // shut_down_on_strand sends pending_close_ later. A second close is ignored, so the first code
  // stays.
  pending_close_ = ccerr;
  fail_locked(std::move(error), std::nullopt);
}

void Core::shut_down_on_strand() {
  std::lock_guard lock(mutex_);
  if (io_shut_) return;
  io_shut_ = true;
  // Sends the stored close packet only when ngtcp2 is not already closing or draining. Failures
  // that carry no close, such as a peer's close or a drop, send nothing. Then the timer is
  // invalidated and the socket I/O stops.
  if (pending_close_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(),
                                                      &*pending_close_, now_ns());
    if (n > 0) {
      const auto to = ps.path.remote.addrlen ? to_endpoint(ps.path.remote) : remote_;
      boost::system::error_code ec;
      socket().send_to(asio::buffer(tx_buf_.data(), static_cast<std::size_t>(n)), to, 0, ec);
    }
  }
  ++timer_generation_;
  timer_.cancel();
  shutdown_io();
}

void Core::fail_locked(Error error, std::optional<PeerClose> peer) {
  if (closed_) return;
  // Only the first failure is kept, and every waiter is woken to see it.
  closed_ = Closed{std::move(error), std::move(peer)};
  wake_all_locked();
  asio::post(strand_, [self = shared_from_this()] { self->shut_down_on_strand(); });
}

void Core::wake_all_locked() {
  wake(handshake_waiters_);
  wake(open_waiters_);
  for (auto& [id, s] : streams_) {
    wake(s->read_waiters);
    wake(s->write_waiters);
  }
  // Pending outgoing datagrams are settled with the close error and discarded.
  for (auto& d : tx_datagrams_) {
    if (!d.batch->error) d.batch->error = closed_->error;
    if (--d.batch->remaining == 0) wake(d.batch->waiters);
  }
  tx_datagrams_.clear();
  std::lock_guard lock(queue_mutex_);
  // Set under queue_mutex_. The queue pollers still hand out items already queued before they
  // report this error.
  queue_error_ = closed_->error;
  wake(datagram_waiters_);
  wake(uni_waiters_);
  wake(bidi_waiters_);
}

// ---------------------------------------------------------------------------------------------
// Application side.

std::optional<Result<void>> Core::poll_handshake() {
  std::lock_guard lock(mutex_);
  // Ready once the handshake has completed and, where awaits_confirmation requires it, been
  // confirmed. A later failure still reports success here.
  if (handshake_done_ && (handshake_confirmed_ || !awaits_confirmation())) return Result<void>{};
  if (closed_) return Result<void>{closed_->error};
  return std::nullopt;
}

std::optional<Result<Bytes>> Core::try_recv_datagram() {
  std::lock_guard lock(queue_mutex_);
  if (!datagrams_.empty()) {
    Bytes d = std::move(datagrams_.front());
    datagrams_.pop_front();
    datagram_bytes_ -= d.size();
    return Result<Bytes>{std::move(d)};
  }
  if (queue_error_) return Result<Bytes>{*queue_error_};
  return std::nullopt;
}

std::uint64_t Core::take_datagrams(std::deque<Bytes>& out, bool* uni_waiting) {
  std::lock_guard lock(queue_mutex_);
  // The arrival number of the first datagram taken, counted from 0. Example: 10 arrived and 3
  // still queued gives 7. Callers can compare it with a stream's datagrams_before.
  const std::uint64_t first = datagrams_arrived_ - datagrams_.size();
  if (uni_waiting) *uni_waiting = !incoming_uni_.empty();
  if (out.empty()) {
    out.swap(datagrams_);
  } else {
    std::move(datagrams_.begin(), datagrams_.end(), std::back_inserter(out));
    datagrams_.clear();
  }
  datagram_bytes_ = 0;
  return first;
}

std::uint64_t Core::last_received_ns(StreamState& s) {
  std::lock_guard lock(mutex_);
  return s.rx_last_ns;
}

std::optional<Result<std::shared_ptr<StreamState>>> Core::try_accept(StreamKind kind) {
  std::lock_guard lock(queue_mutex_);
  auto& queue = kind == StreamKind::Bidi ? incoming_bidi_ : incoming_uni_;
  if (!queue.empty()) {
    auto s = std::move(queue.front());
    queue.pop_front();
    return Result<std::shared_ptr<StreamState>>{std::move(s)};
  }
  // Queued streams are handed out even after a failure; the error shows only once the queue is
  // empty.
  if (queue_error_) return Result<std::shared_ptr<StreamState>>{*queue_error_};
  return std::nullopt;
}

std::optional<Result<std::shared_ptr<StreamState>>> Core::try_open(StreamKind kind) {
  std::lock_guard lock(mutex_);
  if (closed_) return Result<std::shared_ptr<StreamState>>{closed_->error};
  if (!handshake_done_) return std::nullopt;
  std::int64_t id = -1;
  const int rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  // Nothing to return yet while the peer's stream limit is reached. extend_max_local_streams and
  // handshake completion wake open_waiters_.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return Result<std::shared_ptr<StreamState>>{Error{fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv))}};
  auto s = std::make_shared<StreamState>(id);
  streams_.emplace(id, s);
  return Result<std::shared_ptr<StreamState>>{std::move(s)};
}

void Core::subscribe(Source::Kind kind, const std::shared_ptr<runtime::Waiter>& w) {
  // Each waiter list is guarded by the same mutex as the code that wakes it: handshake waiters by
  // mutex_, the queue waiters by queue_mutex_.
  if (kind == Source::Kind::Handshake) {
    std::lock_guard lock(mutex_);
    runtime::add_waiter(handshake_waiters_, w);
    return;
  }
  std::lock_guard lock(queue_mutex_);
  switch (kind) {
    case Source::Kind::Datagrams:
      runtime::add_waiter(datagram_waiters_, w);
      break;
    case Source::Kind::UniStreams:
      runtime::add_waiter(uni_waiters_, w);
      break;
    default:
      runtime::add_waiter(bidi_waiters_, w);
  }
}

void Core::subscribe_open(const std::shared_ptr<runtime::Waiter>& w) {
  std::lock_guard lock(mutex_);
  runtime::add_waiter(open_waiters_, w);
}

std::optional<Result<std::size_t>> Core::try_read(StreamState& s, std::span<std::uint8_t> out) {
  Guard g(mutex_, wake_);
  // Buffered data is copied out and its credit returned to both the stream and the connection,
  // with a flush posted so the window update goes out. Buffered data comes before a FIN, which
  // reads as 0 bytes. With data waiting, an empty out also returns 0 without the stream having
  // ended.
  const std::size_t available = s.rx.size() - s.rx_pos;
  if (available > 0 && !out.empty()) {
    const std::size_t n = std::min(available, out.size());
    std::memcpy(out.data(), s.rx.data() + s.rx_pos, n);
    s.rx_pos += n;
    if (!closed_) {
      ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      post_flush();
    }
    return Result<std::size_t>{n};
  }
  if (s.rx_reset) return Result<std::size_t>{Error{fmt::format("stream reset by peer: error {}", *s.rx_reset)}};
  if (available > 0) return Result<std::size_t>{std::size_t{0}};
  if (s.rx_fin) return Result<std::size_t>{std::size_t{0}};
  if (closed_) return Result<std::size_t>{closed_->error};
  if (s.closed) return Result<std::size_t>{Error{"stream closed"}};
  return std::nullopt;
}

void Core::subscribe_read(StreamState& s, const std::shared_ptr<runtime::Waiter>& w) {
  std::lock_guard lock(mutex_);
  runtime::add_waiter(s.read_waiters, w);
}

std::uint64_t Core::queue_write(StreamState& s, std::span<const std::uint8_t> data, Result<void>& refused) {
  Guard g(mutex_, wake_);
  if (closed_) {
    refused = Result<void>{closed_->error};
  } else if (s.tx_error) {
    refused = Result<void>{Error{*s.tx_error}};
  } else if (s.fin_requested || s.closed) {
    refused = Result<void>{Error{"stream already finished"}};
  } else if (!data.empty()) {
    // With no chunks held, the next chunk starts at tx_queued, so the base stays equal to the
    // offset of the first chunk.
    if (s.tx_chunks.empty()) s.tx_chunks_base = s.tx_queued;
    s.tx_chunks.emplace_back(data.begin(), data.end());
    s.tx_queued += data.size();
    schedule_tx_locked(s);
  }
  // The end offset of everything queued, for poll_write. It is returned even when the write was
  // refused, so callers must check refused.
  return s.tx_queued;
}

std::optional<Result<void>> Core::poll_write(StreamState& s, std::uint64_t until_offset) {
  std::lock_guard lock(mutex_);
  // The write is complete once ngtcp2 has taken the bytes up to until_offset, not once they are
  // acknowledged.
  if (s.tx_written >= until_offset) return Result<void>{};
  if (s.tx_error) return Result<void>{Error{*s.tx_error}};
  if (closed_) return Result<void>{closed_->error};
  if (s.closed) return Result<void>{Error{"stream closed"}};
  return std::nullopt;
}

std::optional<Result<void>> Core::poll_finish(StreamState& s, FinishStep step) {
  Guard g(mutex_, wake_);
  // Request sets the FIN once and is harmless to repeat. The finish succeeds when the FIN was
  // written and all data acknowledged, or when ngtcp2 has closed the stream.
  if (step == FinishStep::Request && !s.fin_requested && !closed_ && !s.tx_error && !s.closed) {
    s.fin_requested = true;
    schedule_tx_locked(s);
  }
  if (s.tx_error) return Result<void>{Error{*s.tx_error}};
  if (s.fin_written && s.tx_acked >= s.tx_queued) return Result<void>{};
  if (s.closed) return Result<void>{};
  if (closed_) return Result<void>{closed_->error};
  return std::nullopt;
}

void Core::subscribe_write(StreamState& s, const std::shared_ptr<runtime::Waiter>& w) {
  std::lock_guard lock(mutex_);
  runtime::add_waiter(s.write_waiters, w);
}

void Core::release_recv(StreamState& s) {
  Guard g(mutex_, wake_);
  if (s.rx_released) return;
  s.rx_released = true;
  // A stream read to its FIN, reset, or closed needs no STOP_SENDING; any other stream tells the
  // peer to stop.
  const bool whole = s.rx_fin && s.rx_pos == s.rx.size();
  drop_unread_locked(s);
  if (!closed_ && !s.closed && !whole && !s.rx_reset) {
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
    post_flush();
  }
  // A peer-opened uni stream gets its credit back and leaves streams_ here, on its release.
  if (!closed_ && remote_uni(conn_, s.id)) {
    return_uni_credit_locked(s);
    post_flush();
    streams_.erase(s.id);
  }
}

void Core::release_send(StreamState& s) {
  Guard g(mutex_, wake_);
  if (s.tx_released) return;
  s.tx_released = true;
  // Releasing the send side ends the stream with a FIN rather than a reset, so queued data still
  // goes out first.
  if (!s.fin_requested && !s.tx_error && !s.closed && !closed_) {
    s.fin_requested = true;
    schedule_tx_locked(s);
  }
}

std::shared_ptr<DatagramBatch> Core::queue_datagrams(std::vector<Bytes> datagrams, Result<void>& refused) {
  Guard g(mutex_, wake_);
  if (closed_) {
    refused = Result<void>{closed_->error};
    return nullptr;
  }
  auto batch = std::make_shared<DatagramBatch>();
  // One batch tracks every datagram of the call, so an empty list gives a batch that poll_batch
  // already reports as done.
  batch->remaining = datagrams.size();
  for (auto& d : datagrams) tx_datagrams_.push_back(OutgoingDatagram{std::move(d), batch});
  if (!datagrams.empty()) post_flush();
  return batch;
}

std::optional<Result<void>> Core::poll_batch(DatagramBatch& b) {
  std::lock_guard lock(mutex_);
  if (b.remaining == 0) return b.error ? Result<void>{*b.error} : Result<void>{};
  return std::nullopt;
}

void Core::subscribe_batch(DatagramBatch& b, const std::shared_ptr<runtime::Waiter>& w) {
  std::lock_guard lock(mutex_);
  runtime::add_waiter(b.waiters, w);
}

void Core::close(std::uint64_t code, std::string_view reason) {
  Guard g(mutex_, wake_);
  if (closed_) return;
  close_reason_text_ = std::string(reason);
  ngtcp2_connection_close_error cc;
  // cc only points at the reason bytes, and pending_close_ copies cc. The text therefore stays in
  // a member until shut_down_on_strand writes the packet.
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(close_reason_text_.data()), close_reason_text_.size());
  // Seen as closed at once; the packet goes out on the strand.
  close_locked(cc, Error{"closed"});
}

// Used by Owner's destructor: application code 0, no reason.
void Core::abandon() { close(0, ""); }

std::optional<Error> Core::close_reason() {
  std::lock_guard lock(mutex_);
  if (!closed_) return std::nullopt;
  return closed_->error;
}

std::optional<PeerClose> Core::peer_close() {
  std::lock_guard lock(mutex_);
  if (!closed_) return std::nullopt;
  return closed_->peer;
}

udp::endpoint Core::remote_address() {
  std::lock_guard lock(mutex_);
  return remote_;
}

}  // namespace ladderline::quic::detail
