#include "l2_types.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "json_text.hpp"

// The relay model depends on how each value was encoded (a variant index counts only in some
// integer widths), so this reader works on MessagePack tokens itself instead of a generic
// object tree. It reads in place and allocates only for the texts and lists it returns.

namespace ladderline::l2_types {

namespace {

constexpr unsigned max_depth = 1023;

enum class Kind : std::uint8_t { Int, Float, Nil, Bool, Str, Bin, Array, Map, Ext, Reserved };

// Only the fields of its kind are set: building a whole token per value costs the decoder a
// store-forwarding stall on every read.
struct Token {
  Kind kind;
  std::uint8_t marker;
  bool negative;  // Int: then `i` holds the value, else `u`
  bool boolean;
  std::uint32_t length;  // Str, Bin, Ext bytes; Array, Map entries
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    const std::uint8_t* data;  // Str, Bin, Ext payload
  };
};

bool is_container(const Token& t) { return t.kind == Kind::Array || t.kind == Kind::Map; }

// The widths in which an integer names a variant or a field by index.
bool is_index_form(const Token& t) { return t.kind == Kind::Int && (t.marker <= 0x7f || t.marker == 0xcc || t.marker == 0xcf); }

// A field name, tag or key with its first eight bytes packed into one word: keys are matched
// against a handful of names, and comparing words keeps that to a few instructions per name.
struct Name {
  std::string_view text;
  std::uint64_t head;
};

constexpr std::uint64_t head_of(const std::uint8_t* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t k = 0; k < n && k < 8; ++k) w |= static_cast<std::uint64_t>(p[k]) << (8 * k);
  return w;
}
constexpr Name name(std::string_view text) {
  std::uint64_t w = 0;
  for (std::size_t k = 0; k < text.size() && k < 8; ++k) {
    w |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(text[k])) << (8 * k);
  }
  return Name{text, w};
}

// The bytes of a str or bin token, packed once for all the names it is compared with.
struct KeyBytes {
  const std::uint8_t* data;
  std::uint32_t length;
  std::uint64_t head;
};
// `end` is the end of the payload: eight bytes are loaded at once when they lie inside it.
inline __attribute__((always_inline)) KeyBytes key_bytes(const Token& t, const std::uint8_t* end) {
  if (end - t.data >= 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    if (t.length < 8) w &= (std::uint64_t{1} << (8 * t.length)) - 1;
    return KeyBytes{t.data, t.length, w};
  }
  return KeyBytes{t.data, t.length, head_of(t.data, t.length)};
}

inline __attribute__((always_inline)) bool matches(const KeyBytes& key, const Name& n) {
  if (key.length != n.text.size() || key.head != n.head) return false;
  for (std::size_t k = 8; k < key.length; ++k) {
    if (key.data[k] != static_cast<std::uint8_t>(n.text[k])) return false;
  }
  return true;
}

// ---- UTF-8 ----------------------------------------------------------------------------------

std::string_view as_text(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

bool valid_utf8_slow(const std::uint8_t* p, std::size_t n) {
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
    const std::size_t len = json_text::utf8_sequence_length(as_text(p, n), i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Relay texts are short and ASCII.
inline bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  if (n <= 16) {
    std::uint8_t any = 0;
    for (std::size_t k = 0; k < n; ++k) any |= p[k];
    if (any < 0x80) return true;
  }
  return valid_utf8_slow(p, n);
}

std::string lossy_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = json_text::utf8_sequence_length(as_text(p, n), i, &bad);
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

std::string quoted(const std::uint8_t* p, std::size_t n) { return json_text::json_string(as_text(p, n)); }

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
    // The forms a relay message is mostly made of, inline.
    if (p_ != end_) {
      const std::uint8_t m = *p_;
      if (m <= 0x7f) {
        ++p_;
        t.marker = m;
        t.negative = false;
        return integer(t, m);
      }
      if ((m & 0xe0) == 0xa0 && remaining() > std::size_t{m & 0x1fu}) {
        ++p_;
        t.marker = m;
        t.negative = false;
        t.kind = Kind::Str;
        t.data = p_;
        t.length = m & 0x1fu;
        p_ += t.length;
        return true;
      }
      if (m >= 0xcc && m <= 0xcf && remaining() > (std::size_t{1} << (m - 0xcc))) {
        const std::size_t n = std::size_t{1} << (m - 0xcc);
        std::uint64_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) v = (v << 8) | p_[k];
        p_ += n + 1;
        t.marker = m;
        t.negative = false;
        return integer(t, v);
      }
      if (m == 0xcb && remaining() >= 9) {
        std::uint64_t bits;
        std::memcpy(&bits, p_ + 1, 8);
        if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
        p_ += 9;
        t.marker = m;
        t.negative = false;
        t.kind = Kind::Float;
        std::memcpy(&t.f, &bits, 8);
        return true;
      }
    }
    return next_slow(t, error);
  }

 private:
  __attribute__((noinline)) bool next_slow(Token& t, std::string& error) {
    if (p_ == end_) return fail(error, eof_marker);
    const std::uint8_t m = *p_++;
    t.marker = m;
    t.negative = false;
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
//
// One pass over the envelope map. Entries that precede the tag are kept (as places in the
// input) and read once the kind is known; entries after it are converted on the spot. A field
// refusal met on the spot is held back, since refusals of the envelope itself (sequence key,
// key types, markers, nesting, truncation), of the tag and of earlier entries outrank it.

constexpr Name tags[7] = {name("depth"),    name("trade"),        name("rt_volume"), name("contract_info"),
                          name("snapshot"), name("depth_status"), name("luld")};

// A collision-free slot for each name of one table, found at compile time, so that a key is
// compared with one candidate name only.
struct NameSlots {
  std::uint64_t multiplier = 0;
  std::array<std::int8_t, 32> slot{};
};

constexpr std::size_t slot_of(std::uint64_t head, std::size_t length, std::uint64_t multiplier) {
  return static_cast<std::size_t>(((head ^ length) * multiplier) >> 59);
}

constexpr NameSlots make_slots(const Name* names, std::size_t n) {
  // Multipliers from a linear congruential sequence: neighbouring odd numbers would place short
  // names in the same slots for ages.
  for (std::uint64_t m = 0x9e3779b97f4a7c15ULL;; m = (m * 6364136223846793005ULL + 1442695040888963407ULL) | 1) {
    NameSlots t;
    t.multiplier = m;
    for (auto& e : t.slot) e = -1;
    bool clash = false;
    for (std::size_t k = 0; k < n && !clash; ++k) {
      auto& e = t.slot[slot_of(names[k].head, names[k].text.size(), m)];
      if (e >= 0) clash = true;
      e = static_cast<std::int8_t>(k);
    }
    if (!clash) return t;
  }
}
template <std::size_t N>
constexpr NameSlots make_slots(const Name (&names)[N]) {
  return make_slots(names, N);
}

struct Fields {
  const Name* names;
  std::size_t count;
  std::uint32_t required;
  NameSlots slots;
};

constexpr Name depth_names[] = {name("symbol"), name("position"), name("operation"), name("side"),
                                name("price"),  name("size"),     name("exchange")};
constexpr Name trade_names[] = {name("symbol"), name("time"), name("price"), name("size"), name("exchange")};
constexpr Name rt_volume_names[] = {name("symbol"), name("total_volume"), name("vwap")};
constexpr Name contract_info_names[] = {name("symbol"), name("long_name"), name("industry"), name("category")};
constexpr Name snapshot_names[] = {name("symbol"), name("bids"), name("asks")};
constexpr Name depth_status_names[] = {name("symbol"), name("message")};
constexpr Name luld_names[] = {name("symbol"), name("limit_up"), name("limit_down"), name("indicator")};
constexpr Name entry_names[] = {name("position"), name("side"), name("price"), name("size"), name("exchange")};

// Every field is required except `exchange` and `indicator`.
constexpr Fields kind_fields[7] = {
    {depth_names, 7, 0x3f, make_slots(depth_names)},
    {trade_names, 5, 0x0f, make_slots(trade_names)},
    {rt_volume_names, 3, 0x07, make_slots(rt_volume_names)},
    {contract_info_names, 4, 0x0f, make_slots(contract_info_names)},
    {snapshot_names, 3, 0x07, make_slots(snapshot_names)},
    {depth_status_names, 2, 0x03, make_slots(depth_status_names)},
    {luld_names, 4, 0x07, make_slots(luld_names)},
};
constexpr Fields entry_fields = {entry_names, 5, 0x0f, make_slots(entry_names)};
constexpr NameSlots tag_slots = make_slots(tags);

// The keys of the envelope map once the kind is known: its fields, then "seq" and "type", so
// that one look-up classifies every key.
struct EnvelopeKeys {
  std::array<Name, 9> names{};
  std::size_t fields = 0;  // "seq" is at this index, "type" after it
  NameSlots slots;
};
constexpr EnvelopeKeys envelope_keys(const Fields& f) {
  EnvelopeKeys k;
  for (std::size_t i = 0; i < f.count; ++i) k.names[i] = f.names[i];
  k.fields = f.count;
  k.names[f.count] = name("seq");
  k.names[f.count + 1] = name("type");
  k.slots = make_slots(k.names.data(), f.count + 2);
  return k;
}
constexpr Fields no_fields = {nullptr, 0, 0, {}};
// Before the tag: "seq" and "type" only.
constexpr EnvelopeKeys bare_keys = envelope_keys(no_fields);
constexpr EnvelopeKeys kind_keys[7] = {envelope_keys(kind_fields[0]), envelope_keys(kind_fields[1]),
                                       envelope_keys(kind_fields[2]), envelope_keys(kind_fields[3]),
                                       envelope_keys(kind_fields[4]), envelope_keys(kind_fields[5]),
                                       envelope_keys(kind_fields[6])};

constexpr std::size_t no_entry = std::numeric_limits<std::size_t>::max();

// One envelope entry that precedes the tag, held as a place in the input.
struct Kept {
  const std::uint8_t* key;
  const std::uint8_t* value;
  std::size_t entry;  // its place in the map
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
  std::array<Kept, 16> inline_;
  std::vector<Kept> overflow_;
  std::size_t size_ = 0;
};

class Decoder {
 public:
  Decoder(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {}

  bool run(L2Envelope& out) {
    out_ = &out;
    Reader r(begin_, end_);
    Token top;
    if (!r.next(top, error_)) return false;
    if (top.kind == Kind::Reserved) return marker(top);
    if (top.kind != Kind::Map) return type_error(top, "struct L2Envelope");
    count_ = top.length;
    KeptEntries kept;
    return pass<no_kind>(r, 0, kept);
  }

  std::string& error() { return error_; }

 private:
  static constexpr std::size_t no_kind = 7;

  // The envelope map from entry `n` on. Until the tag has selected a kind (K == no_kind) the
  // entries are kept; once it has, the pass goes on in the kind's own instance, which converts
  // them on the spot.
  template <std::size_t K>
  bool pass(Reader& r, std::size_t n, KeptEntries& kept) {
    constexpr bool known = K != no_kind;
    const EnvelopeKeys& keys = known ? kind_keys[K % 7] : bare_keys;
    const auto seq_index = static_cast<int>(keys.fields);
    for (; n < count_; ++n) {
      const std::uint8_t* key_at = r.position();
      Token key;
      if (!r.next(key, error_)) return false;
      if (key.kind == Kind::Reserved) return marker(key);
      if (is_container(key) || key.kind == Kind::Ext) return type_error(key, "field identifier");
      int named_index = -1;
      if (key.kind == Kind::Str || key.kind == Kind::Bin) {
        const KeyBytes bytes = key_bytes(key, end_);
        const int k = keys.slots.slot[slot_of(bytes.head, bytes.length, keys.slots.multiplier)];
        if (k >= 0 && matches(bytes, keys.names[k])) named_index = k;
        if (named_index == seq_index) {
          if (have_seq_) return duplicate("seq");
          Token v;
          if (!r.next(v, error_) || !sequence_value(v, out_->seq)) return false;
          have_seq_ = true;
          continue;
        }
        if (named_index == seq_index + 1) {
          if (!known && !tag_seen_) {
            tag_seen_ = true;
            if (!tag(r)) return false;
            if (kind_ != no_kind) return pass_of_kind(r, n + 1, kept);
          } else {
            duplicate_tag_ = true;
            if (!skip_value(r)) return false;
          }
          continue;
        }
      }
      if constexpr (known) {
        if (held_) {
          if (!skip_value(r)) return false;
        } else if (!on_the_spot<K>(r, key, named_index, n)) {
          return false;
        }
      } else if (!tag_seen_) {
        kept.push(Kept{key_at, r.position(), n});
        if (!skip_value(r)) return false;
      } else if (!skip_value(r)) {  // the tag was refused
        return false;
      }
    }
    return finish(kept);
  }

  bool pass_of_kind(Reader& r, std::size_t n, KeptEntries& kept) {
    switch (kind_) {
      case 0: return pass<0>(r, n, kept);
      case 1: return pass<1>(r, n, kept);
      case 2: return pass<2>(r, n, kept);
      case 3: return pass<3>(r, n, kept);
      case 4: return pass<4>(r, n, kept);
      case 5: return pass<5>(r, n, kept);
      default: return pass<6>(r, n, kept);
    }
  }

  // After the map: what the envelope lacks, then the tag, then the entries kept before the tag,
  // then what was held back from the entries after it.
  bool finish(const KeptEntries& kept) {
    if (!have_seq_) return missing("seq");
    if (!tag_seen_) return missing("type");
    if (kind_ == no_kind) return set(std::move(*tag_error_));
    if (duplicate_tag_) return duplicate("type");

    const Fields& fields = kind_fields[kind_];
    std::uint32_t seen = 0;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      int index;
      if (!field_index(at(kept[k].key), fields, index)) return false;
      if (index < 0) continue;
      const std::uint32_t bit = 1u << index;
      if (seen & bit) return duplicate(fields.names[index].text);
      seen |= bit;
      Reader rv(kept[k].value, end_);
      if (!convert(index, rv)) return false;
    }
    // An entry after the tag that repeats a field of an earlier one.
    std::size_t repeat = no_entry;
    int repeated = -1;
    for (std::uint32_t both = seen & spot_seen_; both != 0; both &= both - 1) {
      const int f = std::countr_zero(both);
      if (spot_entry_[f] < repeat) {
        repeat = spot_entry_[f];
        repeated = f;
      }
    }
    if (repeated >= 0 && (!held_ || repeat <= held_entry_)) return duplicate(fields.names[repeated].text);
    if (held_) return set(std::move(*held_error_));
    return check_missing(fields, seen | spot_seen_);
  }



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
    r.next(t, error_);  // read once already without error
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
  // One value of the envelope map (level 2), contents included.
  bool skip_value(Reader& r) {
    Token v;
    return r.next(v, error_) && skip(r, v, 2);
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

  // ---- the tag: its refusal waits for the end of the envelope map
  bool tag(Reader& r) {
    Token v;
    if (!r.next(v, error_)) return false;
    if (v.kind == Kind::Reserved) return marker(v);
    std::size_t kind = no_kind;
    if (v.kind == Kind::Str || v.kind == Kind::Bin) {
      const KeyBytes bytes = key_bytes(v, end_);
      const int k = tag_slots.slot[slot_of(bytes.head, bytes.length, tag_slots.multiplier)];
      if (k >= 0 && matches(bytes, tags[k])) kind = static_cast<std::size_t>(k);
      if (kind == no_kind) {
        tag_error_ = fmt::format(
            "unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
            "`depth_status`, `luld`",
            lossy_utf8(v.data, v.length));
      }
    } else if (is_index_form(v)) {
      if (v.u < 7) kind = static_cast<std::size_t>(v.u);
      else tag_error_ = fmt::format("invalid value: {}, expected variant index 0 <= i < 7", found(v));
    } else {
      tag_error_ = fmt::format("invalid type: {}, expected variant identifier", found(v));
    }
    if (kind != no_kind) select(kind);
    return skip(r, v, 2);
  }

  void select(std::size_t kind) {
    kind_ = kind;
    auto& v = out_->body.value;
    if (v.index() == kind) return;  // still the fresh record the result was made with
    switch (kind) {
      case 0: v.emplace<0>(); break;
      case 1: v.emplace<1>(); break;
      case 2: v.emplace<2>(); break;
      case 3: v.emplace<3>(); break;
      case 4: v.emplace<4>(); break;
      case 5: v.emplace<5>(); break;
      default: v.emplace<6>(); break;
    }
  }

  // ---- fields
  // The field a key selects: its index, or -1 for a key to skip.
  bool field_index(const Token& key, const Fields& fields, int& index) {
    if (key.kind == Kind::Str || key.kind == Kind::Bin) {
      index = name_index(key_bytes(key, end_), fields);
      return true;
    }
    index = -1;
    if (is_index_form(key)) {
      if (key.u < fields.count) index = static_cast<int>(key.u);
      return true;
    }
    return type_error(key, "field identifier");
  }

  static int name_index(const KeyBytes& bytes, const Fields& fields) {
    const int k = fields.slots.slot[slot_of(bytes.head, bytes.length, fields.slots.multiplier)];
    return k >= 0 && matches(bytes, fields.names[k]) ? k : -1;
  }

  // The first required field not met, in declaration order.
  bool check_missing(const Fields& fields, std::uint32_t seen) {
    const std::uint32_t absent = fields.required & ~seen;
    return absent == 0 || missing(fields.names[std::countr_zero(absent)].text);
  }

  // An entry after the tag. A field refusal is held back; the value is then stepped over again
  // so that refusals of the envelope inside it still come first.
  // `named_index` is the field a str or bin key names (-1: none).
  template <std::size_t K>
  bool on_the_spot(Reader& r, const Token& key, int named_index, std::size_t entry) {
    const Fields& fields = kind_fields[K];
    int index = named_index;
    if (key.kind != Kind::Str && key.kind != Kind::Bin && !field_index(key, fields, index)) {
      return hold(r, r.position(), entry);
    }
    if (index < 0) return skip_value(r);
    const std::uint32_t bit = 1u << index;
    if (spot_seen_ & bit) {
      duplicate(fields.names[index].text);
      return hold(r, r.position(), entry);
    }
    spot_seen_ |= bit;
    spot_entry_[index] = entry;
    const std::uint8_t* value_at = r.position();
    if (field(*std::get_if<K>(&out_->body.value), index, r)) return true;
    return hold(r, value_at, entry);
  }
  bool hold(Reader& r, const std::uint8_t* value_at, std::size_t entry) {
    held_ = true;
    held_entry_ = entry;
    held_error_.emplace(std::move(error_));
    r = Reader(value_at, end_);
    return skip_value(r);
  }

  bool convert(int index, Reader& r) {
    return std::visit([&](auto& record) { return field(record, index, r); }, out_->body.value);
  }

  // ---- value rules
  bool text(Reader& r, std::string& out) {
    Token t;
    return r.next(t, error_) && text_of(t, out);
  }
  __attribute__((always_inline)) bool text_of(const Token& t, std::string& out) {
    if (t.kind != Kind::Str && t.kind != Kind::Bin) return type_error(t, "a string");
    if (!valid_utf8(t.data, t.length)) return value_error(t, "a string");
    out.assign(reinterpret_cast<const char*>(t.data), t.length);
    return true;
  }
  bool optional_text(Reader& r, std::optional<std::string>& out) {
    Token t;
    if (!r.next(t, error_)) return false;
    if (t.kind == Kind::Nil) {
      out.reset();
      return true;
    }
    return text_of(t, out.emplace());
  }
  bool i32(Reader& r, std::int32_t& out) {
    Token t;
    if (!r.next(t, error_)) return false;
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
    if (!r.next(t, error_)) return false;
    if (t.kind != Kind::Int) return type_error(t, "i64");
    if (!t.negative && t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return value_error(t, "i64");
    }
    out = t.negative ? t.i : static_cast<std::int64_t>(t.u);
    return true;
  }
  bool f64(Reader& r, double& out) {
    Token t;
    if (!r.next(t, error_)) return false;
    if (t.kind == Kind::Float) out = t.f;
    else if (t.kind == Kind::Int) out = t.negative ? static_cast<double>(t.i) : static_cast<double>(t.u);
    else return type_error(t, "f64");
    return true;
  }

  // Snapshot rows sit at level 3 of the payload; what they hold beyond their fields at level 4.
  bool entries(Reader& r, std::vector<SnapshotEntry>& out) {
    Token t;
    if (!r.next(t, error_)) return false;
    if (t.kind != Kind::Array) return type_error(t, "a sequence");
    // The smallest row that decodes takes five bytes (an array of four one-byte values), so a
    // forged count reserves no more rows than the rest of the input can hold.
    constexpr std::size_t smallest_row = 5;
    out.reserve(std::min<std::size_t>(t.length, r.remaining() / smallest_row));
    for (std::uint32_t n = 0; n < t.length; ++n) {
      // Kept only once read, so a row the input cannot hold never grows the list.
      SnapshotEntry e;
      if (!entry(r, e)) return false;
      out.push_back(std::move(e));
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
    if (!r.next(t, error_)) return false;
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
      if (!r.next(key, error_)) return false;
      int index;
      if (!field_index(key, entry_fields, index)) return false;
      if (index < 0) {
        Token skipped;
        if (!r.next(skipped, error_) || !skip(r, skipped, 4)) return false;
        continue;
      }
      if (seen & (1u << index)) return duplicate(entry_fields.names[index].text);
      seen |= 1u << index;
      if (!entry_field(e, index, r)) return false;
    }
    return check_missing(entry_fields, seen);
  }

  // ---- the fields of each kind, by declaration index
  bool field(L2Message::Depth& m, int index, Reader& r) {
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
  bool field(L2Message::Trade& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return text(r, m.time);
      case 2: return f64(r, m.price);
      case 3: return i64(r, m.size);
      default: return text(r, m.exchange);
    }
  }
  bool field(L2Message::RtVolume& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return f64(r, m.total_volume);
      default: return f64(r, m.vwap);
    }
  }
  bool field(L2Message::ContractInfo& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return text(r, m.long_name);
      case 2: return text(r, m.industry);
      default: return text(r, m.category);
    }
  }
  bool field(L2Message::Snapshot& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return entries(r, m.bids);
      default: return entries(r, m.asks);
    }
  }
  bool field(L2Message::DepthStatus& m, int index, Reader& r) {
    return index == 0 ? text(r, m.symbol) : text(r, m.message);
  }
  bool field(L2Message::Luld& m, int index, Reader& r) {
    switch (index) {
      case 0: return text(r, m.symbol);
      case 1: return f64(r, m.limit_up);
      case 2: return f64(r, m.limit_down);
      default: return optional_text(r, m.indicator);
    }
  }

  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  L2Envelope* out_ = nullptr;
  std::size_t count_ = 0;
  std::string error_;

  bool have_seq_ = false;
  bool tag_seen_ = false;
  bool duplicate_tag_ = false;
  std::size_t kind_ = no_kind;
  std::optional<std::string> tag_error_;  // optional: no text to build or free on the common path

  // Fields met after the tag, and the place of each in the map.
  std::uint32_t spot_seen_ = 0;
  std::array<std::size_t, 8> spot_entry_;  // read only for the fields in spot_seen_
  bool held_ = false;
  std::size_t held_entry_ = 0;
  std::optional<std::string> held_error_;
};

}  // namespace

DecodeResult L2Envelope::decode(std::span<const std::uint8_t> bytes) noexcept {
  // One named result returned on every path, so that it is built in the caller's slot.
  DecodeResult result;
  try {
    Decoder decoder(bytes.data(), bytes.data() + bytes.size());
    if (!decoder.run(result.value())) result = DecodeResult(DecodeError{std::move(decoder.error())});
  } catch (...) {
    // Only allocation can throw here; the text fits the string's inline buffer.
    result = DecodeResult(DecodeError{"out of memory"});
  }
  return result;
}

DecodeResult L2Envelope::decode(std::string_view bytes) noexcept {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ladderline::l2_types
