#pragma once
// The role-independent part of a QUIC connection: the ngtcp2 state, the stream and datagram
// buffers shared with the application, and the write loop. The client (quic.cpp) and the test
// peers' server add the socket reading and the set-up of their role.
//
// Locking: `mutex_` guards the ngtcp2 connection and every buffer; ngtcp2 callbacks run under
// it. Socket and timer work happens on `strand_` only. Waiters are woken after the lock is
// released.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/quic.hpp"

namespace ladderline::quic::detail {

using udp = asio::ip::udp;

// Receive windows: one stream payload of the relay (1,000,004 bytes) fits a stream window, and
// the connection window covers every uni stream the peer may have open at once, so reading
// streams one after the other can never starve the stream being read.
inline constexpr std::uint64_t stream_window = 1'250'000;
inline constexpr std::uint64_t max_incoming_uni_streams = 100;
inline constexpr std::uint64_t connection_window = 128ull * 1024 * 1024;
inline constexpr std::uint64_t max_datagram_frame = 65535;
// Received datagrams not yet taken by the application; the oldest go first beyond this.
inline constexpr std::size_t datagram_buffer_bytes = 1'250'000;
inline constexpr std::uint64_t idle_timeout_ns = 30ull * NGTCP2_SECONDS;

std::uint64_t now_ns();

struct StreamState {
  explicit StreamState(std::int64_t id) : id(id) {}
  const std::int64_t id;

  // Receiving side.
  Bytes rx;
  std::size_t rx_pos = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_released = false;
  bool credit_returned = false;  // remote uni streams: stream credit given back once
  std::uint64_t rx_last_ns = 0;  // when the last byte arrived (or the stream appeared)
  // Peer-opened streams: how many datagrams had arrived before the stream did.
  std::uint64_t datagrams_before = 0;

  // Sending side. Chunks stay put until acknowledged: ngtcp2 keeps pointers into them.
  std::deque<Bytes> tx_chunks;
  std::uint64_t tx_chunks_base = 0;  // stream offset of tx_chunks.front()
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_written = 0;
  std::uint64_t tx_queued = 0;
  bool fin_requested = false;
  bool fin_written = false;
  bool tx_released = false;
  std::optional<std::string> tx_error;  // the peer stopped the stream
  bool tx_blocked = false;
  bool in_tx_queue = false;

  bool closed = false;  // ngtcp2 has let go of the stream

  runtime::WaiterList read_waiters;
  runtime::WaiterList write_waiters;
};

class Core;

// The application's reference: the connection is closed when the last one goes.
struct Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();
  std::shared_ptr<Core> core;
};

enum class StreamKind { Uni, Bidi };
// Request: ask for the FIN (once) and report; Check: only report.
enum class FinishStep { Request, Check };

struct DatagramBatch {
  std::size_t remaining = 0;
  std::optional<Error> error;
  runtime::WaiterList waiters;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(asio::any_io_executor executor);
  virtual ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- application side (any thread) ----
  std::optional<Result<void>> poll_handshake();
  std::optional<Result<Bytes>> try_recv_datagram();
  // Returns the arrival number of the first datagram moved (of the next to come when none);
  // `uni_waiting`, when given, tells whether peer-opened uni streams wait to be accepted.
  std::uint64_t take_datagrams(std::deque<Bytes>& out, bool* uni_waiting);
  std::uint64_t last_received_ns(StreamState& s);
  std::optional<Result<std::shared_ptr<StreamState>>> try_accept(StreamKind kind);
  // nullopt: no stream credit yet.
  std::optional<Result<std::shared_ptr<StreamState>>> try_open(StreamKind kind);
  void subscribe(Source::Kind kind, const std::shared_ptr<runtime::Waiter>& w);
  void subscribe_open(const std::shared_ptr<runtime::Waiter>& w);

  std::optional<Result<std::size_t>> try_read(StreamState& s, std::span<std::uint8_t> out);
  void subscribe_read(StreamState& s, const std::shared_ptr<runtime::Waiter>& w);
  // Queues a copy of the data once; then reports progress. nullopt: not yet handed over.
  std::optional<Result<void>> poll_write(StreamState& s, std::uint64_t until_offset);
  std::uint64_t queue_write(StreamState& s, std::span<const std::uint8_t> data, Result<void>& refused);
  std::optional<Result<void>> poll_finish(StreamState& s, FinishStep step);
  void subscribe_write(StreamState& s, const std::shared_ptr<runtime::Waiter>& w);
  void release_recv(StreamState& s);
  void release_send(StreamState& s);

  // Returns the batch to await (nullptr when all failed at once; error then set in `refused`).
  std::shared_ptr<DatagramBatch> queue_datagrams(std::vector<Bytes> datagrams, Result<void>& refused);
  std::optional<Result<void>> poll_batch(DatagramBatch& b);
  void subscribe_batch(DatagramBatch& b, const std::shared_ptr<runtime::Waiter>& w);

  void close(std::uint64_t code, std::string_view reason);
  // Last application reference gone: close (code 0) unless already closed.
  void abandon();
  std::optional<Error> close_reason();
  std::optional<PeerClose> peer_close();
  udp::endpoint remote_address();

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 protected:
  // ---- for the role set-up and the packet reader ----
  // `conn_` and `session_` are created by the subclass, which then calls start().
  static ngtcp2_callbacks callbacks(bool server);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  void start();
  // On the strand. Feeds packets, then writes what is due and re-arms the timer.
  void receive_packet(std::span<const std::uint8_t> packet, const udp::endpoint& local, const udp::endpoint& remote);
  void after_receive();
  // Subclass: the socket to write on (client: its own; server: the shared one).
  virtual udp::socket& socket() = 0;
  // On the strand, once the connection has ended.
  virtual void shutdown_io() = 0;
  virtual void on_new_connection_id(const ngtcp2_cid&) {}
  virtual void on_retired_connection_id(const ngtcp2_cid&) {}
  // Client: checks the negotiated protocol; a failure text aborts the handshake.
  virtual std::optional<std::string> check_handshake() { return std::nullopt; }
  // Client: the handshake counts as done once the server has confirmed it. Before that a close
  // can carry neither our code nor our reason (it goes out in handshake packets).
  virtual bool awaits_confirmation() const { return false; }

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<void> credentials_;  // kept alive with the session
  ngtcp2_crypto_conn_ref conn_ref_{};
  udp::endpoint local_;
  udp::endpoint remote_;
  std::mutex mutex_;

 private:
  friend struct Callbacks;
  struct Closed {
    Error error;
    std::optional<PeerClose> peer;
  };

  void post_flush();
  void flush_locked();
  enum class Step { Continue, Sent, Stop };
  Step write_datagram_step(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint64_t ts);
  bool send_packet_locked(std::span<const std::uint8_t> packet, const ngtcp2_path& path);
  void arm_timer_locked();
  void on_timer(std::uint64_t generation);
  void handle_read_error_locked(int rv);
  void fail_locked(Error error, std::optional<PeerClose> peer);
  void close_locked(const ngtcp2_connection_close_error& ccerr, Error error);
  void close_on_library_error_locked(int rv);
  void shut_down_on_strand();
  void wake_all_locked();
  void schedule_tx_locked(StreamState& s);
  void return_uni_credit_locked(StreamState& s);
  void drop_unread_locked(StreamState& s);
  void free_acked_locked(StreamState& s);
  std::string tls_failure_text_locked();
  std::shared_ptr<StreamState> stream_locked(std::int64_t id);
  void wake(runtime::WaiterList& list) { wake_.insert(wake_.end(), list.begin(), list.end()), list.clear(); }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::uint64_t armed_expiry_ = UINT64_MAX;
  bool flush_posted_ = false;
  bool write_blocked_ = false;
  Bytes blocked_packet_;
  udp::endpoint blocked_to_;
  std::array<std::uint8_t, 1500> tx_buf_{};

  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  std::optional<Closed> closed_;
  bool io_shut_ = false;
  std::optional<ngtcp2_connection_close_error> pending_close_;
  std::string close_reason_text_;  // pending_close_ points into it
  std::optional<std::string> handshake_failure_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> tx_ready_;

  // What the application takes from the peer (datagrams, new streams) has its own lock, so
  // probing it never waits for packet processing. Taken after mutex_, never before.
  std::mutex queue_mutex_;
  std::deque<Bytes> datagrams_;
  std::size_t datagram_bytes_ = 0;
  std::uint64_t datagrams_arrived_ = 0;  // ever, dropped ones included
  std::deque<std::shared_ptr<StreamState>> incoming_uni_;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi_;
  std::optional<Error> queue_error_;  // the connection's error once it has ended

  struct OutgoingDatagram {
    Bytes data;
    std::shared_ptr<DatagramBatch> batch;
  };
  std::deque<OutgoingDatagram> tx_datagrams_;

  runtime::WaiterList datagram_waiters_;  // queue_mutex_
  runtime::WaiterList uni_waiters_;       // queue_mutex_
  runtime::WaiterList bidi_waiters_;      // queue_mutex_
  runtime::WaiterList handshake_waiters_;
  runtime::WaiterList open_waiters_;
  runtime::WaiterList wake_;
};

Connection make_connection(std::shared_ptr<Core> core);

}  // namespace ladderline::quic::detail
