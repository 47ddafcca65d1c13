/*
 * Runs one symbol's L2 feed over a WebSocket relay and reconnects after each lost connection.
 * subscribe builds the inputs and spawns relay_session::run_feed, with run_once as the step for
 * one connection. run_once connects, sends the subscribe messages and hands a Receiving to
 * relay_session::receive. Receiving holds one connection's state: begin_pass starts a read and a
 * 60 s deadline, ready notes a frame, a stall or the deadline, serve acts on that, and
 * before_sleep arms one timer. Binary frames are msgpack L2 envelopes, checked for sequence gaps
 * before dispatch; text frames never reach the feed.
 */
#include "ws_client.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include "json_text.hpp"
#include "log.hpp"
#include "relay_session.hpp"
#include "ws_stream.hpp"
#include "ws_text_frame.hpp"

namespace ladderline::ws_client {

namespace {

namespace asio = boost::asio;
using relay_session::RunEnd;
using runtime::Awaitable;
using runtime::Clock;

constexpr std::string_view log_target = "ladderline::ws_client";
constexpr routing::GapWarning gap_warning{log_target, "L2 seq gap"};
constexpr auto reconnect_delay = std::chrono::seconds(5);
// When a pass runs this long without a frame, it ends quietly and a new one starts.
constexpr auto frame_wait = std::chrono::seconds(60);

struct FeedInputs : relay_session::FeedInputs {
  std::string remote;  // the relay URL setting, the only form of the URL that is logged
  std::string url;     // with the API key
  std::chrono::milliseconds handshake_timeout = handshake_limit;
  std::chrono::milliseconds frame_stall_timeout = frame_stall_limit;
};

// Frames of one connection for the session's receive loop, each pass waiting at most 60 s for
// the next frame; a frame that has begun must keep receiving, or the connection counts as lost.
class Receiving {
 public:
  // Only references are kept: in and stream must outlive this object, and run_once keeps all three
  // in its own frame.
  Receiving(FeedInputs& in, ws_stream::Stream& stream, const asio::any_io_executor& ex)
      : in_(in), stream_(stream), timer_(ex) {}

  void begin_pass() {
    stream_.read_next();
    deadline_ = Clock::now() + frame_wait;
  }

  bool ready() {
    // A frame taken earlier stays in frame_ until serve consumes it, so repeated calls never pull
    // a second frame.
    if (!frame_) frame_ = stream_.take_frame();
    if (frame_) return true;
    const auto now = Clock::now();
    // A frame that began but has stalled for frame_stall_timeout ends the pass even when the 60 s
    // deadline is still ahead.
    if (const auto since = stream_.frame_stalled_since(); since && now >= *since + in_.frame_stall_timeout) {
      stalled_ = true;
      return true;
    }
    return now >= deadline_;
  }

  // True ends the run: the connection is lost, or the routing lost a receiver. 60 seconds
  // without a frame start the next pass: nothing is sent and nothing is logged.
  Awaitable<bool> serve() {
    if (stalled_) {
      log::error(log_target, "L2 WS error: frame stalled: nothing received for {:g}s",
                 std::chrono::duration<double>(in_.frame_stall_timeout).count());
      return lose_connection();
    }
    // The deadline passed with no frame, so the connection is kept and the next pass starts.
    if (!frame_) return relay_session::answer(false);
    // std::exchange leaves frame_ empty so the next ready() takes a fresh frame.
    const ws_stream::Frame frame = std::move(*std::exchange(frame_, std::nullopt));
    switch (frame.kind) {
      case ws_stream::Frame::Kind::Failed:
        log::error(log_target, "L2 WS error: {}", frame.error);
        // A failed frame is logged, then handled like a clean end.
        [[fallthrough]];
      case ws_stream::Frame::Kind::Ended:
        return lose_connection();
      case ws_stream::Frame::Kind::Binary: {
        auto decoded = l2_types::L2Envelope::decode(frame.bytes);
        // An undecodable binary frame is skipped at debug level, and the connection stays up.
        if (!decoded) {
          log::debug(log_target, "Failed to decode msgpack L2 message: {}", decoded.error());
          return relay_session::answer(false);
        }
        auto& envelope = decoded.value();
        // last_seq_ belongs to this connection, so gap tracking starts from 0 again after each
        // reconnect.
        track_sequence(envelope.seq, last_seq_);
        return dispatch_l2_message(std::move(envelope.body), in_.senders);
      }
      case ws_stream::Frame::Kind::Text:
        return serve_text(frame.bytes);
    }
    // Reached only if kind holds a value outside its enumerators.
    std::abort();  // the switch serves every kind
  }

  Awaitable<RunEnd> finish() {
    // lose_connection already released the stream, so it is not closed again and the feed
    // reconnects.
    if (lost_) co_return RunEnd::Reconnect;
    log::debug(log_target, "Receiver dropped, closing WS");
    // Any other end closes the stream properly and ends the task without reconnecting.
    auto closing = stream_.close_and_release();
    co_await std::move(closing);
    co_return RunEnd::TaskEnds;
  }

  // A text frame never reaches the feed: a heartbeat is answered, the rest is logged or dropped.
  // `text` stays valid: the next read starts only after this returns.
  Awaitable<bool> serve_text(std::string_view text) {
    const auto kind = classify_text_frame(text);
    if (kind == TextFrame::Ping) {
      // Named: send_text refers to its argument until it is done (runtime.hpp, rule 4).
      const std::string pong = pong_message();
      auto answering = stream_.send_text(pong);
      co_await std::move(answering);
    } else if (kind == TextFrame::Status) {
      log::debug(log_target, "L2 WS status message: {}", text);
    } else if (kind == TextFrame::Unknown) {
      log::debug(log_target, "L2 WS unknown text message: {}", text);
    }
    // Status and unknown texts are only logged and other kinds are dropped. Every text frame
    // answers false, so the connection stays up.
    co_return false;
  }

  // On shutdown the stream is closed first, then feed_connected is cleared, and no reconnect
  // follows.
  Awaitable<RunEnd> stop() {
    log::info(log_target, "L2 WS task: shutdown signal for {}, closing", in_.symbol);
    auto closing = stream_.close_and_release();
    co_await std::move(closing);
    in_.feed_connected->store(false, std::memory_order_relaxed);
    co_return RunEnd::TaskEnds;
  }

  Awaitable<std::optional<std::string>> send_depth(std::int32_t depth) {
    co_return co_await stream_.send_text(set_depth_message(in_.symbol, depth));
  }

  void subscribe(const std::shared_ptr<runtime::Waiter>& w) {
    // The same waiter goes to both the stream and the timer, so either a frame or the timer can
    // wake the loop.
    stream_.subscribe(w);
    timer_.subscribe(w);
  }

  // One timer for both waits, moved on lazily: a pass per frame must stay cheap.
  void before_sleep() {
    // Wakes at the earlier limit. With the deadline 60 s away and a frame stalled 5 s ago under a
    // 10 s limit, the wake comes in 5 s.
    auto wake = deadline_;
    if (const auto since = stream_.frame_stalled_since()) wake = std::min(wake, *since + in_.frame_stall_timeout);
    timer_.wake_at(wake);
  }

 private:
  Awaitable<bool> lose_connection() {
    // release drops the stream without a close exchange, and lost_ makes finish ask for a
    // reconnect.
    in_.feed_connected->store(false, std::memory_order_relaxed);
    stream_.release();
    lost_ = true;
    return relay_session::answer(true);
  }

  FeedInputs& in_;
  ws_stream::Stream& stream_;
  relay_session::WakeTimer timer_;
  Clock::time_point deadline_;
  std::optional<ws_stream::Frame> frame_;
  bool stalled_ = false;
  bool lost_ = false;
  std::uint64_t last_seq_ = 0;
};

constexpr relay_session::ReceiveTexts receive_texts{log_target, "L2 WS: sent set_depth {} for {}",
                                                    "L2 WS: failed to send set_depth: {}",
                                                    "L2 WS: command channel closed for {}"};

// One connection: connect, subscribe (to LULD too when enabled), then serve frames and commands
// until the connection is lost or the feed stops.
Awaitable<RunEnd> run_once(FeedInputs& in) {
  // A URL that does not parse is treated like a failed connect: it is retried later unless
  // shutdown was already requested.
  auto parsed = ws_stream::parse_url(in.url);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (runtime::stop_requested(in.shutdown_rx)) {
      log::info(log_target, "L2 WS task: shutdown during connect for {}", in.symbol);
      co_return RunEnd::TaskEnds;
    }
    // Only in.remote is logged, so the API key inside in.url stays out of the log.
    log::warn(log_target, "L2 WS connect failed ({}): {}", in.remote, *error);
    co_return RunEnd::Reconnect;
  }
  auto connecting = ws_stream::connect(std::get<ws_stream::Endpoint>(parsed), in.shutdown_rx, in.handshake_timeout);
  auto connected = co_await std::move(connecting);
  if (connected.shutdown) {
    log::info(log_target, "L2 WS task: shutdown during connect for {}", in.symbol);
    co_return RunEnd::TaskEnds;
  }
  if (connected.error) {
    log::warn(log_target, "L2 WS connect failed ({}): {}", in.remote, *connected.error);
    co_return RunEnd::Reconnect;
  }
  ws_stream::Stream& stream = *connected.stream;

  // Without the subscribe the connection carries nothing, so it is released and a reconnect is
  // requested.
  if (auto failure = co_await stream.send_text(subscribe_message(in.symbol, in.levels))) {
    log::warn(log_target, "L2 WS subscribe send failed: {}", *failure);
    stream.release();
    co_return RunEnd::ReconnectSilently;
  }
  if (in.luld_enabled) {
    // A failed LULD subscribe is only logged, and the L2 stream is still served.
    if (auto failure = co_await stream.send_text(luld_subscribe_message(in.symbol))) {
      log::warn(log_target, "L2 WS LULD subscribe send failed: {}", *failure);
    }
  }
  relay_session::mark_subscribed(in, log_target, "{} WS connected, subscribed to {}{}");

  auto ex = co_await asio::this_coro::executor;
  // receiving lives in this coroutine frame for the whole receive, as its references to in and
  // stream require.
  Receiving receiving(in, stream, ex);
  auto receive = relay_session::receive(in, receive_texts, receiving);
  co_return co_await std::move(receive);
}

}  // namespace

std::string percent_encode(std::string_view value) {
  // Keeps the RFC 3986 unreserved characters and writes every other byte as %XX in upper-case hex:
  // "a b+" becomes "a%20b%2B".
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
      // c is unsigned, so c >> 4 is 0..15 for every byte, including bytes above 0x7F.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string connect_url(std::string_view remote, const std::optional<std::string>& api_key) {
  std::string url(remote);
  // Without a key the remote is used unchanged.
  if (!api_key) return url;
  // A remote that already carries a query gets the key as one more parameter.
  url += remote.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  url += percent_encode(*api_key);
  return url;
}

std::string subscribe_message(std::string_view symbol, feed::Levels levels) {
  // L1Only selects the subscribe_l1 action; any other level setting sends a plain subscribe.
  return std::string(levels == feed::Levels::L1Only ? R"({"action":"subscribe_l1","symbol":)" : R"({"action":"subscribe","symbol":)") +
         json_text::json_string(symbol) + "}";
}

std::string luld_subscribe_message(std::string_view symbol) {
  return R"({"action":"subscribe_luld","symbol":)" + json_text::json_string(symbol) + "}";
}

std::string set_depth_message(std::string_view symbol, std::int32_t depth) {
  return R"({"action":"set_depth","depth":)" + std::to_string(depth) + R"(,"symbol":)" + json_text::json_string(symbol) + "}";
}

std::string pong_message() { return R"({"action":"pong"})"; }

void track_sequence(std::uint64_t got, std::uint64_t& last) { routing::track_sequence(got, last, gap_warning); }

Subscription subscribe(std::string remote, std::optional<std::string> api_key, std::string symbol,
                       runtime::WatchReceiver<bool> shutdown_rx, feed::Luld luld, feed::Levels levels,
                       Options options) {
  FeedInputs inputs;
  auto subscription = relay_session::open(inputs, std::move(symbol), std::move(shutdown_rx), luld, levels);
  // The URL must be built before remote is moved into inputs.remote; in the other order it would
  // be built from a moved-from string.
  inputs.url = connect_url(remote, api_key);
  inputs.remote = std::move(remote);
  inputs.handshake_timeout = options.handshake_timeout;
  inputs.frame_stall_timeout = options.frame_stall_timeout;
  const relay_session::TaskSteps steps{log_target, "L2 WS task: shutdown before connect for {}",
                                       "L2 WS disconnected for {}, reconnecting in 5s...", reconnect_delay};
  // inputs is moved into the spawned feed, so every field must be filled before this line.
  runtime::spawn(ws_stream::feed_executor(), relay_session::run_feed(std::move(inputs), steps, &run_once));
  return subscription;
}

}  // namespace ladderline::ws_client
