/*
 * Runs a loopback WebSocket server on one io_context thread. An accept coroutine takes each TCP
 * connection, adds TLS when a certificate was given, and reads the HTTP upgrade request. It then
 * misbehaves as the current HandshakeMode says, or accepts and reads frames until the socket ends.
 * Each connection is a Conn whose recorded state sits behind a mutex and condition variable, so
 * test threads can read it or wait on it. Sends from any thread are posted to the io thread,
 * queued, and written one item at a time by write_next. The destructor stops the thread before the
 * streams are freed.
 */
#include "ws_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ladderline::peers {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Server frames are unmasked: FIN + binary opcode, then the payload length.
void append_binary_frame(std::string& out, const std::string& payload) {
  // 0x82 is the FIN bit plus opcode 2 (binary). The mask bit in the next byte is left clear,
  // because server-to-client frames are unmasked.
  out.push_back(static_cast<char>(0x82));
  const std::uint64_t n = payload.size();
  // Lengths under 126 fit in the second byte. Up to 65535 the marker is 126, followed by a 16-bit
  // big-endian length. Anything larger uses 127 and a 64-bit length. For example, a 300-byte
  // payload gives 126, 0x01, 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out += payload;
}

// Shared between the io thread, which records, and test threads, which read and wait. Every
// accessor takes m_, and every update notifies cv_ so that pending waits re-check their condition.
class ConnBase : public WsRelayConnection {
 public:
  std::string target() const override {
    std::lock_guard lock(m_);
    return target_;
  }
  std::vector<std::string> texts() const override {
    std::lock_guard lock(m_);
    return texts_;
  }
  // Returns false if `limit` passes before `count` texts have been recorded. The predicate is
  // evaluated under m_.
  bool wait_texts(std::size_t count, milliseconds limit) const override {
    return wait(limit, [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> pongs() const override {
    std::lock_guard lock(m_);
    return pongs_;
  }
  bool wait_pongs(std::size_t count, milliseconds limit) const override {
    return wait(limit, [&] { return pongs_.size() >= count; });
  }
  bool wait_close_frame(milliseconds limit) const override {
    return wait(limit, [&] { return close_code_.has_value(); });
  }
  std::optional<std::uint16_t> close_code() const override {
    std::lock_guard lock(m_);
    return close_code_;
  }
  bool wait_ended(milliseconds limit) const override {
    return wait(limit, [&] { return ended_at_.has_value(); });
  }
  bool ended() const override {
    std::lock_guard lock(m_);
    return ended_at_.has_value();
  }
  // Read without the lock because it is set only when the Conn is built. That happens after the
  // upgrade request has been read, not at TCP accept.
  Clock::time_point accepted_at() const override { return accepted_at_; }
  std::optional<Clock::time_point> ended_at() const override {
    std::lock_guard lock(m_);
    return ended_at_;
  }

  // Called on the relay's thread for every text frame.
  WsRelayServer::TextHandler on_text;

  void set_target(std::string t) {
    std::lock_guard lock(m_);
    target_ = std::move(t);
  }
  void record_text(std::string t) { update([&] { texts_.push_back(std::move(t)); }); }
  void record_pong(std::string p) { update([&] { pongs_.push_back(std::move(p)); }); }
  void record_close(std::uint16_t code) { update([&] { close_code_ = code; }); }
  // Keeps the first end time only. close_socket can run several times: at the end of the read
  // loop, on a drop, and from the destructor's closers.
  void mark_ended() {
    update([&] {
      if (!ended_at_) ended_at_ = Clock::now();
    });
  }

 private:
  // wait_for with a predicate absorbs spurious wakeups and returns the predicate's final value, so
  // a timeout that races a last update still reports true.
  template <class Pred>
  bool wait(milliseconds limit, Pred pred) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, pred);
  }
  // Notifies after releasing m_, so waiters that wake do not immediately block on the mutex.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(m_);
      f();
    }
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string target_;
  std::vector<std::string> texts_;
  std::vector<std::string> pongs_;
  std::optional<std::uint16_t> close_code_;
  Clock::time_point accepted_at_ = Clock::now();
  std::optional<Clock::time_point> ended_at_;
};

// One type per queued action. OutDrop::reset chooses RST over FIN, and OutBlast::count is the
// total number of frames, not the number of cycles.
struct OutText {
  std::string text;
};
struct OutBinary {
  std::string bytes;
};
struct OutPing {
  std::string payload;
};
struct OutClose {};
struct OutDrop {
  bool reset = false;
};
struct OutBlast {
  std::vector<std::string> payloads;
  std::uint64_t count = 0;
};
struct OutRaw {
  std::string bytes;
};
using Outgoing = std::variant<OutText, OutBinary, OutPing, OutClose, OutDrop, OutBlast, OutRaw>;

// Everything below runs on the relay's one thread, apart from the queueing entry points.
template <class Next>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Next>> {
 public:
  // The stream is held by unique_ptr so that destroy_stream can free it while the Conn itself
  // stays alive in the server's vectors.
  Conn(asio::io_context& io, Next next) : io_(io), ws_(std::make_unique<websocket::stream<Next>>(std::move(next))) {}

  websocket::stream<Next>& ws() { return *ws_; }

  void send_text(std::string text) override { enqueue(OutText{std::move(text)}); }
  void send_binary(std::string bytes) override { enqueue(OutBinary{std::move(bytes)}); }
  void send_raw(std::string bytes) override { enqueue(OutRaw{std::move(bytes)}); }
  void send_ping(std::string payload) override { enqueue(OutPing{std::move(payload)}); }
  void send_close() override { enqueue(OutClose{}); }
  void drop() override { enqueue(OutDrop{false}); }
  void reset() override { enqueue(OutDrop{true}); }
  void blast_binary(std::vector<std::string> payloads, std::uint64_t count) override {
    enqueue(OutBlast{std::move(payloads), count});
  }

  // Closing the lowest layer closes the TCP socket even under TLS, which cancels the pending reads
  // and writes. Once the stream has been destroyed this does nothing.
  void close_socket() {
    if (!ws_) return;
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
    mark_ended();
  }
  // Only once the relay's thread has stopped.
  void destroy_stream() { ws_.reset(); }

  // `self` keeps the Conn alive across every suspension. The control callback records pong
  // payloads and the code of a close frame, taken from the stream's reason(). Any read error,
  // including a completed close handshake, ends the loop and marks the connection ended.
  asio::awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) record_pong(std::string(payload));
      if (kind == websocket::frame_type::close) record_close(ws_->reason().code);
    });
    for (;;) {
      beast::flat_buffer buffer;
      error_code ec;
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Binary frames are read and discarded. A text frame is recorded before on_text runs, so the
      // handler already sees it in texts().
      if (ws_->got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        record_text(text);
        if (on_text) on_text(*this, text);
      }
    }
    close_socket();
  }

 private:
  // Posting moves every use of queue_ and writing_ onto the io thread, so they need no lock.
  // writing_ keeps only one write in flight, since a WebSocket stream allows one write at a time.
  void enqueue(Outgoing item) {
    asio::post(io_, [self = this->shared_from_this(), item = std::move(item)]() mutable {
      self->queue_.push_back(std::move(item));
      if (!self->writing_) self->write_next();
    });
  }

  // Each completion calls write_next again, so items go out strictly in queue order. A write error
  // does not stop the chain: the next item is still attempted. An empty queue or a destroyed
  // stream clears writing_, so the next enqueue restarts the chain.
  void write_next() {
    if (queue_.empty() || !ws_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    auto self = this->shared_from_this();
    auto next = [self](error_code, std::size_t = 0) { self->write_next(); };
    if (auto* t = std::get_if<OutText>(&item)) {
      // The payload moves into a shared_ptr captured by the handler, so the buffer outlives the
      // asynchronous write.
      auto text = std::make_shared<std::string>(std::move(t->text));
      // text(true) and binary(true) pick the opcode for the message about to be written.
      ws_->text(true);
      ws_->async_write(asio::buffer(*text), [next, text](error_code ec, std::size_t) { next(ec); });
    } else if (auto* b = std::get_if<OutBinary>(&item)) {
      auto bytes = std::make_shared<std::string>(std::move(b->bytes));
      ws_->binary(true);
      ws_->async_write(asio::buffer(*bytes), [next, bytes](error_code ec, std::size_t) { next(ec); });
    } else if (auto* p = std::get_if<OutPing>(&item)) {
      ws_->async_ping(websocket::ping_data(p->payload), [next](error_code ec) { next(ec); });
    } else if (std::holds_alternative<OutClose>(item)) {
      ws_->async_close(websocket::close_code::normal, [next](error_code ec) { next(ec); });
    } else if (auto* d = std::get_if<OutDrop>(&item)) {
      // Linger on with a zero timeout makes the close send RST instead of FIN. No completion
      // follows a drop, so writing_ is cleared here.
      if (d->reset) {
        error_code ignored;
        beast::get_lowest_layer(*ws_).set_option(asio::socket_base::linger(true, 0), ignored);
      }
      close_socket();
      writing_ = false;
    } else if (auto* r = std::get_if<OutRaw>(&item)) {
      auto bytes = std::make_shared<std::string>(std::move(r->bytes));
      // Written to next_layer, below the WebSocket framing. Under TLS that layer is the TLS
      // stream, so the bytes are still encrypted.
      asio::async_write(ws_->next_layer(), asio::buffer(*bytes), [next, bytes](error_code ec, std::size_t) { next(ec); });
    } else {
      start_blast(std::get<OutBlast>(std::move(item)));
    }
  }

  // A pre-framed chunk that is written repeatedly. `remaining` counts the frames still to send.
  struct Blast {
    std::string chunk;                 // whole cycles of the payloads, framed
    std::vector<std::size_t> ends;     // end offset of each frame in the chunk
    std::uint64_t remaining = 0;
  };

  void start_blast(OutBlast order) {
    auto blast = std::make_shared<Blast>();
    blast->remaining = order.count;
    // With no payloads or a zero count, the blast is skipped and the queue moves on.
    if (order.payloads.empty() || order.count == 0) return write_next();
    // Appends whole cycles of payloads until the chunk reaches 256 KiB or holds at least `count`
    // frames. Because cycles are whole, it may hold more frames than needed. For example, with 3
    // payloads and count 4, two cycles give 6 ends.
    while (blast->chunk.size() < (256u << 10) && blast->ends.size() < order.count) {
      for (const auto& payload : order.payloads) {
        append_binary_frame(blast->chunk, payload);
        blast->ends.push_back(blast->chunk.size());
      }
    }
    continue_blast(blast);
  }

  // Each round writes min(remaining, frames in chunk) frames from the start of the chunk, cut at a
  // frame boundary. For example, 2500 frames from a 1000-frame chunk are written as 1000, 1000 and
  // then 500. A write error zeroes `remaining`, which ends the blast and resumes the queue.
  void continue_blast(std::shared_ptr<Blast> blast) {
    if (blast->remaining == 0 || !ws_) return write_next();
    const auto frames = std::min<std::uint64_t>(blast->remaining, blast->ends.size());
    blast->remaining -= frames;
    const auto bytes = blast->ends[frames - 1];
    auto self = this->shared_from_this();
    asio::async_write(ws_->next_layer(), asio::buffer(blast->chunk.data(), bytes),
                      [self, blast](error_code ec, std::size_t) {
                        if (ec) blast->remaining = 0;
                        self->continue_blast(blast);
                      });
  }

  asio::io_context& io_;
  std::unique_ptr<websocket::stream<Next>> ws_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
};

}  // namespace

struct WsRelayServer::Impl {
  asio::io_context io;  // first: destroyed last, after every stream
  // Connections, closers and destroyers grow together in add. Closers and destroyers erase the
  // Next type, so plain and TLS connections fit the same vectors. `stalled` holds Stall sockets
  // open.
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;

  // Guards every field below it. cv is signalled when `accepted` or `connections` grows.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  HandshakeMode mode = HandshakeMode::Accept;
  TextHandler on_text;
  std::size_t accepted = 0;
  std::vector<std::shared_ptr<ConnBase>> connections;
  std::vector<std::function<void()>> closers;
  std::vector<std::function<void()>> destroyers;
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  // Copies on_text at creation, so a handler set later reaches only connections added after that.
  template <class Next>
  std::shared_ptr<Conn<Next>> add(Next next, std::string target) {
    auto conn = std::make_shared<Conn<Next>>(io, std::move(next));
    conn->set_target(std::move(target));
    {
      std::lock_guard lock(mutex);
      conn->on_text = on_text;
      connections.push_back(conn);
      closers.push_back([conn] { conn->close_socket(); });
      destroyers.push_back([conn] { conn->destroy_stream(); });
    }
    cv.notify_all();
    return conn;
  }

  // Reads the upgrade request itself, so the target is known before any mode branch, and then
  // hands the request to async_accept. The Conn is created first, so refused and dripped
  // connections still appear in connections.
  template <class Next>
  asio::awaitable<void> serve(Next next, HandshakeMode how) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(next, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto conn = add(std::move(next), std::string(request.target()));
    auto& ws = conn->ws();

    if (how == HandshakeMode::Refuse) {
      // 11 is beast's encoding of HTTP/1.1.
      http::response<http::string_body> response{http::status::forbidden, 11};
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(ws.next_layer(), response, asio::redirect_error(asio::use_awaitable, ec));
      conn->close_socket();
      co_return;
    }
    // Headers never end with an empty line, so the client's handshake never completes. Only a
    // write error ends the loop; a timer error is ignored.
    if (how == HandshakeMode::Drip) {
      // A status line, then one header that never ends, a byte every 100 ms.
      const std::string head = "HTTP/1.1 101 Switching Protocols\r\nX-Drip: ";
      asio::steady_timer tick(io);
      for (std::size_t sent = 0;; ++sent) {
        const char byte = sent < head.size() ? head[sent] : 'x';
        co_await asio::async_write(ws.next_layer(), asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        tick.expires_after(std::chrono::milliseconds(100));
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      conn->close_socket();
      co_return;
    }
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      conn->close_socket();
      co_return;
    }
    // Waits until the socket is readable (data or EOF). The zero linger then makes the close a
    // reset.
    if (how == HandshakeMode::AcceptThenResetOnData) {
      auto& socket = beast::get_lowest_layer(ws);
      co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      conn->close_socket();
      co_return;
    }
    co_await conn->read_loop();
  }

  // The mode is read once per connection, so set_handshake affects only sessions that start
  // afterwards.
  asio::awaitable<void> session(tcp::socket socket) {
    HandshakeMode how;
    {
      std::lock_guard lock(mutex);
      how = mode;
    }
    // The socket is parked in `stalled` without any read, so even a TLS handshake gets no answer
    // until the destructor closes it.
    if (how == HandshakeMode::Stall) {
      std::lock_guard lock(mutex);
      stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      co_return;
    }
    // A failed TLS handshake ends the session before add, so the connection counts as accepted but
    // never appears in connections.
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      error_code ec;
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await serve(std::move(stream), how);
    } else {
      co_await serve(std::move(socket), how);
    }
  }

  // Ends when the destructor closes the acceptor and the pending accept fails. no_delay sends
  // small frames at once. Sessions are detached, so each one runs on its own.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      cv.notify_all();
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// TLS is enabled only when cert_chain_file is non-empty, and a file that fails to load throws
// here. Port 0 lets the system pick the port.
WsRelayServer::WsRelayServer(WsRelayOptions options) : impl_(std::make_shared<Impl>()) {
  if (!options.cert_chain_file.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.cert_chain_file);
    impl_->tls->use_private_key_file(options.private_key_file, ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // These options are set on the listening socket before listen, so the connections it accepts are
  // created with them. The setsockopt result is ignored.
  if (options.narrow_window) {
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    const int segment = 536;
    ::setsockopt(impl_->acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The accept loop is spawned before run() starts, so run() has work and does not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsRelayServer::~WsRelayServer() {
  // Posted because the acceptor and sockets are used only on the io thread. The closers are copied
  // under the lock and called outside it.
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(impl->mutex);
      closers = impl->closers;
      for (auto& s : impl->stalled) s->close(ignored);
    }
    for (auto& close : closers) close();
    impl->io.stop();
  });
  impl_->thread.join();
  // What closing the sockets cut short finishes here, on this thread, so that no session is left
  // parked inside a stream (a read waiting for its write to end) when the streams go. The test's
  // handlers may be gone by now: none is called.
  for (auto& c : impl_->connections) c->on_text = nullptr;
  // restart is required after stop. poll runs only the handlers already made ready by the closes,
  // without blocking.
  impl_->io.restart();
  impl_->io.poll();
  // Streams are freed while io still exists, since io is destroyed last.
  for (auto& destroy : impl_->destroyers) destroy();
}

std::uint16_t WsRelayServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsRelayServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

// Takes effect for sessions that start after the call.
void WsRelayServer::set_handshake(HandshakeMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

// Reaches only connections added after the call, because add copies the handler.
void WsRelayServer::on_text(TextHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_text = std::move(handler);
}

std::size_t WsRelayServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool WsRelayServer::wait_accepted(std::size_t count, milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted >= count; });
}

std::size_t WsRelayServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

// Returns nullptr on timeout. Indices follow the order in which upgrade requests were read, which
// can differ from accept order.
std::shared_ptr<WsRelayConnection> WsRelayServer::wait_connection(std::size_t index, milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->connections.size() > index; })) return nullptr;
  return impl_->connections[index];
}

}  // namespace ladderline::peers
