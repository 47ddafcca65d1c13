#pragma once
// One WebSocket connection of the relay client over Boost.Beast, plain or over TLS: the connect
// (name look-up on the blocking pool, TCP, TLS, the opening handshake), the frames the feed task
// reads on its own strand, and the text and close frames it writes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/runtime.hpp"

namespace ladderline::ws_stream {

// Where a connect URL points.
struct Endpoint {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
  bool host_is_ip = false;
};

// The endpoint, or why the URL is not one.
std::variant<Endpoint, std::string> parse_url(std::string_view url);

// What a read brought.
struct Frame {
  enum class Kind { Binary, Text, Ended, Failed };
  Kind kind = Kind::Ended;
  std::string_view bytes;  // Binary, Text: valid until the next read starts
  std::string error;       // Failed: the read error's text
};

// A connection, used by the task that made it and on that task's strand only.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Starts reading the next frame unless a read is under way or its frame not yet taken.
  void read_next();
  // The frame of the finished read, once.
  std::optional<Frame> take_frame();
  // Woken when a read finishes.
  void subscribe(const std::shared_ptr<runtime::Waiter>& w);
  // While a frame has begun to arrive and is not complete: when its last byte came.
  std::optional<runtime::Clock::time_point> frame_stalled_since() const;

  // One whole text frame, flushed; the error's text on failure.
  runtime::Awaitable<std::optional<std::string>> send_text(const std::string& text);
  // A close frame without a status code, flushed, then the connection released; the relay's
  // answer is not awaited and a failure is ignored.
  runtime::Awaitable<void> close_and_release();
  void release();

 private:
  std::shared_ptr<Impl> impl_;
};

struct Connected {
  std::optional<Stream> stream;      // on success
  std::optional<std::string> error;  // on failure, led by the step that failed
  bool shutdown = false;             // the shutdown signal changed first
};

// The executor for a task that reads through a Stream: frames arrive as a chain of handlers on
// the task's strand, and as continuations they stay on the worker that runs them instead of
// waking another worker for every frame.
boost::asio::any_io_executor feed_executor();

// The connect, raced against a change of the shutdown signal, which is looked at first, and
// bounded as a whole by `timeout`: a relay that takes TCP and then answers nothing, or drips its
// answer, must not pass for connected. Runs on the calling task's strand.
runtime::Awaitable<Connected> connect(const Endpoint& ep, runtime::WatchReceiver<bool>& shutdown_rx,
                                      std::chrono::milliseconds timeout);

}  // namespace ladderline::ws_stream
