#include "ws_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ladderline::ws_stream::detail {

// Where the bytes read so far leave the relay's frame stream: inside a frame (its header or its
// payload) or between frames, and when the last byte came. The opening handshake's answer comes
// first; the frames start after its blank line.
class FrameTracker {
 public:
  // Notified when a read leaves a frame begun where there was none: a waiting reader must
  // start watching the frame's stall.
  void on_frame_begun(runtime::Notify* notify) { begun_ = notify; }

  template <class Buffers>
  void feed(const Buffers& buffers, std::size_t n) {
    if (n == 0) return;
    const bool was_inside = inside();
    last_byte_ = std::chrono::steady_clock::now();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer b(*it);
      const std::size_t take = std::min(n, b.size());
      feed(static_cast<const std::uint8_t*>(b.data()), take);
      n -= take;
    }
    if (!was_inside && inside() && begun_ != nullptr) begun_->notify();
  }

  std::optional<std::chrono::steady_clock::time_point> inside_frame_since() const {
    if (!inside()) return std::nullopt;
    return last_byte_;
  }

 private:
  bool inside() const { return answer_ended_ == 4 && (head_have_ > 0 || payload_left_ > 0); }

  void feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && answer_ended_ < 4) {
      const char want = (answer_ended_ % 2 == 0) ? '\r' : '\n';
      answer_ended_ = *p == want ? answer_ended_ + 1 : (*p == '\r' ? 1 : 0);
      ++p;
      --n;
    }
    while (n > 0) {
      if (payload_left_ > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, payload_left_));
        payload_left_ -= take;
        p += take;
        n -= take;
        continue;
      }
      head_[head_have_++] = *p++;
      --n;
      if (head_have_ < 2) continue;
      const unsigned len7 = head_[1] & 0x7f;
      const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      if (head_have_ < need) continue;
      std::uint64_t length = len7;
      if (len7 >= 126) {
        length = 0;
        for (std::size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) length = (length << 8) | head_[i];
      }
      payload_left_ = length;
      head_have_ = 0;
    }
  }

  int answer_ended_ = 0;  // of the CR LF CR LF that ends the handshake answer
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::chrono::steady_clock::time_point last_byte_{};
  runtime::Notify* begun_ = nullptr;
};

// A socket read that Beast starts while handling a frame is a continuation of that work: when it
// completes at once, the same worker goes on instead of waking another one. What it read is
// shown to the frame tracker first.
template <class Handler, class Buffers>
struct ContinuedRead {
  Handler handler;
  FrameTracker* tracker;
  Buffers buffers;
  void operator()(boost::system::error_code ec, std::size_t n) {
    tracker->feed(buffers, n);
    std::move(handler)(ec, n);
  }
  friend bool asio_handler_is_continuation(ContinuedRead*) { return true; }
};

}  // namespace ladderline::ws_stream::detail

// The wrapped handler keeps its executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename Buffers, typename DefaultCandidate>
struct boost::asio::associator<Associator, ladderline::ws_stream::detail::ContinuedRead<Handler, Buffers>,
                               DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const ladderline::ws_stream::detail::ContinuedRead<Handler, Buffers>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const ladderline::ws_stream::detail::ContinuedRead<Handler, Buffers>& h,
                  const DefaultCandidate& c) noexcept -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace ladderline::ws_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::Clock;

// What the feed task calls on its connection; the connection of each kind implements it.
struct Stream::Impl {
  virtual ~Impl() = default;
  virtual void read_next() = 0;
  virtual std::optional<Frame> take_frame() = 0;
  virtual void subscribe(const std::shared_ptr<runtime::Waiter>& w) = 0;
  virtual std::optional<Clock::time_point> frame_stalled_since() const = 0;
  virtual Awaitable<std::optional<std::string>> send_text(const std::string& text) = 0;
  virtual Awaitable<void> close_and_release() = 0;
  virtual void release() = 0;
};

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::variant<Endpoint, std::string> parse_url(std::string_view url) {
  Endpoint ep;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string("invalid URL: missing scheme");
  auto scheme = lower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return "unsupported URL scheme: " + scheme;
  }
  auto rest = url.substr(scheme_end + 3);
  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  auto authority_end = rest.find_first_of("/?");
  auto authority = rest.substr(0, authority_end);
  auto target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string("invalid URL: unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("invalid URL: bad port");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::string("invalid URL: empty host");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return std::string("invalid URL: bad port");
    }
  }
  ep.host = std::string(host);
  error_code ec;
  asio::ip::make_address(ep.host, ec);
  ep.host_is_ip = !ec;
  auto host_in_header = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  ep.host_header = port.empty() ? host_in_header : host_in_header + ":" + ep.port;
  if (target.empty()) {
    ep.target = "/";
  } else if (target.front() == '?') {
    ep.target = "/" + std::string(target);
  } else {
    ep.target = std::string(target);
  }
  return ep;
}

namespace {

// OpenSSL frees its tables in an exit handler, while a connect still under way at exit may be
// loading the trust store on a blocking thread. Initialised before the runtime exists, OpenSSL's
// handler runs after the runtime's destructor, which joins those threads.
[[maybe_unused]] const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

// The system store plus SSL_CERT_FILE: OpenSSL's default paths take that file in place of the
// system bundle, so the bundle is loaded on top.
std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0') {
    error_code ignored;
    ctx->load_verify_file(X509_get_default_cert_file(), ignored);
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Beast's read operation writes pongs and close replies on its own. A close frame that we write
// past Beast (so that we need not wait for the relay's answer) must not overlap one of those, so
// every Beast write passes through here and is counted.
template <class Next>
class WriteGate {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... A>
  explicit WriteGate(A&&... args) : next_(std::forward<A>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(b, detail::ContinuedRead<decltype(handler), Buffers>{std::move(handler), &tracker_, b});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          if (sealed_) {
            asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(error_code(asio::error::operation_aborted), std::size_t{0});
            });
            return;
          }
          ++in_flight_;
          next_.async_write_some(
              b, asio::bind_executor(ex, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                if (--in_flight_ == 0) idle_.notify();
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

  bool writing() const { return in_flight_ > 0; }
  const detail::FrameTracker& frames() const { return tracker_; }
  detail::FrameTracker& frames() { return tracker_; }
  runtime::Notify& idle() { return idle_; }
  // From now on Beast's writes fail at once.
  void seal() { sealed_ = true; }
  bool tearing_down() const { return tearing_down_; }
  void mark_teardown() { tearing_down_ = true; }

 private:
  Next next_;
  detail::FrameTracker tracker_;
  int in_flight_ = 0;
  bool sealed_ = false;
  bool tearing_down_ = false;
  runtime::Notify idle_;
};

template <class Next>
void teardown(beast::role_type role, WriteGate<Next>& gate, error_code& ec) {
  using beast::websocket::teardown;
  gate.mark_teardown();
  teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteGate<Next>& gate, Handler&& handler) {
  using beast::websocket::async_teardown;
  gate.mark_teardown();
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

using PlainNext = tcp::socket;
using TlsNext = ssl::stream<tcp::socket>;

// Beast hands every frame it already holds to the scheduler before our read handler sees it: one
// trip through the scheduler (and often a wake-up of another worker) per frame. Reads started
// by start_read may instead complete inside the call that starts them, for a bounded run of
// frames, after which the next completion goes through the scheduler again so that other tasks
// get their turn.
struct ReadBatch {
  using Strand = asio::strand<asio::any_io_executor>;
  static constexpr int frames_per_run = 64;
  explicit ReadBatch(Strand s) : strand(std::move(s)) {}
  Strand strand;  // the feed task's
  int budget = frames_per_run;
  // The batch whose read this thread is starting. Kept per thread: a completion that another
  // worker takes from the reactor meanwhile must go to the strand, not run beside the starter.
  static inline thread_local const ReadBatch* starting = nullptr;
  bool started_here() const { return starting == this; }
};

// The read handler's executor: Beast's completions run inline while a read is being started and
// the run's budget lasts; everything else goes to the strand as Beast asked. Beast copies its
// handler's executor many times per frame, so this one is a pointer and two small fields, and it
// builds the strand with the asked-for properties only when something actually goes to it.
class ReadExecutor {
 public:
  explicit ReadExecutor(ReadBatch* batch) : batch_(batch) {}

  template <class F>
  void execute(F&& f) const {
    if (batch_->started_here()) {
      if (batch_->budget > 0) {
        --batch_->budget;
        std::forward<F>(f)();
        return;
      }
      batch_->budget = ReadBatch::frames_per_run;
    }
    switch (blocking_) {
      case Blocking::never:
        return with_relationship(asio::require(batch_->strand, asio::execution::blocking.never), std::forward<F>(f));
      case Blocking::possibly:
        return with_relationship(asio::prefer(batch_->strand, asio::execution::blocking.possibly), std::forward<F>(f));
      case Blocking::as_is:
        return with_relationship(batch_->strand, std::forward<F>(f));
    }
  }

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const ReadBatch::Strand&>(), p)) {
    return asio::query(batch_->strand, p);
  }
  ReadExecutor require(asio::execution::blocking_t::never_t) const { return with(Blocking::never, relationship_); }
  ReadExecutor prefer(asio::execution::blocking_t::possibly_t) const { return with(Blocking::possibly, relationship_); }
  ReadExecutor prefer(asio::execution::relationship_t::fork_t) const { return with(blocking_, Relationship::fork); }
  ReadExecutor prefer(asio::execution::relationship_t::continuation_t) const {
    return with(blocking_, Relationship::continuation);
  }
  // The runtime holds work for its whole life and allocations are Asio's own: nothing to carry.
  ReadExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const { return *this; }
  ReadExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const { return *this; }
  template <class A>
  ReadExecutor prefer(const asio::execution::allocator_t<A>&) const { return *this; }

  friend bool operator==(const ReadExecutor& a, const ReadExecutor& b) noexcept {
    return a.batch_ == b.batch_ && a.blocking_ == b.blocking_ && a.relationship_ == b.relationship_;
  }
  friend bool operator!=(const ReadExecutor& a, const ReadExecutor& b) noexcept { return !(a == b); }

 private:
  enum class Blocking : unsigned char { as_is, never, possibly };
  enum class Relationship : unsigned char { as_is, fork, continuation };

  ReadExecutor with(Blocking b, Relationship r) const {
    ReadExecutor e(batch_);
    e.blocking_ = b;
    e.relationship_ = r;
    return e;
  }
  template <class Ex, class F>
  void with_relationship(const Ex& ex, F&& f) const {
    switch (relationship_) {
      case Relationship::fork:
        return asio::prefer(ex, asio::execution::relationship.fork).execute(std::forward<F>(f));
      case Relationship::continuation:
        return asio::prefer(ex, asio::execution::relationship.continuation).execute(std::forward<F>(f));
      case Relationship::as_is:
        return ex.execute(std::forward<F>(f));
    }
  }

  ReadBatch* batch_;  // lives in the connection, which the read handler keeps alive
  Blocking blocking_ = Blocking::as_is;
  Relationship relationship_ = Relationship::as_is;
};

// One WebSocket connection. Every member is touched on the feed task's strand only; the read
// handler holds a reference so that nothing is freed under a pending operation. The stream itself
// sits on the worker pool's executor (copied freely, without reference counts) and every handler
// given to it is bound to the strand.
template <class Next>
class Connection final : public Stream::Impl, public std::enable_shared_from_this<Connection<Next>> {
 public:
  explicit Connection(ReadBatch::Strand s) requires std::is_same_v<Next, PlainNext>
      : batch_(std::move(s)), ws_(batch_.strand.get_inner_executor()) {
    watch_frames_and_close();
  }
  Connection(ReadBatch::Strand s, std::shared_ptr<ssl::context> ctx) requires std::is_same_v<Next, TlsNext>
      : batch_(std::move(s)), tls_(std::move(ctx)), ws_(batch_.strand.get_inner_executor(), *tls_) {
    watch_frames_and_close();
  }

  auto& socket() { return beast::get_lowest_layer(ws_); }
  WriteGate<Next>& gate() { return ws_.next_layer(); }
  websocket::stream<WriteGate<Next>, false>& ws() { return ws_; }

  void read_next() override {
    if (read_pending_ || read_ready_) return;
    buffer_.consume(buffer_.size());
    read_pending_ = true;
    read_started_ = Clock::now();
    // The handler may run before async_read returns (see ReadExecutor): it only records the outcome.
    auto handler = [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->read_pending_ = false;
      self->read_ready_ = true;
      self->read_ec_ = ec;
      self->read_done_.notify();
    };
    ReadBatch::starting = &batch_;
    ws_.async_read(buffer_, asio::bind_executor(ReadExecutor(&batch_), std::move(handler)));
    ReadBatch::starting = nullptr;
  }

  std::optional<Frame> take_frame() override {
    if (!read_ready_) return std::nullopt;
    read_ready_ = false;
    Frame frame;
    if (read_ec_) {
      // A relay that drops TCP without TLS's close_notify has ended the stream as surely as a
      // plain FIN: the WebSocket layer above carries no data that could be cut.
      const bool ended = read_ec_ == websocket::error::closed || read_ec_ == asio::error::eof ||
                         read_ec_ == ssl::error::stream_truncated;
      frame.kind = ended ? Frame::Kind::Ended : Frame::Kind::Failed;
      if (!ended) frame.error = read_ec_.message();
      return frame;
    }
    auto data = buffer_.cdata();
    frame.kind = ws_.got_binary() ? Frame::Kind::Binary : Frame::Kind::Text;
    frame.bytes = std::string_view(static_cast<const char*>(data.data()), data.size());
    return frame;
  }

  void subscribe(const std::shared_ptr<runtime::Waiter>& w) override { read_done_.subscribe(w); }

  // Only while a read is under way: bytes the feed has not asked for yet do not stall.
  std::optional<Clock::time_point> frame_stalled_since() const override {
    if (!read_pending_) return std::nullopt;
    const auto since = ws_.next_layer().frames().inside_frame_since();
    if (!since) return std::nullopt;
    return std::max(*since, read_started_);
  }

  Awaitable<std::optional<std::string>> send_text(const std::string& text) override {
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  Awaitable<void> close_and_release() override {
    auto self = this->shared_from_this();
    auto& gate = this->gate();
    if (!close_received_ && !gate.tearing_down()) {
      runtime::Select sel;
      gate.seal();
      while (gate.writing()) {
        sel.arm(gate.idle());
        if (!gate.writing()) break;
        co_await sel.wait();
      }
      static thread_local std::mt19937 mask_source{std::random_device{}()};
      auto mask = mask_source();
      std::array<unsigned char, 6> frame{0x88, 0x80, static_cast<unsigned char>(mask >> 24),
                                         static_cast<unsigned char>(mask >> 16),
                                         static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
      error_code ignored;
      co_await asio::async_write(gate.next_layer(), asio::buffer(frame),
                                 asio::redirect_error(asio::use_awaitable, ignored));
    }
    release();
  }

  void release() override {
    error_code ignored;
    socket().close(ignored);
  }

 private:
  void watch_frames_and_close() {
    ws_.next_layer().frames().on_frame_begun(&read_done_);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
  }

  ReadBatch batch_;                    // holds the strand; declared before the stream built on it
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that points into it
  websocket::stream<WriteGate<Next>, false> ws_;
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  Clock::time_point read_started_{};
  bool read_ready_ = false;
  error_code read_ec_;
  bool close_received_ = false;
  runtime::Notify read_done_;
};

template <class E>
std::string text_of(const E& e) {
  if constexpr (std::is_base_of_v<boost::system::system_error, E>) {
    return e.code().message();
  } else {
    return e.what();
  }
}

// Each failure carries the step it happened in, as "<step>: <the library's text>".
std::string failed(std::string_view step, const std::string& text) { return std::string(step) + ": " + text; }

Connected refused(std::string text) {
  Connected c;
  c.error = std::move(text);
  return c;
}

// A step cut short ends the attempt: by the shutdown signal, or by the deadline in that step.
template <class T>
std::optional<Connected> cut_short(const runtime::Bounded<T>& outcome, std::string_view step) {
  if (std::holds_alternative<runtime::StopSeen>(outcome)) {
    Connected stopped;
    stopped.shutdown = true;
    return stopped;
  }
  if (std::holds_alternative<runtime::TimedOut>(outcome)) return refused(std::string(step) + " timed out");
  return std::nullopt;
}

using StepError = std::optional<std::string>;

struct Lookup {
  tcp::resolver::results_type endpoints;
  StepError error;
};

Awaitable<Lookup> resolve_step(Endpoint ep) {
  // The closure only points at `ep`, so it stays sound inside the co_await (runtime.hpp, rule 1).
  const Endpoint* target = &ep;
  Lookup found = co_await runtime::spawn_blocking([target] {
    tcp::resolver resolver(runtime::blocking_pool().get_executor());
    Lookup r;
    try {
      r.endpoints = resolver.resolve(target->host, target->port);
    } catch (const boost::system::system_error& e) {
      r.error = text_of(e);
    }
    return r;
  });
  co_return found;
}

struct TrustStore {
  std::shared_ptr<ssl::context> tls;
  StepError error;
};

Awaitable<TrustStore> trust_store_step() {
  TrustStore loaded = co_await runtime::spawn_blocking([] {
    TrustStore r;
    try {
      r.tls = make_tls_context();
    } catch (const boost::system::system_error& e) {
      r.error = text_of(e);
    } catch (const std::exception& e) {
      r.error = text_of(e);
    }
    return r;
  });
  co_return loaded;
}

template <class Next>
Awaitable<StepError> tcp_step(std::shared_ptr<Connection<Next>> conn, tcp::resolver::results_type endpoints) {
  error_code ec;
  co_await asio::async_connect(conn->socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

Awaitable<StepError> tls_step(std::shared_ptr<Connection<TlsNext>> conn, Endpoint ep) {
  auto& tls = conn->gate().next_layer();
  SSL* handle = tls.native_handle();
  bool named = ep.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ep.host.c_str()) == 1
                             : SSL_set_tlsext_host_name(handle, ep.host.c_str()) == 1 &&
                                   SSL_set1_host(handle, ep.host.c_str()) == 1;
  if (!named) co_return std::string("cannot set the server name");
  error_code ec;
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

template <class Next>
Awaitable<StepError> websocket_step(std::shared_ptr<Connection<Next>> conn, Endpoint ep) {
  error_code ec;
  co_await conn->ws().async_handshake(ep.host_header, ep.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// One connect attempt, step by step on the feed task's strand. Each step is bounded by the
// shutdown signal and the attempt's deadline and, cut short, is aborted and awaited, so nothing
// of the attempt outlives the connect. The connection made is left in `made`.
template <class Next>
Awaitable<Connected> attempt(Endpoint ep, runtime::WatchReceiver<bool>* stop, Clock::time_point deadline,
                             std::shared_ptr<Connection<Next>>* made) {
  auto ex = co_await asio::this_coro::executor;
  auto resolving = runtime::bounded_on(ex, resolve_step(ep), stop, deadline);
  auto resolved = co_await std::move(resolving);
  if (auto cut = cut_short(resolved, "resolve")) co_return std::move(*cut);
  auto& found = std::get<Lookup>(resolved);
  if (found.error) co_return refused(failed("resolve", *found.error));

  std::shared_ptr<ssl::context> tls;
  if constexpr (std::is_same_v<Next, TlsNext>) {
    auto loading = runtime::bounded_on(ex, trust_store_step(), stop, deadline);
    auto loaded = co_await std::move(loading);
    if (auto cut = cut_short(loaded, "trust store")) co_return std::move(*cut);
    auto& store = std::get<TrustStore>(loaded);
    if (store.error) co_return refused(failed("trust store", *store.error));
    tls = std::move(store.tls);
  }

  // The feed task runs on a strand of its own (runtime::spawn); anything else is a fault of ours.
  const auto* strand = ex.template target<ReadBatch::Strand>();
  if (strand == nullptr) std::abort();
  std::shared_ptr<Connection<Next>> conn;
  if constexpr (std::is_same_v<Next, TlsNext>) {
    conn = std::make_shared<Connection<Next>>(*strand, tls);
  } else {
    conn = std::make_shared<Connection<Next>>(*strand);
  }
  *made = conn;

  auto connecting = runtime::bounded_on(ex, tcp_step<Next>(conn, found.endpoints), stop, deadline);
  auto connected = co_await std::move(connecting);
  if (auto cut = cut_short(connected, "connect")) co_return std::move(*cut);
  if (auto& error = std::get<StepError>(connected)) co_return refused(failed("connect", *error));

  if constexpr (std::is_same_v<Next, TlsNext>) {
    auto securing = runtime::bounded_on(ex, tls_step(conn, ep), stop, deadline);
    auto secured = co_await std::move(securing);
    if (auto cut = cut_short(secured, "TLS handshake")) co_return std::move(*cut);
    if (auto& error = std::get<StepError>(secured)) co_return refused(failed("TLS handshake", *error));
  }

  auto upgrading = runtime::bounded_on(ex, websocket_step<Next>(conn, ep), stop, deadline);
  auto upgraded = co_await std::move(upgrading);
  if (auto cut = cut_short(upgraded, "WebSocket handshake")) co_return std::move(*cut);
  if (auto& error = std::get<StepError>(upgraded)) co_return refused(failed("WebSocket handshake", *error));

  Connected open;
  open.stream.emplace(conn);
  co_return open;
}

template <class Next>
Awaitable<Connected> connect_as(const Endpoint& ep, runtime::WatchReceiver<bool>& shutdown_rx,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::shared_ptr<Connection<Next>> conn;
  Connected out;
  // A step's own exception ends the attempt like a failed step.
  try {
    auto attempting = attempt<Next>(ep, &shutdown_rx, deadline, &conn);
    out = co_await std::move(attempting);
  } catch (const std::exception& e) {
    out = refused(e.what());
  } catch (...) {
    out = refused("connect failed");
  }
  if (!out.stream && conn) conn->release();
  co_return out;
}

}  // namespace

void Stream::read_next() { impl_->read_next(); }
std::optional<Frame> Stream::take_frame() { return impl_->take_frame(); }
void Stream::subscribe(const std::shared_ptr<runtime::Waiter>& w) { impl_->subscribe(w); }
std::optional<Clock::time_point> Stream::frame_stalled_since() const { return impl_->frame_stalled_since(); }
Awaitable<std::optional<std::string>> Stream::send_text(const std::string& text) { return impl_->send_text(text); }
Awaitable<void> Stream::close_and_release() { return impl_->close_and_release(); }
void Stream::release() { impl_->release(); }

asio::any_io_executor feed_executor() {
  return asio::prefer(runtime::executor(), asio::execution::relationship.continuation);
}

Awaitable<Connected> connect(const Endpoint& ep, runtime::WatchReceiver<bool>& shutdown_rx,
                             std::chrono::milliseconds timeout) {
  if (ep.tls) return connect_as<TlsNext>(ep, shutdown_rx, timeout);
  return connect_as<PlainNext>(ep, shutdown_rx, timeout);
}

}  // namespace ladderline::ws_stream
