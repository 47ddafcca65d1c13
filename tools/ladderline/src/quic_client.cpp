#include "quic_client.hpp"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "json_text.hpp"
#include "log.hpp"
#include "quic/read_line.hpp"
#include "reply_line.hpp"
#include "relay_session.hpp"
#include "routing.hpp"
#include "stream_frame.hpp"

namespace ladderline::quic_client {

namespace {

namespace asio = boost::asio;
using runtime::Awaitable;
using Clock = runtime::Clock;
using quic::Error;
using quic::Result;

constexpr routing::GapWarning gap_warning{log_target, "L2 QUIC seq gap"};

Awaitable<Result<void>> write_line(quic::SendStream* tx, std::string line) {
  co_return co_await tx->write_all(line);
}

Awaitable<Result<quic::BidiStream>> open_control(quic::Connection conn) { co_return co_await conn.open_bidi(); }

// The uni stream being read. Its envelope is served before anything that arrived after the
// stream did, so a payload that comes in pieces keeps its place among datagrams and later
// streams.
struct PartialStream {
  quic::RecvStream stream;
  std::array<std::uint8_t, 4> prefix{};
  std::size_t prefix_read = 0;
  std::uint32_t length = 0;
  quic::Bytes body;  // grown as bytes arrive: an announced length alone claims no memory
  std::size_t body_read = 0;
};

enum class StreamStep { Waiting, Complete, Dropped };

// Takes what the stream holds now, without waiting.
StreamStep advance(PartialStream& s) {
  while (s.prefix_read < s.prefix.size()) {
    auto n = s.stream.try_read(std::span<std::uint8_t>(s.prefix).subspan(s.prefix_read));
    if (!n) return StreamStep::Waiting;
    if (!*n || n->value() == 0) return StreamStep::Dropped;
    s.prefix_read += n->value();
    if (s.prefix_read < s.prefix.size()) continue;
    s.length = stream_frame::payload_length(s.prefix);
    if (s.length > max_stream_payload) {
      log::warn(log_target, "QUIC reliable stream payload too large: {} bytes", s.length);
      return StreamStep::Dropped;
    }
  }
  constexpr std::size_t first_chunk = 64 * 1024;
  while (s.body_read < s.length) {
    if (s.body_read == s.body.size()) {
      s.body.resize(std::min<std::size_t>(s.length, std::max(first_chunk, 2 * s.body.size())));
    }
    auto n = s.stream.try_read(std::span<std::uint8_t>(s.body).subspan(s.body_read));
    if (!n) return StreamStep::Waiting;
    if (!*n || n->value() == 0) return StreamStep::Dropped;
    s.body_read += n->value();
  }
  return StreamStep::Complete;
}

// The payload sources of one connection for the session's receive loop, one payload per pass,
// in the order they arrived: datagrams, and uni streams by when their first byte came. A stream
// is read to its end while the other sources wait; one that receives nothing for the stall
// limit is dropped, so that neither the feed nor the relay's stream credit stays held by it.
class Receiving {
 public:
  Receiving(FeedInputs& in, const quic::Connection& conn, quic::SendStream& control_tx,
            const asio::any_io_executor& strand)
      : in_(in),
        conn_(conn),
        control_tx_(control_tx),
        datagrams_(conn.datagram_source()),
        uni_streams_(conn.uni_stream_source()),
        stall_timer_(strand) {}

  void begin_pass() {}
  void before_sleep() {
    if (current_) stall_timer_.wake_at(current_->stream.last_received() + in_.stream_stall_timeout);
  }
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) {
    if (current_) {
      current_->stream.subscribe(w);
      stall_timer_.subscribe(w);
      return;
    }
    datagrams_.subscribe(w);
    uni_streams_.subscribe(w);
  }

  bool ready() {
    if (current_) return advance_current();
    if (taken_.empty()) {
      // A stream that is not waiting yet arrives after every datagram taken here.
      next_datagram_ = conn_.take_datagrams(taken_, &streams_unseen_);
      if (taken_.empty()) {
        // One that came after the take (and maybe after a stream), or the connection's end
        // once every datagram is served.
        if (auto datagram = conn_.try_recv_datagram()) {
          if (*datagram) {
            taken_.push_back(std::move(*datagram).value());
          } else {
            datagram_error_ = datagram->error();
          }
        }
        streams_unseen_ = true;
      }
    }
    // Once no stream waits to be accepted, any that comes later arrived after every datagram
    // now taken: the streams need looking at again only with the next datagrams.
    if (!next_stream_.valid() && streams_unseen_) {
      auto stream = conn_.try_accept_uni();
      if (stream && *stream) {
        next_stream_ = std::move(*stream).value();
      } else {
        streams_unseen_ = false;
        if (stream) accept_error_ = stream->error();
      }
    }
    if (next_stream_.valid() && (taken_.empty() || next_stream_.datagrams_before() <= next_datagram_)) {
      current_.emplace();
      current_->stream = std::move(next_stream_);
      return advance_current();
    }
    if (!taken_.empty()) {
      next_.emplace<Datagram>(std::move(taken_.front()));
      taken_.pop_front();
      ++next_datagram_;
      return true;
    }
    if (datagram_error_) {
      next_.emplace<Failure>(fmt::format("QUIC datagram read error: {}", *datagram_error_));
      return true;
    }
    if (accept_error_) {
      next_.emplace<Failure>(fmt::format("QUIC uni stream accept error: {}", *accept_error_));
      return true;
    }
    return false;
  }

  // True ends the run: with the failure, or with success when the routing lost a receiver.
  Awaitable<bool> serve() {
    auto next = std::exchange(next_, Nothing{});
    if (auto* failure = std::get_if<Failure>(&next)) {
      log::error(log_target, "{}", failure->text);
      end_ = Error{std::move(failure->text)};
      return relay_session::answer(true);
    }
    const bool from_stream = std::holds_alternative<StreamPayload>(next);
    const quic::Bytes* bytes = nullptr;
    if (auto* d = std::get_if<Datagram>(&next)) bytes = &d->bytes;
    if (auto* p = std::get_if<StreamPayload>(&next)) bytes = &p->bytes;
    if (bytes == nullptr) return relay_session::answer(false);
    auto decoded = l2_types::L2Envelope::decode(std::span<const std::uint8_t>(*bytes));
    if (!decoded) {
      if (from_stream) {
        log::debug(log_target, "Failed to decode QUIC stream payload: {}", decoded.error());
      } else {
        log::debug(log_target, "Failed to decode QUIC datagram: {}", decoded.error());
      }
      return relay_session::answer(false);
    }
    routing::track_sequence(decoded.value().seq, last_seq_, gap_warning);
    return routing::dispatch_l2_message(std::move(decoded).value().body, in_.senders);
  }

  Awaitable<Result<void>> finish() { co_return std::move(end_); }

  Awaitable<Result<void>> stop() {
    log::info(log_target, "L2 QUIC: shutdown signal for {}", in_.symbol);
    conn_.close(0, "shutdown");
    co_return Result<void>{};
  }

  Awaitable<std::optional<std::string>> send_depth(std::int32_t depth) {
    const std::string line = set_depth_line(in_.symbol, depth);
    auto written = co_await control_tx_.write_all(line);
    if (!written) co_return written.error();
    co_return std::nullopt;
  }

 private:
  struct Nothing {};
  struct Failure {
    std::string text;
  };
  struct Datagram {
    quic::Bytes bytes;
  };
  struct StreamPayload {
    quic::Bytes bytes;
  };

  // True when the stream's turn is over: its payload is ready, or it was dropped.
  bool advance_current() {
    const auto step = advance(*current_);
    if (step == StreamStep::Waiting) {
      const auto stalled = current_->stream.last_received() + in_.stream_stall_timeout;
      if (Clock::now() < stalled) return false;
      log::warn(log_target, "QUIC reliable stream stalled: nothing received for {:g}s, stream {} dropped",
                std::chrono::duration<double>(in_.stream_stall_timeout).count(), current_->stream.id());
      current_.reset();  // released: the relay is asked to stop it, and its credit comes back
      return true;
    }
    PartialStream done = std::move(*current_);
    current_.reset();
    if (step == StreamStep::Complete) take_payload(std::move(done));
    return true;
  }

  void take_payload(PartialStream s) {
    s.stream.release();
    s.body.resize(s.body_read);
    next_.emplace<StreamPayload>(std::move(s.body));
  }

  FeedInputs& in_;
  const quic::Connection& conn_;
  quic::SendStream& control_tx_;
  quic::Source datagrams_;
  quic::Source uni_streams_;
  relay_session::WakeTimer stall_timer_;
  std::optional<PartialStream> current_;
  quic::RecvStream next_stream_;  // accepted, its turn not yet come
  // Datagrams already taken from the connection, served one per pass like the rest, and the
  // arrival number of the first of them.
  std::deque<quic::Bytes> taken_;
  std::uint64_t next_datagram_ = 0;
  bool streams_unseen_ = false;  // streams may wait to be accepted
  std::optional<std::string> datagram_error_;
  std::optional<std::string> accept_error_;
  std::variant<Nothing, Failure, Datagram, StreamPayload> next_;
  Result<void> end_;
  std::uint64_t last_seq_ = 0;
};

constexpr relay_session::ReceiveTexts receive_texts{log_target, "L2 QUIC: sent set_depth {} for {}",
                                                    "L2 QUIC: failed to send set_depth: {}",
                                                    "L2 QUIC: command channel closed for {}"};

// One connection run, logged by how it ended; the task goes on unless the stop signal ended it.
Awaitable<relay_session::RunEnd> run_once(FeedInputs& in) {
  auto running = connect_and_run(in);
  auto run = co_await std::move(running);
  if (run) {
    log::info(log_target, "L2 QUIC: clean disconnect for {}", in.symbol);
  } else {
    log::warn(log_target, "L2 QUIC connection error for {}: {}", in.symbol, run.error());
  }
  if (runtime::stop_requested(in.shutdown_rx)) co_return relay_session::RunEnd::TaskEnds;
  co_return relay_session::RunEnd::Reconnect;
}

}  // namespace

std::string subscribe_line(std::string_view symbol, feed::Levels levels) {
  const char* action = levels == feed::Levels::L1Only ? "subscribe_l1" : "subscribe";
  return fmt::format(R"({{"action":"{}","symbol":{}}})", action, json_text::json_string(symbol)) + "\n";
}

std::string luld_line(std::string_view symbol) {
  return R"({"action":"subscribe_luld","symbol":)" + json_text::json_string(symbol) + "}\n";
}

std::string set_depth_line(std::string_view symbol, std::int32_t depth) {
  return fmt::format(R"({{"action":"set_depth","symbol":{},"depth":{}}})", json_text::json_string(symbol), depth) + "\n";
}

Awaitable<Result<void>> connect_and_run(FeedInputs& in) {
  auto resolved = co_await quic::resolve_url(in.quic_url);
  if (!resolved) co_return Error{resolved.error()};
  const quic::Target target = resolved.value();

  auto started = quic::Connection::connect(target, quic::ClientConfig{std::string(alpn)});
  if (!started) co_return Error{started.error()};
  quic::Connection conn = std::move(started).value();

  runtime::Select sel;
  {
    auto handshake = conn.handshake_source();
    for (;;) {
      sel.arm(in.shutdown_rx, handshake);
      if (runtime::stop_requested(in.shutdown_rx)) co_return Result<void>{};
      if (auto done = conn.poll_handshake()) {
        if (!*done) co_return Error{done->error()};
        break;
      }
      co_await sel.wait();
    }
  }
  log::info(log_target, "L2 QUIC: connected to {}", quic::format_address(target.address));

  // Every wait of the run gives way to the shutdown signal; the relay's flow control or a
  // missing reply must not keep a disconnected feed alive. Stopped there, the run ends as the
  // receive loop ends it.
  auto stopped = [&in, &conn] {
    log::info(log_target, "L2 QUIC: shutdown signal for {}", in.symbol);
    conn.close(0, "shutdown");
    return Result<void>{};
  };
  auto opening = runtime::bounded(open_control(conn), &in.shutdown_rx, std::nullopt);
  auto opened = co_await std::move(opening);
  if (!std::holds_alternative<Result<quic::BidiStream>>(opened)) co_return stopped();
  auto& control = std::get<Result<quic::BidiStream>>(opened);
  if (!control) co_return Error{control.error()};
  auto& control_tx = control.value().send;
  auto& control_rx = control.value().recv;

  auto send_line = [&in, &control_tx](std::string line) {
    return runtime::bounded(write_line(&control_tx, std::move(line)), &in.shutdown_rx, std::nullopt);
  };
  auto auth_sending = send_line(reply_line::auth_line(in.api_key.value_or("")));
  auto auth_sent = co_await std::move(auth_sending);
  if (!std::holds_alternative<Result<void>>(auth_sent)) co_return stopped();
  if (auto& w = std::get<Result<void>>(auth_sent); !w) co_return Error{w.error()};

  auto awaiting = runtime::bounded(quic::read_line(control_rx), &in.shutdown_rx, Clock::now() + in.auth_reply_timeout);
  auto reply = co_await std::move(awaiting);
  if (std::holds_alternative<runtime::StopSeen>(reply)) co_return stopped();
  if (std::holds_alternative<runtime::TimedOut>(reply)) co_return Error{"QUIC auth reply timed out"};
  auto& line = std::get<Result<std::string>>(reply);
  if (!line) co_return Error{line.error()};
  if (line.value().find("\"ok\"") == std::string::npos) {
    co_return Error{fmt::format("QUIC auth failed: {}", line.value())};
  }

  std::vector<std::string> subscriptions{subscribe_line(in.symbol, in.levels)};
  if (in.luld_enabled) subscriptions.push_back(luld_line(in.symbol));
  for (auto& subscription : subscriptions) {
    auto sending = send_line(std::move(subscription));
    auto sent = co_await std::move(sending);
    if (!std::holds_alternative<Result<void>>(sent)) co_return stopped();
    if (auto& w = std::get<Result<void>>(sent); !w) co_return Error{w.error()};
  }
  relay_session::mark_subscribed(in, log_target, "{} QUIC: authenticated and subscribed to {}{}");

  auto strand = co_await asio::this_coro::executor;
  Receiving receiving(in, conn, control_tx, strand);
  auto receive = relay_session::receive(in, receive_texts, receiving);
  co_return co_await std::move(receive);
}

Awaitable<void> run_feed(FeedInputs in) {
  const relay_session::TaskSteps steps{log_target, "L2 QUIC task: shutdown before connect for {}",
                                       "L2 QUIC disconnected for {}, reconnecting in 3s...", reconnect_delay};
  return relay_session::run_feed(std::move(in), steps, &run_once);
}

Subscription subscribe(std::string quic_url, std::optional<std::string> api_key, std::string symbol,
                       runtime::WatchReceiver<bool> shutdown_rx, feed::Luld luld, feed::Levels levels) {
  FeedInputs inputs;
  auto subscription = relay_session::open(inputs, std::move(symbol), std::move(shutdown_rx), luld, levels);
  inputs.quic_url = std::move(quic_url);
  inputs.api_key = std::move(api_key);
  runtime::spawn(run_feed(std::move(inputs)));
  return subscription;
}

}  // namespace ladderline::quic_client
