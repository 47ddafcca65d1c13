/*
 * Checks UTF-8 strictly and writes JSON strings. `utf8_sequence_length` is the one rule: it
 * classifies the lead byte and narrows the range allowed for the second byte. `valid_utf8` walks a
 * text with it. `append_json_string` uses its `bad` length to turn each ill-formed run into one
 * U+FFFD, escapes quotes, backslashes and control characters, and copies everything else
 * unchanged.
 */
#include "json_text.hpp"

namespace ladderline::json_text {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode code points below 0x80 again (overlong
  // forms).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // E0 needs a second byte of at least A0, which rejects overlong three-byte forms. ED allows at
    // most 9F, which excludes the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // F0 needs a second byte of at least 90, which rejects overlong forms. F4 allows at most 8F,
    // capping at U+10FFFF, and F5 and above fall to the else branch.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const bool present = i + k < s.size();
    const unsigned b = present ? static_cast<unsigned char>(s[i + k]) : 0u;
    // `bad = k` counts the valid prefix before the failing byte. For example, in E2 82 41 the
    // check fails at k = 2, so E2 82 becomes one U+FFFD and 41 is read next. At the end of the
    // input, the missing bytes fail the same way.
    if (!present || (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))) {
      if (bad) *bad = k;
      return 0;
    }
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Texts from the brokerage path are not checked upstream: a bad sequence must not make
      // the whole payload unreadable, so each maximal ill-formed subsequence becomes one U+FFFD
      // (the Unicode and WHATWG practice, and what the JSON library's replacement does).
      std::size_t bad = 0;
      const std::size_t n = utf8_sequence_length(text, i, &bad);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // `bad` is at least 1, so the loop always advances.
        i += bad;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace ladderline::json_text
