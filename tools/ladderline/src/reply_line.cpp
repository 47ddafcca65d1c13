#include "reply_line.hpp"

#include <fmt/format.h>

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
  if (text_.size() > max_reply_bytes) {
    text_ = "Response too large";
    return Step::Failed;
  }
  return Step::More;
}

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

}  // namespace ladderline::reply_line
