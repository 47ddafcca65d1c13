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
#include "relay_session.hpp"
#include "routing.hpp"
#include "stream_frame.hpp"

namespace ladderline::quic_client {

namespace {

using runtime::Awaitable;
using Clock = runtime::Clock;
using quic::Error;
using quic::Result;

Awaitable<Result<void>> write_line(quic::SendStream* tx, std::string line) {
  co_return co_await tx->write_all(line);
}

Awaitable<Result<quic::BidiStream>> open_control(quic::Connection conn) { co_return co_await conn.open_bidi(); }

// A uni stream whose envelope has not fully arrived. The receive loop keeps serving its other
// sources meanwhile, so a stream the relay announces and never finishes cannot hold the feed;
// what is already buffered is taken before any datagram, so arrival order is kept otherwise.
struct PartialStream {
  quic::RecvStream stream;
  std::array<std::uint8_t, 4> prefix{};
  std::size_t prefix_read = 0;
  std::uint32_t length = 0;
  quic::Bytes body;  // grown as bytes arrive: an announced length alone claims no memory
  std::size_t body_read = 0;
};

struct PartialStreams {
  std::deque<PartialStream> items;
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) const {
    for (const auto& s : items) s.stream.subscribe(w);
  }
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

// The payload sources of one connection for the session's receive loop, one payload per pass:
// stream payloads already buffered, then datagrams, then newly accepted streams.
class Receiving {
 public:
  Receiving(FeedInputs& in, const quic::Connection& conn, quic::SendStream& control_tx)
      : in_(in),
        conn_(conn),
        control_tx_(control_tx),
        datagrams_(conn.datagram_source()),
        uni_streams_(conn.uni_stream_source()) {}

  void begin_pass() {}
  void before_sleep() {}
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) {
    datagrams_.subscribe(w);
    uni_streams_.subscribe(w);
    partial_.subscribe(w);
  }

  bool ready() {
    for (auto it = partial_.items.begin(); it != partial_.items.end(); ++it) {
      const auto step = advance(*it);
      if (step == StreamStep::Waiting) continue;
      PartialStream done = std::move(*it);
      partial_.items.erase(it);
      if (step == StreamStep::Complete) take_payload(std::move(done));
      return true;
    }

    if (taken_.empty()) conn_.take_datagrams(taken_);
    std::optional<Result<quic::Bytes>> datagram;
    if (!taken_.empty()) {
      datagram.emplace(std::move(taken_.front()));
      taken_.pop_front();
    } else {
      datagram = conn_.try_recv_datagram();
    }
    if (datagram) {
      if (!*datagram) {
        next_.emplace<Failure>(fmt::format("QUIC datagram read error: {}", datagram->error()));
      } else {
        next_.emplace<Datagram>(std::move(*datagram).value());
      }
      return true;
    }

    if (auto stream = conn_.try_accept_uni()) {
      if (!*stream) {
        next_.emplace<Failure>(fmt::format("QUIC uni stream accept error: {}", stream->error()));
        return true;
      }
      PartialStream fresh;
      fresh.stream = std::move(*stream).value();
      const auto step = advance(fresh);
      if (step == StreamStep::Complete) {
        take_payload(std::move(fresh));
      } else if (step == StreamStep::Waiting) {
        partial_.items.push_back(std::move(fresh));
      }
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
    routing::track_sequence(decoded.value().seq, last_seq_, routing::quic_gap_warning);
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
  PartialStreams partial_;
  // Datagrams already taken from the connection, served one per pass like the rest.
  std::deque<quic::Bytes> taken_;
  std::variant<Nothing, Failure, Datagram, StreamPayload> next_;
  Result<void> end_;
  std::uint64_t last_seq_ = 0;
};

constexpr relay_session::ReceiveTexts receive_texts{log_target, "L2 QUIC: sent set_depth {} for {}",
                                                    "L2 QUIC: failed to send set_depth: {}",
                                                    "L2 QUIC: command channel closed for {}"};

// Steps 2 to 7 of the task for one run.
Awaitable<relay_session::RunEnd> run_once(FeedInputs& in) {
  auto running = connect_and_run(in);
  auto run = co_await std::move(running);
  if (run) {
    log::info(log_target, "L2 QUIC: clean disconnect for {}", in.symbol);
  } else {
    log::warn(log_target, "L2 QUIC connection error for {}: {}", in.symbol, run.error());
  }
  in.feed_connected->store(false);
  if (in.shutdown_rx.current()) co_return relay_session::RunEnd::TaskEnds;
  co_return relay_session::RunEnd::Reconnect;
}

}  // namespace

std::string auth_line(std::string_view api_key) {
  return R"({"action":"auth","api_key":)" + json_text::json_string(api_key) + "}\n";
}

std::string subscribe_line(std::string_view symbol, bool l1_only) {
  return fmt::format(R"({{"action":"{}","symbol":{}}})", l1_only ? "subscribe_l1" : "subscribe", json_text::json_string(symbol)) +
         "\n";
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
      if (in.shutdown_rx.poll_changed()) co_return Result<void>{};
      if (auto done = conn.poll_handshake()) {
        if (!*done) co_return Error{done->error()};
        break;
      }
      co_await sel.wait();
    }
  }
  log::info(log_target, "L2 QUIC: connected to {}", quic::format_address(target.address));

  // Every wait of the run gives way to the shutdown signal; the relay's flow control or a
  // missing reply must not keep a disconnected feed alive.
  auto opening = runtime::bounded(open_control(conn), &in.shutdown_rx, std::nullopt);
  auto opened = co_await std::move(opening);
  if (!std::holds_alternative<Result<quic::BidiStream>>(opened)) co_return Result<void>{};
  auto& control = std::get<Result<quic::BidiStream>>(opened);
  if (!control) co_return Error{control.error()};
  auto& control_tx = control.value().send;
  auto& control_rx = control.value().recv;

  auto send_line = [&in, &control_tx](std::string line) {
    return runtime::bounded(write_line(&control_tx, std::move(line)), &in.shutdown_rx, std::nullopt);
  };
  auto auth_sending = send_line(auth_line(in.api_key.value_or("")));
  auto auth_sent = co_await std::move(auth_sending);
  if (!std::holds_alternative<Result<void>>(auth_sent)) co_return Result<void>{};
  if (auto& w = std::get<Result<void>>(auth_sent); !w) co_return Error{w.error()};

  auto awaiting = runtime::bounded(quic::read_line(control_rx), &in.shutdown_rx, Clock::now() + in.auth_reply_timeout);
  auto reply = co_await std::move(awaiting);
  if (std::holds_alternative<runtime::StopSeen>(reply)) co_return Result<void>{};
  if (std::holds_alternative<runtime::TimedOut>(reply)) co_return Error{"QUIC auth reply timed out"};
  auto& line = std::get<Result<std::string>>(reply);
  if (!line) co_return Error{line.error()};
  if (line.value().find("\"ok\"") == std::string::npos) {
    co_return Error{fmt::format("QUIC auth failed: {}", line.value())};
  }

  std::vector<std::string> subscriptions{subscribe_line(in.symbol, in.l1_only)};
  if (in.luld_enabled) subscriptions.push_back(luld_line(in.symbol));
  for (auto& subscription : subscriptions) {
    auto sending = send_line(std::move(subscription));
    auto sent = co_await std::move(sending);
    if (!std::holds_alternative<Result<void>>(sent)) co_return Result<void>{};
    if (auto& w = std::get<Result<void>>(sent); !w) co_return Error{w.error()};
  }
  relay_session::mark_subscribed(in, log_target, "{} QUIC: authenticated and subscribed to {}{}");

  Receiving receiving(in, conn, control_tx);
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
