#pragma once
// The control stream the QUIC relay and the tunnel gateway share: the auth line both clients
// send first, and the one-line JSON replies, assembled byte by byte as they arrive.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ladderline::reply_line {

inline constexpr std::size_t max_reply_bytes = 4096;

// {"action":"auth","api_key":...} and a line feed.
std::string auth_line(std::string_view api_key);

// Up to a line feed (not kept), at most max_reply_bytes, UTF-8.
class ReplyLineReader {
 public:
  enum class Step { More, Done, Failed };
  Step push(std::uint8_t byte);
  // After Done: the line. After Failed: the error text.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The first invalid or incomplete sequence, in the wording of the usual UTF-8 error.
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace ladderline::reply_line
