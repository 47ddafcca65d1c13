#include "reference_decoder.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

// The relay rules read the plain way, in two passes: the whole envelope map is read and its
// entries kept, then the tag is found among them, then the fields are read. The library's
// decoder does this in one pass; tests check that it refuses and accepts exactly as this does.

namespace ladderline::l2_types {

namespace {

constexpr unsigned max_depth = 1023;

enum class Kind : std::uint8_t { Int, Float, Nil, Bool, Str, Bin, Array, Map, Ext, Reserved };

struct Token {
  Kind kind = Kind::Nil;
  std::uint8_t marker = 0;
  bool negative = false;  // Int: then `i` holds the value, else `u`
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  const std::uint8_t* data = nullptr;  // Str, Bin, Ext payload
  std::uint32_t length = 0;            // Str, Bin, Ext bytes; Array, Map entries
};

bool is_container(const Token& t) { return t.kind == Kind::Array || t.kind == Kind::Map; }

// The widths in which an integer names a variant or a field by index.
bool is_index_form(const Token& t) { return t.kind == Kind::Int && (t.marker <= 0x7f || t.marker == 0xcc || t.marker == 0xcf); }

std::string_view bytes_of(const Token& t) { return {reinterpret_cast<const char*>(t.data), t.length}; }

// ---- UTF-8 ----------------------------------------------------------------------------------

// Length of the well-formed sequence at p, or 0 with `bad` set to the length of its maximal
// ill-formed prefix (at least 1).
std::size_t utf8_sequence(const std::uint8_t* p, std::size_t n, std::size_t& bad) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t lower = k == 1 ? lo : 0x80;
    const std::uint8_t upper = k == 1 ? hi : 0xbf;
    if (k >= n || p[k] < lower || p[k] > upper) {
      bad = k;
      return 0;
    }
  }
  return len;
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  return out;
}

// ---- how refusals name what they found -------------------------------------------------------

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(const std::uint8_t* p, std::size_t n) {
  std::string out = "\"";
  for (std::size_t k = 0; k < n; ++k) {
    const char c = static_cast<char>(p[k]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (p[k] < 0x20 || p[k] == 0x7f) out += fmt::format("\\u{{{:x}}}", p[k]);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string found(const Token& t) {
  switch (t.kind) {
    case Kind::Int: return t.negative ? fmt::format("integer `{}`", t.i) : fmt::format("integer `{}`", t.u);
    case Kind::Float: return fmt::format("floating point `{}`", float_text(t.f));
    case Kind::Nil: return "unit value";
    case Kind::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Str:
      if (valid_utf8(t.data, t.length)) return "string " + quoted(t.data, t.length);
      return "byte array";
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "extension value";
    case Kind::Reserved: break;
  }
  return "reserved value";
}

// The MessagePack format names.
const char* marker_name(std::uint8_t m) {
  if (m <= 0x7f) return "positive fixint";
  if (m <= 0x8f) return "fixmap";
  if (m <= 0x9f) return "fixarray";
  if (m <= 0xbf) return "fixstr";
  if (m >= 0xe0) return "negative fixint";
  static constexpr std::array<const char*, 32> names = {
      "nil",      "never used (0xc1)", "false",     "true",     "bin 8",    "bin 16",   "bin 32",
      "ext 8",    "ext 16",            "ext 32",    "float 32", "float 64", "uint 8",   "uint 16",
      "uint 32",  "uint 64",           "int 8",     "int 16",   "int 32",   "int 64",   "fixext 1",
      "fixext 2", "fixext 4",          "fixext 8",  "fixext 16", "str 8",   "str 16",   "str 32",
      "array 16", "array 32",          "map 16",    "map 32"};
  return names[m - 0xc0];
}

constexpr std::string_view eof_marker = "error while reading marker byte: unexpected end of input";
constexpr std::string_view eof_data = "error while reading data: unexpected end of input";

// ---- the reader -----------------------------------------------------------------------------

class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  const std::uint8_t* position() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Reads one token: the marker and its fixed part, and for str/bin/ext their payload.
  bool next(Token& t, std::string& error) {
    if (p_ == end_) return fail(error, eof_marker);
    const std::uint8_t m = *p_++;
    t = Token{};
    t.marker = m;
    if (m <= 0x7f) return integer(t, m);
    if (m <= 0x8f) return container(t, Kind::Map, m & 0x0f);
    if (m <= 0x9f) return container(t, Kind::Array, m & 0x0f);
    if (m <= 0xbf) return payload(t, Kind::Str, m & 0x1f, error);
    if (m >= 0xe0) return signed_integer(t, static_cast<std::int8_t>(m));
    switch (m) {
      case 0xc0: t.kind = Kind::Nil; return true;
      case 0xc1: t.kind = Kind::Reserved; return true;
      case 0xc2: case 0xc3: t.kind = Kind::Bool; t.boolean = m == 0xc3; return true;
      case 0xc4: return sized_payload(t, Kind::Bin, 1, error);
      case 0xc5: return sized_payload(t, Kind::Bin, 2, error);
      case 0xc6: return sized_payload(t, Kind::Bin, 4, error);
      case 0xc7: return ext(t, 1, error);
      case 0xc8: return ext(t, 2, error);
      case 0xc9: return ext(t, 4, error);
      case 0xca: {
        std::uint64_t bits;
        if (!big_endian(4, bits, error)) return false;
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        t.kind = Kind::Float;
        t.f = static_cast<double>(f);
        return true;
      }
      case 0xcb: {
        std::uint64_t bits;
        if (!big_endian(8, bits, error)) return false;
        t.kind = Kind::Float;
        std::memcpy(&t.f, &bits, 8);
        return true;
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        std::uint64_t v;
        if (!big_endian(std::size_t{1} << (m - 0xcc), v, error)) return false;
        return integer(t, v);
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const std::size_t n = std::size_t{1} << (m - 0xd0);
        std::uint64_t v;
        if (!big_endian(n, v, error)) return false;
        // Sign-extend from n bytes.
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        const auto s = static_cast<std::int64_t>(v << shift) >> shift;
        return s < 0 ? signed_integer(t, s) : integer(t, static_cast<std::uint64_t>(s));
      }
      case 0xd4: return fixext(t, 1, error);
      case 0xd5: return fixext(t, 2, error);
      case 0xd6: return fixext(t, 4, error);
      case 0xd7: return fixext(t, 8, error);
      case 0xd8: return fixext(t, 16, error);
      case 0xd9: return sized_payload(t, Kind::Str, 1, error);
      case 0xda: return sized_payload(t, Kind::Str, 2, error);
      case 0xdb: return sized_payload(t, Kind::Str, 4, error);
      case 0xdc: case 0xdd: {
        std::uint64_t n;
        if (!big_endian(m == 0xdc ? 2 : 4, n, error)) return false;
        return container(t, Kind::Array, static_cast<std::uint32_t>(n));
      }
      default: {  // 0xde, 0xdf
        std::uint64_t n;
        if (!big_endian(m == 0xde ? 2 : 4, n, error)) return false;
        return container(t, Kind::Map, static_cast<std::uint32_t>(n));
      }
    }
  }

 private:
  static bool fail(std::string& error, std::string_view text) {
    error.assign(text);
    return false;
  }
  static bool integer(Token& t, std::uint64_t v) {
    t.kind = Kind::Int;
    t.u = v;
    return true;
  }
  static bool signed_integer(Token& t, std::int64_t v) {
    t.kind = Kind::Int;
    t.negative = true;
    t.i = v;
    return true;
  }
  static bool container(Token& t, Kind kind, std::uint32_t n) {
    t.kind = kind;
    t.length = n;
    return true;
  }
  bool big_endian(std::size_t n, std::uint64_t& v, std::string& error) {
    if (remaining() < n) return fail(error, eof_data);
    v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p_[k];
    p_ += n;
    return true;
  }
  bool payload(Token& t, Kind kind, std::uint64_t n, std::string& error) {
    if (remaining() < n) return fail(error, eof_data);
    t.kind = kind;
    t.data = p_;
    t.length = static_cast<std::uint32_t>(n);
    p_ += n;
    return true;
  }
  bool sized_payload(Token& t, Kind kind, std::size_t width, std::string& error) {
    std::uint64_t n;
    return big_endian(width, n, error) && payload(t, kind, n, error);
  }
  bool ext(Token& t, std::size_t width, std::string& error) {
    std::uint64_t n;
    return big_endian(width, n, error) && payload(t, Kind::Ext, n + 1, error);  // + type byte
  }
  bool fixext(Token& t, std::size_t n, std::string& error) { return payload(t, Kind::Ext, n + 1, error); }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// ---- decoding -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> tags = {"depth",    "trade",        "rt_volume", "contract_info",
                                                  "snapshot", "depth_status", "luld"};

template <std::size_t N>
using Names = std::array<std::string_view, N>;

constexpr Names<7> depth_fields = {"symbol", "position", "operation", "side", "price", "size", "exchange"};
constexpr Names<5> trade_fields = {"symbol", "time", "price", "size", "exchange"};
constexpr Names<3> rt_volume_fields = {"symbol", "total_volume", "vwap"};
constexpr Names<4> contract_info_fields = {"symbol", "long_name", "industry", "category"};
constexpr Names<3> snapshot_fields = {"symbol", "bids", "asks"};
constexpr Names<2> depth_status_fields = {"symbol", "message"};
constexpr Names<4> luld_fields = {"symbol", "limit_up", "limit_down", "indicator"};
constexpr Names<5> entry_fields = {"position", "side", "price", "size", "exchange"};

template <std::size_t N>
constexpr std::uint32_t all_but(std::initializer_list<std::size_t> optional) {
  std::uint32_t mask = (1u << N) - 1;
  for (std::size_t k : optional) mask &= ~(1u << k);
  return mask;
}

// One envelope entry other than the sequence key, held as a place in the input until the
// message is built.
struct Kept {
  const std::uint8_t* key;
  const std::uint8_t* value;
};

class KeptEntries {
 public:
  void push(Kept k) {
    if (size_ < inline_.size()) inline_[size_] = k;
    else overflow_.push_back(k);
    ++size_;
  }
  std::size_t size() const { return size_; }
  const Kept& operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : overflow_[i - inline_.size()]; }

 private:
  std::array<Kept, 24> inline_;
  std::vector<Kept> overflow_;
  std::size_t size_ = 0;
};

class Decoder {
 public:
  Decoder(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {}

  bool run(L2Envelope& out) {
    Reader r(begin_, end_);
    Token top;
    if (!r.next(top, error_)) return false;
    if (top.kind == Kind::Reserved) return marker(top);
    if (top.kind != Kind::Map) return type_error(top, "struct L2Envelope");

    KeptEntries kept;
    bool have_seq = false;
    for (std::uint32_t n = 0; n < top.length; ++n) {
      const std::uint8_t* key_at = r.position();
      Token key;
      if (!r.next(key, error_)) return false;
      if (key.kind == Kind::Reserved) return marker(key);
      if (is_container(key) || key.kind == Kind::Ext) return type_error(key, "field identifier");
      if ((key.kind == Kind::Str || key.kind == Kind::Bin) && bytes_of(key) == "seq") {
        if (have_seq) return duplicate("seq");
        Token v;
        if (!r.next(v, error_)) return false;
        if (!sequence_value(v, out.seq)) return false;
        have_seq = true;
        continue;
      }
      const std::uint8_t* value_at = r.position();
      Token v;
      if (!r.next(v, error_)) return false;
      if (!skip(r, v, 2)) return false;
      kept.push(Kept{key_at, value_at});
    }
    if (!have_seq) return missing("seq");
    return message(kept, out.body);
  }

  std::string& error() { return error_; }

 private:
  // ---- refusals
  bool set(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool type_error(const Token& t, std::string_view expected) {
    return set(fmt::format("invalid type: {}, expected {}", found(t), expected));
  }
  bool value_error(const Token& t, std::string_view expected) {
    return set(fmt::format("invalid value: {}, expected {}", found(t), expected));
  }
  bool length_error(std::uint64_t n, std::string_view expected) {
    return set(fmt::format("invalid length {}, expected {}", n, expected));
  }
  bool missing(std::string_view field) { return set(fmt::format("missing field `{}`", field)); }
  bool duplicate(std::string_view field) { return set(fmt::format("duplicate field `{}`", field)); }
  bool marker(const Token& t) { return set(fmt::format("wrong msgpack marker {}", marker_name(t.marker))); }

  Token at(const std::uint8_t* p) {
    Token t;
    Reader r(p, end_);
    r.next(t, error_);  // already read once without error
    return t;
  }

  // Steps over the contents of `t` (already read) whose nesting level is `level`.
  bool skip(Reader& r, const Token& t, unsigned level) {
    if (t.kind == Kind::Reserved) return marker(t);
    if (!is_container(t)) return true;
    if (level > max_depth) return set("depth limit exceeded");
    std::array<std::uint64_t, max_depth + 1> pending;
    std::size_t top = 0;
    pending[0] = t.kind == Kind::Map ? 2ull * t.length : t.length;
    for (;;) {
      if (pending[top] == 0) {
        if (top == 0) return true;
        --top;
        continue;
      }
      --pending[top];
      Token c;
      if (!r.next(c, error_)) return false;
      if (c.kind == Kind::Reserved) return marker(c);
      if (is_container(c)) {
        if (level + top + 1 > max_depth) return set("depth limit exceeded");
        pending[++top] = c.kind == Kind::Map ? 2ull * c.length : c.length;
      }
    }
  }

  bool sequence_value(const Token& v, std::uint64_t& seq) {
    switch (v.kind) {
      case Kind::Int:
        if (v.negative) return value_error(v, "u64");
        seq = v.u;
        return true;
      case Kind::Float:
      case Kind::Nil:
      case Kind::Bool: return type_error(v, "u64");
      default: return marker(v);
    }
  }

  // ---- the message
  bool message(const KeptEntries& kept, L2Message& out) {
    std::size_t tag_entry = kept.size();
    std::size_t kind = 0;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const Token key = at(kept[k].key);
      if ((key.kind != Kind::Str && key.kind != Kind::Bin) || bytes_of(key) != "type") continue;
      if (tag_entry != kept.size()) return duplicate("type");
      tag_entry = k;
      if (!variant(at(kept[k].value), kind)) return false;
    }
    if (tag_entry == kept.size()) return missing("type");

    switch (kind) {
      case 0: return build<L2Message::Depth>(kept, tag_entry, depth_fields, all_but<7>({6}), out, &Decoder::depth_field);
      case 1: return build<L2Message::Trade>(kept, tag_entry, trade_fields, all_but<5>({4}), out, &Decoder::trade_field);
      case 2: return build<L2Message::RtVolume>(kept, tag_entry, rt_volume_fields, all_but<3>({}), out, &Decoder::rt_volume_field);
      case 3: return build<L2Message::ContractInfo>(kept, tag_entry, contract_info_fields, all_but<4>({}), out, &Decoder::contract_info_field);
      case 4: return build<L2Message::Snapshot>(kept, tag_entry, snapshot_fields, all_but<3>({}), out, &Decoder::snapshot_field);
      case 5: return build<L2Message::DepthStatus>(kept, tag_entry, depth_status_fields, all_but<2>({}), out, &Decoder::depth_status_field);
      default: return build<L2Message::Luld>(kept, tag_entry, luld_fields, all_but<4>({3}), out, &Decoder::luld_field);
    }
  }

  bool variant(const Token& v, std::size_t& kind) {
    if (v.kind == Kind::Str || v.kind == Kind::Bin) {
      for (std::size_t k = 0; k < tags.size(); ++k) {
        if (bytes_of(v) == tags[k]) {
          kind = k;
          return true;
        }
      }
      return set(fmt::format("unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, "
                             "`contract_info`, `snapshot`, `depth_status`, `luld`",
                             lossy_utf8(v.data, v.length)));
    }
    if (is_index_form(v)) {
      if (v.u >= tags.size()) return value_error(v, "variant index 0 <= i < 7");
      kind = static_cast<std::size_t>(v.u);
      return true;
    }
    return type_error(v, "variant identifier");
  }

  // The field a key selects: its index, or -1 for a key to skip.
  template <std::size_t N>
  bool field_index(const Token& key, const Names<N>& names, int& index) {
    index = -1;
    if (key.kind == Kind::Str || key.kind == Kind::Bin) {
      for (std::size_t k = 0; k < N; ++k) {
        if (bytes_of(key) == names[k]) index = static_cast<int>(k);
      }
      return true;
    }
    if (is_index_form(key)) {
      if (key.u < N) index = static_cast<int>(key.u);
      return true;
    }
    return type_error(key, "field identifier");
  }

  template <std::size_t N>
  bool check_missing(const Names<N>& names, std::uint32_t seen, std::uint32_t required) {
    for (std::size_t k = 0; k < N; ++k) {
      if ((required & (1u << k)) && !(seen & (1u << k))) return missing(names[k]);
    }
    return true;
  }

  template <class Record, std::size_t N, class Field>
  bool build(const KeptEntries& kept, std::size_t tag_entry, const Names<N>& names, std::uint32_t required,
             L2Message& out, Field field) {
    Record record;
    std::uint32_t seen = 0;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (k == tag_entry) continue;
      int index;
      if (!field_index(at(kept[k].key), names, index)) return false;
      if (index < 0) continue;
      if (seen & (1u << index)) return duplicate(names[static_cast<std::size_t>(index)]);
      seen |= 1u << index;
      Reader r(kept[k].value, end_);
      if (!(this->*field)(record, index, r)) return false;
    }
    if (!check_missing(names, seen, required)) return false;
    out.value.template emplace<Record>(std::move(record));
    return true;
  }

  // ---- value rules
  bool value(Reader& r, Token& t) { return r.next(t, error_); }

  bool text(Reader& r, std::string& out) {
    Token t;
    if (!value(r, t)) return false;
    return text_of(t, out);
  }
  bool text_of(const Token& t, std::string& out) {
    if (t.kind != Kind::Str && t.kind != Kind::Bin) return type_error(t, "a string");
    if (!valid_utf8(t.data, t.length)) return value_error(t, "a string");
    out.assign(reinterpret_cast<const char*>(t.data), t.length);
    return true;
  }
  bool optional_text(Reader& r, std::optional<std::string>& out) {
    Token t;
    if (!value(r, t)) return false;
    if (t.kind == Kind::Nil) {
      out.reset();
      return true;
    }
    return text_of(t, out.emplace());
  }
  bool i32(Reader& r, std::int32_t& out) {
    Token t;
    if (!value(r, t)) return false;
    if (t.kind != Kind::Int) return type_error(t, "i32");
    if (t.negative ? t.i < std::numeric_limits<std::int32_t>::min()
                   : t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return value_error(t, "i32");
    }
    out = t.negative ? static_cast<std::int32_t>(t.i) : static_cast<std::int32_t>(t.u);
    return true;
  }
  bool i64(Reader& r, std::int64_t& out) {
    Token t;
    if (!value(r, t)) return false;
    if (t.kind != Kind::Int) return type_error(t, "i64");
    if (!t.negative && t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return value_error(t, "i64");
    }
    out = t.negative ? t.i : static_cast<std::int64_t>(t.u);
    return true;
  }
  bool f64(Reader& r, double& out) {
    Token t;
    if (!value(r, t)) return false;
    if (t.kind == Kind::Float) out = t.f;
    else if (t.kind == Kind::Int) out = t.negative ? static_cast<double>(t.i) : static_cast<double>(t.u);
    else return type_error(t, "f64");
    return true;
  }

  bool entries(Reader& r, std::vector<SnapshotEntry>& out) {
    Token t;
    if (!value(r, t)) return false;
    if (t.kind != Kind::Array) return type_error(t, "a sequence");
    // Every entry takes at least one byte, so a forged count cannot reserve past the input.
    out.reserve(std::min<std::size_t>(t.length, r.remaining()));
    for (std::uint32_t n = 0; n < t.length; ++n) {
      if (!entry(r, out.emplace_back())) return false;
    }
    return true;
  }

  bool entry_field(SnapshotEntry& e, int index, Reader& r) {
    switch (index) {
      case 0: return i32(r, e.position);
      case 1: return text(r, e.side);
      case 2: return f64(r, e.price);
      case 3: return i64(r, e.size);
      default: return text(r, e.exchange);
    }
  }

  bool entry(Reader& r, SnapshotEntry& e) {
    Token t;
    if (!value(r, t)) return false;
    if (t.kind == Kind::Array) {
      const std::uint32_t n = t.length;
      for (std::uint32_t k = 0; k < n && k < 5; ++k) {
        if (!entry_field(e, static_cast<int>(k), r)) return false;
      }
      if (n < 4) return length_error(n, "struct SnapshotEntry with 5 elements");
      if (n > 5) return length_error(n, "5 elements in sequence");
      return true;
    }
    if (t.kind != Kind::Map) return type_error(t, "struct SnapshotEntry");
    std::uint32_t seen = 0;
    for (std::uint32_t n = 0; n < t.length; ++n) {
      Token key;
      if (!value(r, key)) return false;
      int index;
      if (!field_index(key, entry_fields, index)) return false;
      if (index < 0) {
        Token skipped;
        if (!value(r, skipped) || !skip(r, skipped, 2)) return false;
        continue;
      }
      if (seen & (1u << index)) return duplicate(entry_fields[static_cast<std::size_t>(index)]);
      seen |= 1u << index;
      if (!entry_field(e, index, r)) return false;
    }
    return check_missing(entry_fields, seen, all_but<5>({4}));
  }

  // ---- the fields of each kind, by declaration index
  bool depth_field(L2Message::Depth& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return i32(r, m.position);
      case 2: return i32(r, m.operation);
      case 3: return text(r, m.side);
      case 4: return f64(r, m.price);
      case 5: return i64(r, m.size);
      default: return text(r, m.exchange);
    }
  }
  bool trade_field(L2Message::Trade& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return text(r, m.time);
      case 2: return f64(r, m.price);
      case 3: return i64(r, m.size);
      default: return text(r, m.exchange);
    }
  }
  bool rt_volume_field(L2Message::RtVolume& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return f64(r, m.total_volume);
      default: return f64(r, m.vwap);
    }
  }
  bool contract_info_field(L2Message::ContractInfo& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return text(r, m.long_name);
      case 2: return text(r, m.industry);
      default: return text(r, m.category);
    }
  }
  bool snapshot_field(L2Message::Snapshot& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return entries(r, m.bids);
      default: return entries(r, m.asks);
    }
  }
  bool depth_status_field(L2Message::DepthStatus& m, int index, Reader& r) {
    return index == 0 ? text(r, m.symbol) : text(r, m.message);
  }
  bool luld_field(L2Message::Luld& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return f64(r, m.limit_up);
      case 2: return f64(r, m.limit_down);
      default: return optional_text(r, m.indicator);
    }
  }

  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  std::string error_;
};

}  // namespace

namespace reference {

DecodeResult decode(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  Decoder decoder(p, p + text.size());
  L2Envelope envelope;
  if (decoder.run(envelope)) return DecodeResult(std::move(envelope));
  return DecodeResult(DecodeError{std::move(decoder.error())});
}

}  // namespace reference
}  // namespace ladderline::l2_types
