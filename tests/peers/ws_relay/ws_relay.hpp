#pragma once
// A scriptable market-data relay over WebSocket for tests, benchmarks and the demo feed: plain
// "ws" or "wss" with a given certificate, on port 0 of 127.0.0.1, served by its own thread.
// It records what clients send and sends what the caller scripts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ladderline::peers {

using std::chrono::milliseconds;

struct WsRelayOptions {
  // Both empty: plain WebSocket. Both set: TLS with this chain and key (PEM files).
  std::string cert_chain_file;
  std::string private_key_file;
  // Small segments and a small receive buffer, so that a client cannot write a large frame at once.
  bool narrow_window = false;
};

// How the relay answers the next opening handshakes.
enum class HandshakeMode {
  Accept,
  Refuse,          // reads the request, answers 403 Forbidden and closes
  Stall,                // accepts TCP and never answers (not even the TLS handshake)
  AcceptThenResetOnData, // answers 101, then resets the TCP connection once the client sends data
  Drip                   // reads the request, then writes the 101 answer a byte at a time, never ending it
};

// One client connection that reached the relay (Stall connections have no request).
class WsRelayConnection {
 public:
  virtual ~WsRelayConnection() = default;

  // The request target of the opening handshake, exactly as received.
  virtual std::string target() const = 0;
  // Every text frame received, in order.
  virtual std::vector<std::string> texts() const = 0;
  virtual bool wait_texts(std::size_t count, milliseconds limit) const = 0;
  // Payloads of the pong frames received.
  virtual std::vector<std::string> pongs() const = 0;
  virtual bool wait_pongs(std::size_t count, milliseconds limit) const = 0;
  // A close frame from the client: whether one came, and its status code (0: none given).
  virtual bool wait_close_frame(milliseconds limit) const = 0;
  virtual std::optional<std::uint16_t> close_code() const = 0;
  // The TCP connection is gone (closed by either side, or failed).
  virtual bool wait_ended(milliseconds limit) const = 0;
  virtual bool ended() const = 0;
  virtual std::chrono::steady_clock::time_point accepted_at() const = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> ended_at() const = 0;

  // Queued in order and written by the relay's thread.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void send_ping(std::string payload) = 0;
  // Bytes written as they are below the WebSocket layer (a frame of one's own making, or part
  // of one).
  virtual void send_raw(std::string bytes) = 0;
  // A close frame with status 1000; the relay keeps reading until the client closes.
  virtual void send_close() = 0;
  // Closes the TCP connection without a close frame: orderly (FIN) or by a reset (RST).
  virtual void drop() = 0;
  virtual void reset() = 0;
  // `count` binary frames cycling through `payloads`, written in large raw chunks as fast as the
  // socket takes them (the benchmark's source).
  virtual void blast_binary(std::vector<std::string> payloads, std::uint64_t count) = 0;
};

class WsRelayServer {
 public:
  using TextHandler = std::function<void(WsRelayConnection&, const std::string&)>;

  explicit WsRelayServer(WsRelayOptions options = {});
  ~WsRelayServer();
  WsRelayServer(const WsRelayServer&) = delete;
  WsRelayServer& operator=(const WsRelayServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>"; with TLS "wss://<host>:<port><path>".
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  void set_handshake(HandshakeMode mode);
  // Called on the relay's thread for every text frame, after it has been recorded.
  void on_text(TextHandler handler);

  // TCP connections accepted so far.
  std::size_t accepted() const;
  bool wait_accepted(std::size_t count, milliseconds limit) const;
  // Connections whose handshake request was read, in order (index 0 first).
  std::size_t connection_count() const;
  std::shared_ptr<WsRelayConnection> wait_connection(std::size_t index, milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ladderline::peers
