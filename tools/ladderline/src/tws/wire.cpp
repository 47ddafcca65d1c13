/*
 * Implements the framing and field codec of the TWS text protocol. A frame is a four-byte
 * big-endian length followed by a body, and a body is a run of NUL-terminated ASCII fields.
 * Outgoing bodies are built by FieldWriter, which formats each value as text; encode_hello,
 * encode_frame and encode_raw_frame add the length prefix. Incoming bytes are fed to FrameDecoder,
 * which cuts them into bodies. A FieldReader then walks one body field by field and latches the
 * first failure, so a decoder can check ok() once at the end.
 */
#include "tws/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ladderline::tws {

namespace {

// Writes the most significant byte first, as the length prefix requires: 300 becomes 00 00 01 2C.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Each byte goes through unsigned char first, so a byte such as 0x80 is not sign-extended into the
// upper bits.
std::uint32_t get_be32(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool is_decimal_notation(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A lone sign or "." has no digits and is rejected; "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // "1e" and "1e+" are rejected.
    if (exp_digits == 0) return false;
  }
  // Anything left over fails here, such as "inf", "nan", "0x1" or a trailing blank.
  return i == s.size();
}

// For text already known to be decimal notation: whether its magnitude is at least 1.
bool overflows(std::string_view s) {
  // Used only by parse_double, after from_chars reported out of range, to tell overflow from
  // underflow. s is non-empty because it already passed is_decimal_notation.
  std::size_t i = (s.front() == '+' || s.front() == '-') ? 1 : 0;
  std::int64_t order = 0;  // decimal exponent of the first significant digit, before the explicit exponent
  bool seen_significant = false;
  bool in_fraction = false;
  std::int64_t int_digits = 0, leading_fraction_zeros = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) {
      // Leading integer zeros are not significant, so "0012" counts two integer digits.
      if (seen_significant || s[i] != '0') ++int_digits, seen_significant = true;
    } else if (!seen_significant) {
      if (s[i] == '0') ++leading_fraction_zeros;
      else seen_significant = true;
    }
  }
  // This is the order of the first significant digit: "123.4" gives 2, and "0.005" gives -3
  // because of its two leading fraction zeros.
  order = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
  std::int64_t exponent = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // The exponent is capped at one billion so that a long run of digits cannot overflow int64.
    for (; i < s.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    if (neg) exponent = -exponent;
  }
  // Worked examples: "0.005e3" gives -3 + 3 = 0, a magnitude of 5, so true; "1e-400" gives -400,
  // so false.
  return order + exponent >= 0;
}

// Encodes one code point as 1 to 4 UTF-8 bytes: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads exactly the first four characters as hex digits of either case. Shorter input or any other
// character gives nullopt, so an escape with too few digits stays literal text.
std::optional<std::uint32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

// Each field ends in one NUL, so an empty view still writes one field, and empty() relies on that.
FieldWriter& FieldWriter::str(std::string_view s) {
  body_.append(s);
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::i32(std::int32_t v) { return str(fmt::format("{}", v)); }
FieldWriter& FieldWriter::i64(std::int64_t v) { return str(fmt::format("{}", v)); }
// fmt's default formatting gives the shortest text that reads back as the same double.
FieldWriter& FieldWriter::dbl(double v) { return str(fmt::format("{}", v)); }

// With the defaults the versions text is "v100..200" (9 bytes), so the hello is "API\0", then 00
// 00 00 09, then that text. Equal bounds write a single "v<n>".
std::string encode_hello(int min_version, int max_version) {
  std::string versions =
      min_version == max_version ? fmt::format("v{}", min_version) : fmt::format("v{}..{}", min_version, max_version);
  std::string out("API", 3);
  out.push_back('\0');
  put_be32(out, static_cast<std::uint32_t>(versions.size()));
  out.append(versions);
  return out;
}

std::string encode_frame(IdEncoding encoding, int message_id, std::string_view fields) {
  switch (encoding) {
    case IdEncoding::TextField: {
      std::string id = fmt::format("{}", message_id);
      std::string out;
      out.reserve(4 + id.size() + 1 + fields.size());
      // The length covers the id text, its NUL and the fields, but not the four prefix bytes: id
      // 71 with 5 field bytes gives 2 + 1 + 5 = 8.
      put_be32(out, static_cast<std::uint32_t>(id.size() + 1 + fields.size()));
      out.append(id);
      out.push_back('\0');
      out.append(fields);
      return out;
    }
  }
  // Reached only for a value outside the enumerators, which yields an empty string.
  return {};
}

std::string encode_raw_frame(std::string_view body) {
  std::string out;
  out.reserve(4 + body.size());
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

// buffer_ holds received bytes and start_ marks the first byte not yet handed out, so several
// frames from one feed are returned without moving memory.
FrameDecoder::Status FrameDecoder::next(std::string& body) {
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) {
    // Compaction happens only while waiting for more bytes; it drops the consumed prefix before
    // feed appends again.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return Status::NeedMore;
  }
  const std::uint32_t length = get_be32(buffer_.data() + start_);
  // start_ is not advanced here, so the oversized header stays in place and every later call
  // returns TooLarge again.
  if (length > max_frame_size) return Status::TooLarge;
  if (available - 4 < length) {
    // Compact so a long stream does not keep consumed bytes alive.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return Status::NeedMore;
  }
  // The body is copied out starting after the four length bytes.
  body.assign(buffer_, start_ + 4, length);
  start_ += 4 + length;
  // Once everything is consumed the buffer is simply cleared, which avoids erasing a prefix.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Status::Frame;
}

std::optional<std::string_view> FieldReader::next_field() {
  if (!ok_) return std::nullopt;
  const auto nul = rest_.find('\0');
  if (nul == std::string_view::npos) {
    // A body whose last field lacks its NUL is truncated.
    fail(true);
    return std::nullopt;
  }
  std::string_view field = rest_.substr(0, nul);
  rest_.remove_prefix(nul + 1);
  ++index_;
  return field;
}

// Only the first failure's position and kind are recorded; later failures just keep ok_ false.
void FieldReader::fail(bool truncated) {
  if (ok_) {
    failed_at_ = index_;
    truncated_ = truncated;
  }
  ok_ = false;
}

std::string_view FieldReader::str() {
  auto f = next_field();
  // A failed read gives an empty view, which looks like an empty field until ok() is checked.
  return f ? *f : std::string_view{};
}

std::int32_t FieldReader::i32() {
  auto f = next_field();
  if (!f) return 0;
  // An empty field is an unset number: it reads as 0 without marking a failure.
  if (f->empty()) return 0;
  auto v = parse_i64(*f);
  // Text that is not an integer, or one outside int32 such as "3000000000", fails the reader.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    // next_field already counted this field, so the index steps back to make failed_at() name the
    // bad field itself. For "5\0abc\0" read as two i32 values it reports 1.
    --index_;
    fail(false);
    return 0;
  }
  return static_cast<std::int32_t>(*v);
}

std::int64_t FieldReader::i64() {
  auto f = next_field();
  if (!f) return 0;
  if (f->empty()) return 0;
  auto v = parse_i64(*f);
  if (!v) {
    --index_;
    fail(false);
    return 0;
  }
  return *v;
}

double FieldReader::dbl() {
  auto f = next_field();
  if (!f) return 0.0;
  if (f->empty()) return 0.0;
  auto v = parse_double(*f);
  if (!v) {
    --index_;
    fail(false);
    return 0.0;
  }
  // Unlike decimal(), an empty field reads as 0 here, not NaN.
  if (*v == std::numeric_limits<double>::max()) return std::numeric_limits<double>::quiet_NaN();
  return *v;
}

double FieldReader::decimal() {
  auto f = next_field();
  if (!f) return 0.0;
  std::string text;
  text.reserve(f->size());
  // Thousands separators are dropped first: "1,234.5" reads as 1234.5.
  for (char c : *f)
    if (c != ',') text.push_back(c);
  // An empty field, or one holding only commas, is an unset size.
  if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (text == "9223372036854775807" || text == "-9223372036854775808")
    return std::numeric_limits<double>::quiet_NaN();
  auto v = parse_double(text);
  if (!v) {
    --index_;
    fail(false);
    return 0.0;
  }
  return *v;
}

void FieldReader::skip(int count) {
  // Reading past the end marks the reader failed as truncated, exactly as a missing field does.
  for (int i = 0; i < count; ++i) next_field();
}

std::string unescape_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      if (auto cp = hex4(text.substr(i + 2))) {
        std::uint32_t code = *cp;
        std::size_t used = 6;
        // A surrogate pair spells one code point above the basic plane.
        if (code >= 0xD800 && code <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
          if (auto low = hex4(text.substr(i + 8)); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            used = 12;
          }
        }
        // A surrogate left unpaired has no UTF-8 form and becomes U+FFFD.
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        append_utf8(out, code);
        i += used;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// from_chars rejects leading blanks and '+' and reports overflow, so "+5", " 5" and values beyond
// int64 give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing bytes, as in "12x", also fail, because the whole field must be consumed.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  // The notation check keeps out inf, nan and hex text that from_chars would otherwise accept.
  if (!is_decimal_notation(s)) return std::nullopt;
  // A leading '+' passes the notation check but is not taken by from_chars, so it is dropped here.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (p != s.data() + s.size()) return std::nullopt;
  // Worked examples: "1e400" becomes +infinity and "-1e-400" becomes -0.0, as decided by
  // overflows().
  if (ec == std::errc::result_out_of_range) {
    // Out-of-range decimal text still names a value: overflow to infinity, underflow to zero.
    const bool negative = s.front() == '-';
    return overflows(s) ? (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity())
                        : (negative ? -0.0 : 0.0);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace ladderline::tws
