#include "quic_client.hpp"

#include <array>
#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "routing.hpp"

namespace ladderline::quic_client {

namespace {

using runtime::Awaitable;
using Clock = runtime::Clock;
using quic::Error;
using quic::Result;

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first invalid or incomplete sequence, in the wording of the usual UTF-8 error.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    else return invalid(1);
    if (i + 1 >= n) return incomplete();
    const unsigned char b1 = p[i + 1];
    bool second_ok = continuation(b1);
    if (width == 3) {
      second_ok = (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && continuation(b1)) ||
                  (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && continuation(b1));
    } else if (width == 4) {
      second_ok = (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && continuation(b1)) ||
                  (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
    }
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!continuation(p[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// The 3 s pause, raced against the shutdown signal in random order. True: connect again.
Awaitable<bool> pause_before_reconnect(runtime::WatchReceiver<bool>& shutdown_rx) {
  const auto deadline = Clock::now() + reconnect_delay;
  runtime::Select sel;
  for (;;) {
    sel.arm(shutdown_rx);
    const bool timer_first = coin();
    if (timer_first && Clock::now() >= deadline) co_return true;
    if (shutdown_rx.poll_changed()) co_return false;
    if (!timer_first && Clock::now() >= deadline) co_return true;
    co_await sel.wait_until(deadline);
  }
}

struct ReplySlot {
  std::optional<Result<std::string>> line;
};

Awaitable<void> read_reply_into(quic::RecvStream* recv, std::shared_ptr<ReplySlot> slot) {
  auto line = co_await read_line(*recv);
  slot->line = std::move(line);
}

struct ShutdownSeen {};
struct TimedOut {};
using Reply = std::variant<Result<std::string>, ShutdownSeen, TimedOut>;

// The authentication reply, bounded in time and cut short by the shutdown signal.
Awaitable<Reply> await_reply(quic::RecvStream& recv, FeedInputs& in) {
  auto slot = std::make_shared<ReplySlot>();
  auto reader = runtime::spawn(read_reply_into(&recv, slot));
  const auto deadline = Clock::now() + in.auth_reply_timeout;
  runtime::Select sel;
  for (;;) {
    sel.arm(in.shutdown_rx, reader);
    const bool shutdown = in.shutdown_rx.poll_changed().has_value();
    if (!shutdown && reader.finished()) co_return std::move(*slot->line);
    if (shutdown || Clock::now() >= deadline) {
      reader.abort();
      co_await reader.join();
      if (shutdown) co_return ShutdownSeen{};
      co_return TimedOut{};
    }
    co_await sel.wait_until(deadline);
  }
}

// One length-prefixed envelope; the stream is released on return. True: end the run.
Awaitable<bool> serve_uni_stream(quic::RecvStream stream, FeedInputs& in, std::uint64_t& last_seq) {
  std::array<std::uint8_t, 4> prefix{};
  auto head = co_await stream.read_exact(std::span<std::uint8_t>(prefix));
  if (!head) co_return false;
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > max_stream_payload) {
    log::warn(log_target, "QUIC reliable stream payload too large: {} bytes", length);
    co_return false;
  }
  auto body = co_await stream.read_exact(std::size_t{length});
  if (!body) co_return false;
  auto decoded = l2_types::L2Envelope::decode(std::span<const std::uint8_t>(body.value()));
  if (!decoded) {
    log::debug(log_target, "Failed to decode QUIC stream payload: {}", decoded.error());
    co_return false;
  }
  routing::track_sequence(decoded.value().seq, last_seq);
  auto routed = routing::dispatch_l2_message(std::move(decoded).value().body, in.senders);
  co_return co_await std::move(routed);
}

}  // namespace

std::string auth_line(std::string_view api_key) {
  return R"({"action":"auth","api_key":)" + json_string(api_key) + "}\n";
}

std::string subscribe_line(std::string_view symbol, bool l1_only) {
  return fmt::format(R"({{"action":"{}","symbol":{}}})", l1_only ? "subscribe_l1" : "subscribe", json_string(symbol)) +
         "\n";
}

std::string luld_line(std::string_view symbol) {
  return R"({"action":"subscribe_luld","symbol":)" + json_string(symbol) + "}\n";
}

std::string set_depth_line(std::string_view symbol, std::int32_t depth) {
  return fmt::format(R"({{"action":"set_depth","symbol":{},"depth":{}}})", json_string(symbol), depth) + "\n";
}

Awaitable<Result<std::string>> read_line(quic::RecvStream& recv) {
  std::string line;
  for (;;) {
    std::uint8_t byte = 0;
    auto n = co_await recv.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!n) co_return Error{fmt::format("read_line failed: {}", n.error())};
    if (n.value() == 0) co_return Error{"read_line failed: stream finished early"};
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
    if (line.size() > max_reply_bytes) co_return Error{"Response too large"};
  }
  if (auto bad = utf8_error(line)) co_return Error{*bad};
  co_return line;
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

  auto opened = co_await conn.open_bidi();
  if (!opened) co_return Error{opened.error()};
  auto& control_tx = opened.value().send;
  auto& control_rx = opened.value().recv;

  const std::string auth = auth_line(in.api_key.value_or(""));
  if (auto w = co_await control_tx.write_all(auth); !w) co_return Error{w.error()};
  auto reply = co_await await_reply(control_rx, in);
  if (std::holds_alternative<ShutdownSeen>(reply)) co_return Result<void>{};
  if (std::holds_alternative<TimedOut>(reply)) co_return Error{"QUIC auth reply timed out"};
  auto& line = std::get<Result<std::string>>(reply);
  if (!line) co_return Error{line.error()};
  if (line.value().find("\"ok\"") == std::string::npos) {
    co_return Error{fmt::format("QUIC auth failed: {}", line.value())};
  }

  const std::string subscription = subscribe_line(in.symbol, in.l1_only);
  if (auto w = co_await control_tx.write_all(subscription); !w) co_return Error{w.error()};
  if (in.luld_enabled) {
    const std::string luld = luld_line(in.symbol);
    if (auto w = co_await control_tx.write_all(luld); !w) co_return Error{w.error()};
  }
  in.feed_connected->store(true);
  log::info(log_target, "{} QUIC: authenticated and subscribed to {}{}", in.l1_only ? "L1" : "L2", in.symbol,
            in.luld_enabled ? " (with LULD)" : "");

  std::uint64_t last_seq = 0;
  bool watch_commands = true;
  auto datagrams = conn.datagram_source();
  auto uni_streams = conn.uni_stream_source();
  // Sources are probed first and armed only before sleeping: under load the loop never
  // subscribes. After arming every source is probed again, so no wake-up is lost.
  bool armed = false;
  // Datagrams already taken from the connection, served one per pass like the rest.
  std::deque<quic::Bytes> taken;
  for (;;) {
    if (auto event = in.shutdown_rx.poll_changed()) {
      // A signal whose sending side is gone can never be set again: stop as well.
      if (*event == runtime::WatchEvent::Closed || in.shutdown_rx.current()) {
        log::info(log_target, "L2 QUIC: shutdown signal for {}", in.symbol);
        conn.close(0, "shutdown");
        co_return Result<void>{};
      }
      continue;
    }

    if (watch_commands) {
      auto command = in.control_rx.try_recv();
      if (command.value) {
        const auto depth = std::get<l2_types::ControlCommand::SetDepth>(command.value->value).depth;
        const std::string line_out = set_depth_line(in.symbol, depth);
        if (auto w = co_await control_tx.write_all(line_out); w) {
          log::debug(log_target, "L2 QUIC: sent set_depth {} for {}", depth, in.symbol);
        } else {
          log::warn(log_target, "L2 QUIC: failed to send set_depth: {}", w.error());
        }
        continue;
      }
      if (command.closed) {
        log::debug(log_target, "L2 QUIC: command channel closed for {}", in.symbol);
        watch_commands = false;
        continue;
      }
    }

    if (taken.empty()) conn.take_datagrams(taken);
    std::optional<Result<quic::Bytes>> datagram;
    if (!taken.empty()) {
      datagram.emplace(std::move(taken.front()));
      taken.pop_front();
    } else {
      datagram = conn.try_recv_datagram();
    }
    if (datagram) {
      if (!*datagram) {
        log::error(log_target, "QUIC datagram read error: {}", datagram->error());
        co_return Error{datagram->error()};
      }
      auto decoded = l2_types::L2Envelope::decode(std::span<const std::uint8_t>(datagram->value()));
      if (!decoded) {
        log::debug(log_target, "Failed to decode QUIC datagram: {}", decoded.error());
        continue;
      }
      routing::track_sequence(decoded.value().seq, last_seq);
      auto routed = routing::dispatch_l2_message(std::move(decoded).value().body, in.senders);
      if (co_await std::move(routed)) co_return Result<void>{};
      continue;
    }

    if (auto stream = conn.try_accept_uni()) {
      if (!*stream) {
        log::error(log_target, "QUIC uni stream accept error: {}", stream->error());
        co_return Error{stream->error()};
      }
      auto serving = serve_uni_stream(std::move(*stream).value(), in, last_seq);
      if (co_await std::move(serving)) co_return Result<void>{};
      continue;
    }

    if (!armed) {
      if (watch_commands) {
        sel.arm(in.shutdown_rx, in.control_rx, datagrams, uni_streams);
      } else {
        sel.arm(in.shutdown_rx, datagrams, uni_streams);
      }
      armed = true;
      continue;
    }
    co_await sel.wait();
    armed = false;
  }
}

Awaitable<void> run_feed(FeedInputs in) {
  for (;;) {
    if (in.shutdown_rx.current()) {
      log::info(log_target, "L2 QUIC task: shutdown before connect for {}", in.symbol);
      co_return;
    }
    auto run = co_await connect_and_run(in);
    if (run) {
      log::info(log_target, "L2 QUIC: clean disconnect for {}", in.symbol);
    } else {
      log::warn(log_target, "L2 QUIC connection error for {}: {}", in.symbol, run.error());
    }
    in.feed_connected->store(false);
    if (in.shutdown_rx.current()) co_return;
    log::info(log_target, "L2 QUIC disconnected for {}, reconnecting in 3s...", in.symbol);
    if (!co_await pause_before_reconnect(in.shutdown_rx)) co_return;
  }
}

Subscription subscribe(std::string quic_url, std::optional<std::string> api_key, std::string symbol,
                       runtime::WatchReceiver<bool> shutdown_rx, bool luld_enabled, bool l1_only) {
  auto channels = feed::open_relay_channels();
  FeedInputs inputs;
  inputs.quic_url = std::move(quic_url);
  inputs.api_key = std::move(api_key);
  inputs.symbol = std::move(symbol);
  inputs.senders = std::move(channels.senders);
  inputs.control_rx = std::move(channels.control_rx);
  inputs.shutdown_rx = std::move(shutdown_rx);
  inputs.feed_connected = channels.feed_connected;
  inputs.l1_only = l1_only;
  inputs.luld_enabled = luld_enabled;
  runtime::spawn(run_feed(std::move(inputs)));
  return Subscription{std::move(channels.receivers), std::move(channels.control_tx), std::move(channels.feed_connected)};
}

}  // namespace ladderline::quic_client
