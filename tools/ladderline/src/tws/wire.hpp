#pragma once
// Field encoding and framing of the TWS / IB Gateway socket API (text protocol).
// Message ids travel apart from the body fields so that the binary-id framing of newer
// servers can be added without touching any message encoder or decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ladderline::tws {

// Highest client version we advertise: the last server version that keeps the text protocol.
inline constexpr int max_client_version = 200;
inline constexpr int min_client_version = 100;
// Largest frame body either side accepts.
inline constexpr std::uint32_t max_frame_size = 0xFFFFFF;

// How a message id is written at the front of a frame body.
enum class IdEncoding {
  TextField,  // server versions up to 200: the id is the first NUL-terminated field
};

// Builds a message body: every field is ASCII text followed by one NUL.
class FieldWriter {
 public:
  FieldWriter& str(std::string_view s);
  FieldWriter& i32(std::int32_t v);
  FieldWriter& i64(std::int64_t v);
  FieldWriter& dbl(double v);
  FieldWriter& boolean(bool v) { return i32(v ? 1 : 0); }
  FieldWriter& empty() { return str({}); }
  const std::string& body() const { return body_; }
  std::string take() { return std::move(body_); }

 private:
  std::string body_;
};

// The client's first bytes: "API\0", a big-endian length and "v<min>..<max>".
std::string encode_hello(int min_version = min_client_version, int max_version = max_client_version);

// Length prefix plus body; the message id goes in front of `fields` as the encoding requires.
std::string encode_frame(IdEncoding encoding, int message_id, std::string_view fields);
// Length prefix plus an already complete body (the handshake reply has no message id).
std::string encode_raw_frame(std::string_view body);

// Reassembles length-prefixed frames from a byte stream split anyhow.
class FrameDecoder {
 public:
  enum class Status { Frame, NeedMore, TooLarge };
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // On Frame, `body` holds the next frame's body (valid until the next call).
  Status next(std::string& body);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Reads the NUL-terminated fields of one body by position. Any read past the end or of a
// field that does not parse marks the reader failed; later reads then fail too, so a decoder
// can read a whole message and check `ok()` once.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body) : rest_(body) {}

  std::string_view str();
  std::string owned_str() { return std::string(str()); }
  // Empty fields read as 0, as the gateway leaves unset numbers empty.
  std::int32_t i32();
  std::int64_t i64();
  // The "unset" value 1.7976931348623157E308 reads as NaN, like an absent number.
  double dbl();
  // Sizes: a decimal text that may hold "," separators; the "unset" sentinels read as NaN.
  double decimal();
  bool boolean() { return i32() != 0; }
  void skip(int count = 1);

  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }
  // Index of the field that failed (0 = first), for error texts.
  int failed_at() const { return failed_at_; }
  // True when the failure was a missing field rather than one that did not parse.
  bool truncated() const { return truncated_; }
  int position() const { return index_; }

 private:
  std::optional<std::string_view> next_field();
  void fail(bool truncated);

  std::string_view rest_;
  bool ok_ = true;
  int index_ = 0;
  int failed_at_ = -1;
  bool truncated_ = false;
};

// Decodes the "\uXXXX" escapes that servers from version 153 put in error texts and long names.
std::string unescape_unicode(std::string_view text);

// Strict whole-field number parsing (no blanks, no "+", no trailing bytes).
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<double> parse_double(std::string_view s);

}  // namespace ladderline::tws
