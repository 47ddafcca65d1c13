/*
 * Builds the auth line and assembles one reply line byte by byte, checking its length as it grows
 * and its UTF-8 at the line feed; on failure the buffer holds the error text instead of the line.
 */
#include "reply_line.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace ladderline::reply_line {

ReplyLineReader::Step ReplyLineReader::push(std::uint8_t byte) {
  if (byte == '\n') {
    if (auto bad = utf8_error(text_)) {
      text_ = std::move(*bad);
      return Step::Failed;
    }
    return Step::Done;
  }
  text_.push_back(static_cast<char>(byte));
  // The check follows the append, so a line of exactly max_reply_bytes bytes before its line feed
  // passes and one byte more fails.
  if (text_.size() > max_reply_bytes) {
    text_ = "Response too large";
    return Step::Failed;
  }
  return Step::More;
}

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = json_text::utf8_sequence_length(s, i, &bad);
    if (n != 0) {
      i += n;
      continue;
    }
    // A sequence that starts well and is good up to the end of the text is cut short.
    const auto lead = static_cast<unsigned char>(s[i]);
    // Only a valid lead byte whose bad run reaches the end counts as cut short.
    if (lead >= 0xC2 && lead <= 0xF4 && i + bad == s.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
  }
  return std::nullopt;
}

std::string auth_line(std::string_view api_key) {
  return R"({"action":"auth","api_key":)" + json_text::json_string(api_key) + "}\n";
}

}  // namespace ladderline::reply_line
