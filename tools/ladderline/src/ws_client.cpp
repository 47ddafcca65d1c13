#include "ws_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <random>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"

namespace ladderline::ws_client::detail {

// A socket read that Beast starts while handling a frame is a continuation of that work: when it
// completes at once, the same worker goes on instead of waking another one.
template <class Handler>
struct ContinuedRead {
  Handler handler;
  template <class... A>
  void operator()(A&&... args) {
    std::move(handler)(std::forward<A>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuedRead*) { return true; }
};

}  // namespace ladderline::ws_client::detail

// The wrapped handler keeps its executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, ladderline::ws_client::detail::ContinuedRead<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const ladderline::ws_client::detail::ContinuedRead<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const ladderline::ws_client::detail::ContinuedRead<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace ladderline::ws_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::Clock;

constexpr std::string_view log_target = "ladderline::ws_client";
constexpr auto reconnect_delay = std::chrono::seconds(5);
constexpr auto frame_wait = std::chrono::seconds(60);

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Where a connect URL points.
struct Endpoint {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
  bool host_is_ip = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

// ---------------------------------------------------------------------------------------------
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
          next_.async_read_some(b, detail::ContinuedRead<decltype(handler)>{std::move(handler)});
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
  runtime::Notify& idle() { return idle_; }
  // From now on Beast's writes fail at once.
  void seal() { sealed_ = true; }
  bool tearing_down() const { return tearing_down_; }
  void mark_teardown() { tearing_down_ = true; }

 private:
  Next next_;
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
  Strand strand;          // the feed task's
  bool starting = false;  // inside start_read's call to Beast
  int budget = frames_per_run;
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
    if (batch_->starting) {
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
struct Connection {
  ReadBatch batch;                    // holds the strand; declared before the stream built on it
  std::shared_ptr<ssl::context> tls;  // outlives the stream that points into it
  websocket::stream<WriteGate<Next>, false> ws;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_ready = false;
  error_code read_ec;
  bool close_received = false;
  runtime::Notify read_done;

  explicit Connection(ReadBatch::Strand s) requires std::is_same_v<Next, PlainNext>
      : batch(std::move(s)), ws(batch.strand.get_inner_executor()) {}
  Connection(ReadBatch::Strand s, std::shared_ptr<ssl::context> ctx) requires std::is_same_v<Next, TlsNext>
      : batch(std::move(s)), tls(std::move(ctx)), ws(batch.strand.get_inner_executor(), *tls) {}

  auto& socket() { return beast::get_lowest_layer(ws); }
  WriteGate<Next>& gate() { return ws.next_layer(); }

  void release() {
    error_code ignored;
    socket().close(ignored);
  }
};

template <class Next>
void start_read(const std::shared_ptr<Connection<Next>>& conn) {
  conn->read_pending = true;
  // The handler may run before async_read returns (see ReadExecutor): it only records the outcome.
  auto handler = [conn](error_code ec, std::size_t) {
    conn->read_pending = false;
    conn->read_ready = true;
    conn->read_ec = ec;
    conn->read_done.notify();
  };
  conn->batch.starting = true;
  conn->ws.async_read(conn->buffer,
                      asio::bind_executor(ReadExecutor(&conn->batch), std::move(handler)));
  conn->batch.starting = false;
}

template <class Next>
Awaitable<error_code> send_text(Connection<Next>& conn, const std::string& text) {
  error_code ec;
  conn.ws.text(true);
  co_await conn.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// A close frame without a status code, flushed; the relay's answer is not awaited.
template <class Next>
Awaitable<void> send_close_and_release(const std::shared_ptr<Connection<Next>>& conn) {
  auto& gate = conn->gate();
  if (!conn->close_received && !gate.tearing_down()) {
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
                                       static_cast<unsigned char>(mask >> 16), static_cast<unsigned char>(mask >> 8),
                                       static_cast<unsigned char>(mask)};
    error_code ignored;
    co_await asio::async_write(gate.next_layer(), asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
  conn->release();
}

// ---------------------------------------------------------------------------------------------
struct FeedParams {
  std::string remote;  // the relay URL setting, the only form of the URL that is logged
  std::string url;
  std::string symbol;
  runtime::WatchReceiver<bool> shutdown_rx;
  feed::FeedConnected feed_connected;
  runtime::Receiver<l2_types::ControlCommand> control_rx;
  feed::FeedSenders senders;
  bool luld_enabled = false;
  bool l1_only = false;
  std::chrono::milliseconds handshake_timeout = handshake_limit;
};

// The reconnect pause: true when the task must end (the signal changed or its sender is gone).
// Both waits are looked at in random order.
Awaitable<bool> pause_interrupted(runtime::WatchReceiver<bool>& shutdown_rx) {
  static thread_local std::minstd_rand coin{std::random_device{}()};
  auto deadline = Clock::now() + reconnect_delay;
  runtime::Select sel;
  for (;;) {
    sel.arm(shutdown_rx);
    bool signal_first = (coin() & 1) != 0;
    if (signal_first && shutdown_rx.poll_changed()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    if (!signal_first && shutdown_rx.poll_changed()) co_return true;
    co_await sel.wait_until(deadline);
  }
}

// One connect attempt, run beside the feed loop on its strand so the loop can abandon it.
template <class Next>
struct Attempt {
  std::shared_ptr<Connection<Next>> conn;
  std::optional<std::string> error;
  bool finished = false;
  bool abandoned = false;
  runtime::Notify done;
};

struct Resolved {
  tcp::resolver::results_type endpoints;
  std::shared_ptr<ssl::context> tls;
};

template <class Next>
Awaitable<void> run_attempt(std::shared_ptr<Attempt<Next>> attempt, Endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  Resolved resolved;
  try {
    // Only a pointer crosses: g++ 12 mishandles coroutine arguments that own memory when they
    // are passed as temporaries (spawn_blocking takes the callable by value).
    const Endpoint* target = &ep;
    resolved = co_await runtime::spawn_blocking([target] {
      tcp::resolver resolver(runtime::blocking_pool().get_executor());
      Resolved r;
      r.endpoints = resolver.resolve(target->host, target->port);
      if (target->tls) r.tls = make_tls_context();
      return r;
    });
  } catch (const boost::system::system_error& e) {
    attempt->error = e.code().message();
    co_return;
  } catch (const std::exception& e) {
    attempt->error = e.what();
    co_return;
  }
  if (attempt->abandoned) co_return;

  // The feed task runs on a strand of its own (runtime::spawn).
  const auto* strand = ex.template target<ReadBatch::Strand>();
  if (strand == nullptr) {
    attempt->error = "the feed task runs outside a strand";
    co_return;
  }
  std::shared_ptr<Connection<Next>> conn;
  if constexpr (std::is_same_v<Next, TlsNext>) {
    conn = std::make_shared<Connection<Next>>(*strand, resolved.tls);
  } else {
    conn = std::make_shared<Connection<Next>>(*strand);
  }
  attempt->conn = conn;
  conn->ws.control_callback([c = conn.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) c->close_received = true;
  });

  error_code ec;
  co_await asio::async_connect(conn->socket(), resolved.endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (attempt->abandoned) co_return;
  if (ec) {
    attempt->error = ec.message();
    co_return;
  }

  if constexpr (std::is_same_v<Next, TlsNext>) {
    auto& tls = conn->gate().next_layer();
    SSL* handle = tls.native_handle();
    bool named = ep.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ep.host.c_str()) == 1
                               : SSL_set_tlsext_host_name(handle, ep.host.c_str()) == 1 &&
                                     SSL_set1_host(handle, ep.host.c_str()) == 1;
    if (!named) {
      attempt->error = "cannot set the TLS server name";
      co_return;
    }
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (attempt->abandoned) co_return;
    if (ec) {
      attempt->error = ec.message();
      co_return;
    }
  }

  co_await conn->ws.async_handshake(ep.host_header, ep.target, asio::redirect_error(asio::use_awaitable, ec));
  if (attempt->abandoned) co_return;
  if (ec) attempt->error = ec.message();
}

template <class Next>
struct ConnectOutcome {
  std::shared_ptr<Connection<Next>> conn;  // set on success
  std::optional<std::string> error;        // set on failure
  bool shutdown = false;
};

// The attempt raced against a change of the shutdown signal, which is looked at first, and
// against its time limit: a relay that takes TCP and then answers nothing, or drips its answer,
// must not pass for connected.
template <class Next>
Awaitable<ConnectOutcome<Next>> connect(const Endpoint& ep, runtime::WatchReceiver<bool>& shutdown_rx,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt<Next>>();
  asio::co_spawn(ex, run_attempt<Next>(attempt, ep), [attempt](std::exception_ptr e) {
    if (e && !attempt->error) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        attempt->error = ex.what();
      } catch (...) {
        attempt->error = "connect failed";
      }
    }
    attempt->finished = true;
    attempt->done.notify();
  });
  runtime::Select sel;
  for (;;) {
    sel.arm(shutdown_rx, attempt->done);
    if (shutdown_rx.poll_changed()) {
      attempt->abandoned = true;
      if (attempt->conn) attempt->conn->release();
      ConnectOutcome<Next> stopped;
      stopped.shutdown = true;
      co_return stopped;
    }
    if (attempt->finished) {
      if (attempt->error) {
        if (attempt->conn) attempt->conn->release();
        ConnectOutcome<Next> failed;
        failed.error = attempt->error;
        co_return failed;
      }
      ConnectOutcome<Next> connected;
      connected.conn = attempt->conn;
      co_return connected;
    }
    if (Clock::now() >= deadline) {
      attempt->abandoned = true;
      if (attempt->conn) attempt->conn->release();
      ConnectOutcome<Next> late;
      late.error = "WebSocket handshake timed out";
      co_return late;
    }
    co_await sel.wait_until(deadline);
  }
}

struct FrameTimer {
  bool pending = false;
  runtime::Notify fired;
};

enum class RunEnd { TaskEnds, Reconnect, ReconnectSilently };

// Steps 2 to 8 for one connection.
template <class Next>
Awaitable<RunEnd> run_connection(FeedParams& p, const Endpoint& ep) {
  auto outcome = co_await connect<Next>(ep, p.shutdown_rx, p.handshake_timeout);
  if (outcome.shutdown) {
    log::info(log_target, "L2 WS task: shutdown during connect for {}", p.symbol);
    co_return RunEnd::TaskEnds;
  }
  if (outcome.error) {
    log::warn(log_target, "L2 WS connect failed ({}): {}", p.remote, *outcome.error);
    co_return RunEnd::Reconnect;
  }
  auto conn = std::move(outcome.conn);

  if (auto ec = co_await send_text(*conn, subscribe_message(p.symbol, p.l1_only))) {
    log::warn(log_target, "L2 WS subscribe send failed: {}", ec.message());
    conn->release();
    co_return RunEnd::ReconnectSilently;
  }
  if (p.luld_enabled) {
    if (auto ec = co_await send_text(*conn, luld_subscribe_message(p.symbol))) {
      log::warn(log_target, "L2 WS LULD subscribe send failed: {}", ec.message());
    }
  }
  p.feed_connected->store(true, std::memory_order_relaxed);
  log::info(log_target, "{} WS connected, subscribed to {}{}", p.l1_only ? "L1" : "L2", p.symbol,
            p.luld_enabled ? " (with LULD)" : "");
  std::uint64_t last_seq = 0;
  bool control_open = true;

  // One timer for the 60 s frame wait, moved on lazily: a pass per frame must stay cheap.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer frame_timer(ex);
  auto timer_state = std::make_shared<FrameTimer>();
  runtime::Select sel;
  for (;;) {
    if (!conn->read_pending && !conn->read_ready) start_read(conn);
    const auto deadline = Clock::now() + frame_wait;
    bool next_pass = false;
    // The sources are probed before they are armed: while frames keep coming, a pass costs no
    // subscriptions. Arming is followed by one more probe before any sleep, so nothing is missed.
    bool armed = false;
    while (!next_pass) {

      if (auto event = p.shutdown_rx.poll_changed()) {
        // A sender released without the stop value still means this connection is over.
        if (*event == runtime::WatchEvent::Closed || p.shutdown_rx.current()) {
          log::info(log_target, "L2 WS task: shutdown signal for {}, closing", p.symbol);
          co_await send_close_and_release(conn);
          p.feed_connected->store(false, std::memory_order_relaxed);
          co_return RunEnd::TaskEnds;
        }
        next_pass = true;
        continue;
      }

      if (control_open) {
        auto command = p.control_rx.try_recv();
        if (command.value) {
          const auto& set_depth = std::get<l2_types::ControlCommand::SetDepth>(command.value->value);
          if (auto ec = co_await send_text(*conn, set_depth_message(p.symbol, set_depth.depth))) {
            log::warn(log_target, "L2 WS: failed to send set_depth: {}", ec.message());
          } else {
            log::debug(log_target, "L2 WS: sent set_depth {} for {}", set_depth.depth, p.symbol);
          }
          next_pass = true;
          continue;
        }
        if (command.closed) {
          log::debug(log_target, "L2 WS: command channel closed for {}", p.symbol);
          control_open = false;
          next_pass = true;
          continue;
        }
      }

      if (conn->read_ready) {
        conn->read_ready = false;
        if (auto ec = conn->read_ec) {
          // A relay that drops TCP without TLS's close_notify has ended the stream as surely as
          // a plain FIN: the WebSocket layer above carries no data that could be cut.
          if (ec != websocket::error::closed && ec != asio::error::eof && ec != ssl::error::stream_truncated) {
            log::error(log_target, "L2 WS error: {}", ec.message());
          }
          p.feed_connected->store(false, std::memory_order_relaxed);
          conn->release();
          co_return RunEnd::Reconnect;
        }
        auto data = conn->buffer.cdata();
        std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (conn->ws.got_binary()) {
          auto decoded = l2_types::L2Envelope::decode(bytes);
          conn->buffer.consume(conn->buffer.size());
          if (!decoded) {
            log::debug(log_target, "Failed to decode msgpack L2 message: {}", decoded.error());
          } else {
            auto& envelope = decoded.value();
            track_sequence(envelope.seq, last_seq);
            if (co_await dispatch_l2_message(std::move(envelope.body), p.senders)) {
              log::debug(log_target, "Receiver dropped, closing WS");
              co_await send_close_and_release(conn);
              co_return RunEnd::TaskEnds;
            }
          }
        } else {
          std::string text(bytes);
          conn->buffer.consume(conn->buffer.size());
          auto json = nlohmann::json::parse(text, nullptr, false);
          if (!json.is_discarded()) {
            const nlohmann::json* type = nullptr;
            if (json.is_object()) {
              auto it = json.find("type");
              if (it != json.end() && it->is_string()) type = &*it;
            }
            if (type != nullptr && *type == "Ping") {
              co_await send_text(*conn, pong_message());
            } else if (type != nullptr && *type == "Status") {
              log::debug(log_target, "L2 WS status message: {}", text);
            } else {
              log::debug(log_target, "L2 WS unknown text message: {}", text);
            }
          }
        }
        next_pass = true;
        continue;
      }

      if (Clock::now() >= deadline) {
        next_pass = true;
        continue;
      }
      if (!armed) {
        if (control_open) {
          sel.arm(p.shutdown_rx, p.control_rx, conn->read_done, timer_state->fired);
        } else {
          sel.arm(p.shutdown_rx, conn->read_done, timer_state->fired);
        }
        armed = true;
        continue;
      }
      if (!timer_state->pending) {
        timer_state->pending = true;
        frame_timer.expires_at(deadline);
        frame_timer.async_wait([timer_state](error_code) {
          timer_state->pending = false;
          timer_state->fired.notify();
        });
      }
      co_await sel.wait();
      armed = false;
    }
  }
}

Awaitable<void> feed_task(FeedParams p) {
  for (;;) {
    if (p.shutdown_rx.current()) {
      log::info(log_target, "L2 WS task: shutdown before connect for {}", p.symbol);
      co_return;
    }
    auto parsed = parse_url(p.url);
    RunEnd end = RunEnd::Reconnect;
    if (auto* error = std::get_if<std::string>(&parsed)) {
      if (p.shutdown_rx.poll_changed()) {
        log::info(log_target, "L2 WS task: shutdown during connect for {}", p.symbol);
        co_return;
      }
      log::warn(log_target, "L2 WS connect failed ({}): {}", p.remote, *error);
    } else {
      const auto& ep = std::get<Endpoint>(parsed);
      end = ep.tls ? co_await run_connection<TlsNext>(p, ep) : co_await run_connection<PlainNext>(p, ep);
    }
    if (end == RunEnd::TaskEnds) co_return;
    if (end == RunEnd::Reconnect) {
      log::info(log_target, "L2 WS disconnected for {}, reconnecting in 5s...", p.symbol);
    }
    if (co_await pause_interrupted(p.shutdown_rx)) co_return;
  }
}

}  // namespace

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string connect_url(std::string_view remote, const std::optional<std::string>& api_key) {
  std::string url(remote);
  if (!api_key) return url;
  url += remote.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  url += percent_encode(*api_key);
  return url;
}

std::string subscribe_message(std::string_view symbol, bool l1_only) {
  return compact({{"action", l1_only ? "subscribe_l1" : "subscribe"}, {"symbol", symbol}});
}

std::string luld_subscribe_message(std::string_view symbol) {
  return compact({{"action", "subscribe_luld"}, {"symbol", symbol}});
}

std::string set_depth_message(std::string_view symbol, std::int32_t depth) {
  return compact({{"action", "set_depth"}, {"depth", depth}, {"symbol", symbol}});
}

std::string pong_message() { return compact({{"action", "pong"}}); }

void track_sequence(std::uint64_t got, std::uint64_t& last) { routing::track_sequence(got, last, routing::ws_gap_warning); }

Subscription subscribe(std::string remote, std::optional<std::string> api_key, std::string symbol,
                       runtime::WatchReceiver<bool> shutdown_rx, bool luld_enabled, bool l1_only,
                       Options options) {
  auto channels = feed::open_relay_channels();
  FeedParams params;
  params.handshake_timeout = options.handshake_timeout;
  params.url = connect_url(remote, api_key);
  params.remote = std::move(remote);
  params.symbol = std::move(symbol);
  params.shutdown_rx = std::move(shutdown_rx);
  params.feed_connected = channels.feed_connected;
  params.control_rx = std::move(channels.control_rx);
  params.senders = std::move(channels.senders);
  params.luld_enabled = luld_enabled;
  params.l1_only = l1_only;
  // Frames arrive as a chain of handlers on the task's strand; as continuations they stay on the
  // worker that runs them instead of waking another worker for every frame.
  runtime::spawn(asio::prefer(runtime::executor(), asio::execution::relationship.continuation),
                 feed_task(std::move(params)));
  return Subscription{std::move(channels.receivers), std::move(channels.control_tx),
                      std::move(channels.feed_connected)};
}

}  // namespace ladderline::ws_client
