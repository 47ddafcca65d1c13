/*
 * Decodes one L2 relay envelope into an L2Envelope, or into a DecodeError whose text is the
 * refusal met first. Payload walks the envelope map token by token. The seq entry is converted on
 * the spot; every other value is skimmed for depth, reserved markers and truncation, then unpacked
 * whole and kept. The type entry picks one of seven kinds, whose Fields list drives Message::read
 * to convert values, refuse duplicates and require fields, and build assembles the kind. Every
 * rule breach throws Refusal, and only decode catches it.
 */
#include "reference_decoder.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

// The relay rules read the plain way, on msgpack-cxx's parser and object model: the envelope map
// is read entry by entry and its entries kept, then the tag is found among them, then the fields
// are converted from msgpack objects. It shares no code with the library's one-pass decoder, so
// that a fault in either shows as a disagreement.

namespace ladderline::l2_types {

namespace {

using msgpack::type::object_type;

// Carries the error text out of any depth of the walk to decode, which turns it into the result.
struct Refusal {
  std::string text;
};

[[noreturn]] void refuse(std::string text) { throw Refusal{std::move(text)}; }

// The first text is for when the next token's marker byte is absent; the second is for when a
// token has begun but its bytes run out.
constexpr const char* eof_marker = "error while reading marker byte: unexpected end of input";
constexpr const char* eof_data = "error while reading data: unexpected end of input";

// ---- words --------------------------------------------------------------------------------

// The well-formed UTF-8 byte sequences, one row per lead-byte range: the range of the second
// byte, and the length. Every further byte is 80..BF.
struct Utf8Row {
  unsigned lead_first, lead_last, second_first, second_last;
  std::size_t length;
};
constexpr Utf8Row utf8_rows[] = {
    {0x00, 0x7f, 0, 0, 1},          {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3},
    {0xe1, 0xec, 0x80, 0xbf, 3},    {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3},
    {0xf0, 0xf0, 0x90, 0xbf, 4},    {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4},
};

// How many bytes at the front of `s` form one well-formed sequence (`whole`), or else the
// longest prefix of one, at least one byte.
std::pair<std::size_t, bool> utf8_front(std::string_view s) {
  // s must not be empty. The second byte is checked against the row's own range and later bytes
  // against 80..BF, stopping at the first byte out of range or at the end of s. For example,
  // "\xe2\x80" gives {2, false}, and a lone "\xc3" gives {1, false}.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (const Utf8Row& row : utf8_rows) {
    if (byte(0) < row.lead_first || byte(0) > row.lead_last) continue;
    std::size_t k = 1;
    for (; k < row.length && k < s.size(); ++k) {
      const unsigned first = k == 1 ? row.second_first : 0x80, last = k == 1 ? row.second_last : 0xbf;
      if (byte(k) < first || byte(k) > last) break;
    }
    return {k, k == row.length};
  }
  // A lead byte in no row is taken as one byte that is not whole.
  return {1, false};
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    const auto [n, whole] = utf8_front(s);
    if (!whole) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Each ill-formed prefix becomes one U+FFFD. For example, "\xe2\x80" followed by "A" gives U+FFFD
// and then "A".
std::string replaced_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto [n, whole] = utf8_front(s);
    out += whole ? std::string(s.substr(0, n)) : std::string("\xef\xbf\xbd");
    s.remove_prefix(n);
  }
  return out;
}

// Callers pass only STR or BIN objects, as checked by is_text_form; both give a pointer and a
// size.
std::string_view bytes_of(const msgpack::object& o) {
  if (o.type == object_type::STR) return {o.via.str.ptr, o.via.str.size};
  return {o.via.bin.ptr, o.via.bin.size};
}

bool is_text_form(const msgpack::object& o) { return o.type == object_type::STR || o.type == object_type::BIN; }

// A whole value gains ".0", so 3 is worded "3.0"; a value that fmt writes with an exponent is left
// as it is.
std::string float_words(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
  return s;
}

// What a refusal says it found.
std::string found(const msgpack::object& o) {
  // A STR whose bytes are not UTF-8 is worded "byte array", the same as BIN. Other text is quoted
  // and escaped as a JSON string.
  switch (o.type) {
    case object_type::POSITIVE_INTEGER: return fmt::format("integer `{}`", o.via.u64);
    case object_type::NEGATIVE_INTEGER: return fmt::format("integer `{}`", o.via.i64);
    case object_type::FLOAT32:
    case object_type::FLOAT64: return fmt::format("floating point `{}`", float_words(o.via.f64));
    case object_type::NIL: return "unit value";
    case object_type::BOOLEAN: return fmt::format("boolean `{}`", o.via.boolean);
    case object_type::STR: {
      const std::string text(bytes_of(o));
      if (!is_utf8(text)) return "byte array";
      return "string " + nlohmann::json(text).dump();
    }
    case object_type::BIN: return "byte array";
    case object_type::ARRAY: return "sequence";
    case object_type::MAP: return "map";
    case object_type::EXT: return "extension value";
  }
  return "?";
}

// The MessagePack format names, by marker range.
std::string marker_refusal(std::uint8_t marker) {
  struct Range {
    unsigned first, last;
    const char* name;
  };
  static constexpr Range ranges[] = {
      {0x00, 0x7f, "positive fixint"}, {0x80, 0x8f, "fixmap"},   {0x90, 0x9f, "fixarray"}, {0xa0, 0xbf, "fixstr"},
      {0xc0, 0xc0, "nil"},             {0xc1, 0xc1, "never used (0xc1)"}, {0xc2, 0xc2, "false"},
      {0xc3, 0xc3, "true"},            {0xc4, 0xc4, "bin 8"},    {0xc5, 0xc5, "bin 16"},   {0xc6, 0xc6, "bin 32"},
      {0xc7, 0xc7, "ext 8"},           {0xc8, 0xc8, "ext 16"},   {0xc9, 0xc9, "ext 32"},   {0xca, 0xca, "float 32"},
      {0xcb, 0xcb, "float 64"},        {0xcc, 0xcc, "uint 8"},   {0xcd, 0xcd, "uint 16"},  {0xce, 0xce, "uint 32"},
      {0xcf, 0xcf, "uint 64"},         {0xd0, 0xd0, "int 8"},    {0xd1, 0xd1, "int 16"},   {0xd2, 0xd2, "int 32"},
      {0xd3, 0xd3, "int 64"},          {0xd4, 0xd4, "fixext 1"}, {0xd5, 0xd5, "fixext 2"}, {0xd6, 0xd6, "fixext 4"},
      {0xd7, 0xd7, "fixext 8"},        {0xd8, 0xd8, "fixext 16"}, {0xd9, 0xd9, "str 8"},   {0xda, 0xda, "str 16"},
      {0xdb, 0xdb, "str 32"},          {0xdc, 0xdc, "array 16"}, {0xdd, 0xdd, "array 32"}, {0xde, 0xde, "map 16"},
      {0xdf, 0xdf, "map 32"},          {0xe0, 0xff, "negative fixint"}};
  for (const Range& r : ranges) {
    if (marker >= r.first && marker <= r.last) return fmt::format("wrong msgpack marker {}", r.name);
  }
  return "?";
}

// A type refusal is for the wrong kind of value; a value refusal is for the right kind holding a
// bad value, such as out of range or not UTF-8.
[[noreturn]] void type_refusal(const std::string& what, std::string_view expected) {
  refuse(fmt::format("invalid type: {}, expected {}", what, expected));
}
[[noreturn]] void value_refusal(const msgpack::object& o, std::string_view expected) {
  refuse(fmt::format("invalid value: {}, expected {}", found(o), expected));
}
[[noreturn]] void missing(std::string_view field) { refuse(fmt::format("missing field `{}`", field)); }
[[noreturn]] void duplicate(std::string_view field) { refuse(fmt::format("duplicate field `{}`", field)); }

// ---- the parse, by msgpack-cxx --------------------------------------------------------------

// Stops at the first container header, for its entry count.
struct HeaderOnly : msgpack::null_visitor {
  std::uint32_t count = 0;
  // Returning false stops msgpack::parse right after the header, so only the count is read and
  // nothing inside is walked.
  bool start_array(std::uint32_t n) {
    count = n;
    return false;
  }
  bool start_map(std::uint32_t n) {
    count = n;
    return false;
  }
};

// Walks one value without building it, stopping at the first container past the nesting limit.
struct Skim : msgpack::null_visitor {
  // room is how many containers may still open inside this value; open counts those open now.
  explicit Skim(unsigned room) : room(room) {}
  unsigned room;  // containers that may still open inside each other
  unsigned open = 0;
  bool too_deep = false, reserved = false, short_input = false;
  bool start_array(std::uint32_t) { return enter(); }
  bool start_map(std::uint32_t) { return enter(); }
  bool end_array() { return leave(); }
  bool end_map() { return leave(); }
  // Every parse error sets reserved, and skip words it as the 0xc1 marker. A value cut off by the
  // end of the payload sets short_input instead.
  void parse_error(std::size_t, std::size_t) { reserved = true; }
  void insufficient_bytes(std::size_t, std::size_t) { short_input = true; }

 private:
  bool enter() {
    // One container past room sets too_deep and stops the parse.
    if (open == room) {
      too_deep = true;
      return false;
    }
    ++open;
    return true;
  }
  bool leave() {
    --open;
    return true;
  }
};

// Counts what the parser reports and remembers whether the last report was a nil.
struct Tally : msgpack::null_visitor {
  int reports = 0;
  bool last_nil = false;
  // Scalars and container headers each count as one report; container ends are not counted.
  bool note(bool nil) {
    ++reports;
    last_nil = nil;
    return true;
  }
  bool visit_nil() { return note(true); }
  bool visit_boolean(bool) { return note(false); }
  bool visit_positive_integer(std::uint64_t) { return note(false); }
  bool visit_negative_integer(std::int64_t) { return note(false); }
  bool visit_float32(float) { return note(false); }
  bool visit_float64(double) { return note(false); }
  bool visit_str(const char*, std::uint32_t) { return note(false); }
  bool visit_bin(const char*, std::uint32_t) { return note(false); }
  bool visit_ext(const char*, std::uint32_t) { return note(false); }
  bool start_array(std::uint32_t) { return note(false); }
  bool start_map(std::uint32_t) { return note(false); }
};

// fixarray, array 16 and array 32; then fixmap, map 16 and map 32.
bool is_array_marker(std::uint8_t m) { return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd; }
bool is_map_marker(std::uint8_t m) { return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf; }

// Called only with container markers: 16-bit forms add two count bytes, 32-bit forms four, and fix
// forms carry the count in the marker itself.
std::size_t header_size(std::uint8_t m) {
  if (m == 0xdc || m == 0xde) return 3;
  if (m == 0xdd || m == 0xdf) return 5;
  return 1;
}

// The widths in which an integer names a variant or a field by index: positive fixint, uint 8,
// uint 64.
bool is_index_form(std::uint8_t marker) { return marker <= 0x7f || marker == 0xcc || marker == 0xcf; }

// A value with the offset of its first byte.
struct Item {
  // at and marker keep the wire form that msgpack::object loses. select and variant_of need the
  // marker to tell a uint 8 index from a uint 16 integer of the same value.
  std::size_t at = 0;
  std::uint8_t marker = 0;
  msgpack::object_handle value;
  const msgpack::object& get() const { return value.get(); }
};

// Reserved is the 0xc1 marker, which begins no value.
enum class Form { Scalar, Array, Map, Reserved };

// One token as the one-pass reading meets it: a whole scalar, or a container's header.
struct Token {
  Form form = Form::Scalar;
  Item item;             // Scalar
  std::uint32_t count = 0;  // Array, Map
  std::size_t end = 0;   // after the scalar or the header
  std::string words() const {
    if (form == Form::Array) return "sequence";
    if (form == Form::Map) return "map";
    return found(item.get());
  }
};

class Payload {
 public:
  // Only a pointer and a size are kept, so the bytes must outlive the Payload and every Token or
  // Item read from it.
  explicit Payload(std::string_view bytes) : data_(bytes.data()), size_(bytes.size()) {}

  std::uint8_t marker(std::size_t at) const { return static_cast<std::uint8_t>(data_[at]); }

  // Containers are not parsed whole: only their header is read, for the count and the end offset,
  // so the caller can walk the entries itself. Scalars are unpacked whole, and t.end moves past
  // them.
  Token token(std::size_t at) const {
    // Nothing is left at at, so the marker itself is what is missing.
    if (at >= size_) refuse(eof_marker);
    Token t;
    const std::uint8_t m = marker(at);
    t.item.at = at;
    t.item.marker = m;
    if (m == 0xc1) {
      t.form = Form::Reserved;
      return t;
    }
    if (is_array_marker(m) || is_map_marker(m)) {
      t.form = is_map_marker(m) ? Form::Map : Form::Array;
      t.end = at + header_size(m);
      // The header is cut short, for example 0xdc with only one of its two count bytes present.
      if (t.end > size_) refuse(eof_data);
      HeaderOnly header;
      std::size_t off = at;
      msgpack::parse(data_, size_, off, header);
      t.count = header.count;
      return t;
    }
    t.end = at;
    try {
      t.item.value = msgpack::unpack(data_, size_, t.end);
    } catch (const msgpack::insufficient_bytes&) {
      // A scalar begun but cut short by the end of the payload.
      refuse(eof_data);
    }
    return t;
  }

  // Steps over a whole value nested `level` deep (the envelope map is level 1); returns the
  // offset after it.
  std::size_t skip(std::size_t at, unsigned level) const {
    constexpr unsigned deepest = 1023;
    // At level 2 room is 1022. The value may nest 1022 containers, the 1023rd is refused, and with
    // the envelope that makes 1023 levels in all.
    Skim skim(deepest - (level - 1));
    std::size_t off = at;
    msgpack::parse(data_, size_, off, skim);
    if (skim.too_deep) refuse("depth limit exceeded");
    if (skim.reserved) refuse(marker_refusal(0xc1));
    if (skim.short_input) refuse(cut_short(at));
    return off;
  }

  // A value already stepped over whole; `end`, when given, is set to the offset after it.
  Item item(std::size_t at, std::size_t* end = nullptr) const {
    Item it;
    it.at = at;
    it.marker = marker(at);
    std::size_t off = at;
    it.value = msgpack::unpack(data_, size_, off);
    if (end) *end = off;
    return it;
  }

  // The entries of a container already stepped over whole (keys and values of a map in turn).
  std::vector<Item> elements(std::size_t at) const {
    HeaderOnly header;
    std::size_t off = at;
    msgpack::parse(data_, size_, off, header);
    const std::size_t n = is_map_marker(marker(at)) ? 2 * std::size_t{header.count} : header.count;
    std::vector<Item> out;
    off = at + header_size(marker(at));
    for (std::size_t k = 0; k < n; ++k) out.push_back(item(off, &off));
    return out;
  }

 private:
  // Which input error a value cut off by the end of the payload gets: between two tokens the
  // next marker is missing, inside one its data. A nil appended is read as a value of its own
  // only between tokens.
  std::string cut_short(std::size_t at) const {
    // For example, rest "\x92\x01" is an array of two with one element. Adding 0xc0 completes it
    // with a nil as the second element, so after gets one more report and it is a nil: the marker
    // was missing. Rest "\xcd\x01" is a uint 16 missing a byte. There the 0xc0 becomes the value's
    // data and no nil is reported, so the missing piece was data.
    const std::string rest(data_ + at, size_ - at);
    Tally before, after;
    std::size_t off = 0;
    msgpack::parse(rest.data(), rest.size(), off, before);
    const std::string probe = rest + '\xc0';
    off = 0;
    msgpack::parse(probe.data(), probe.size(), off, after);
    return after.reports == before.reports + 1 && after.last_nil ? eof_marker : eof_data;
  }

  const char* data_;
  std::size_t size_;
};

// ---- value rules ----------------------------------------------------------------------------

std::string text(const msgpack::object& o) {
  // STR and BIN are both accepted as long as the bytes are UTF-8. Any other type is a type
  // refusal, and bad bytes are a value refusal that found words as "byte array".
  if (!is_text_form(o)) type_refusal(found(o), "a string");
  std::string s(bytes_of(o));
  if (!is_utf8(s)) value_refusal(o, "a string");
  return s;
}

std::optional<std::string> optional_text(const msgpack::object& o) {
  // Nil means the field is absent; anything else must pass text.
  if (o.type == object_type::NIL) return std::nullopt;
  return text(o);
}

template <class Int>
Int integer(const msgpack::object& o, std::string_view expected) {
  if (o.type == object_type::POSITIVE_INTEGER) {
    if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) value_refusal(o, expected);
    return static_cast<Int>(o.via.u64);
  }
  if (o.type == object_type::NEGATIVE_INTEGER) {
    if (o.via.i64 < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) value_refusal(o, expected);
    return static_cast<Int>(o.via.i64);
  }
  type_refusal(found(o), expected);
}

double number(const msgpack::object& o) {
  // Integers of either sign widen to double, so a price written as 5 reads as 5.0.
  switch (o.type) {
    case object_type::FLOAT32:
    case object_type::FLOAT64: return o.via.f64;
    case object_type::POSITIVE_INTEGER: return static_cast<double>(o.via.u64);
    case object_type::NEGATIVE_INTEGER: return static_cast<double>(o.via.i64);
    default: type_refusal(found(o), "f64");
  }
}

// ---- the kinds ------------------------------------------------------------------------------

enum class Rule { Text, OptionalText, I32, I64, F64, Rows };

// A field with required set to false may be absent; take then gives its type's default.
struct Field {
  const char* name;
  Rule rule;
  bool required = true;
};

using Fields = std::vector<Field>;

// kind_fields is indexed by a tag's position in tags, so the two lists must keep the same order. A
// field's position in its list is also its number when keys are integers.
const char* const tags[] = {"depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

const Fields kind_fields[] = {
    {{"symbol", Rule::Text}, {"position", Rule::I32}, {"operation", Rule::I32}, {"side", Rule::Text},
     {"price", Rule::F64}, {"size", Rule::I64}, {"exchange", Rule::Text, false}},
    {{"symbol", Rule::Text}, {"time", Rule::Text}, {"price", Rule::F64}, {"size", Rule::I64}, {"exchange", Rule::Text, false}},
    {{"symbol", Rule::Text}, {"total_volume", Rule::F64}, {"vwap", Rule::F64}},
    {{"symbol", Rule::Text}, {"long_name", Rule::Text}, {"industry", Rule::Text}, {"category", Rule::Text}},
    {{"symbol", Rule::Text}, {"bids", Rule::Rows}, {"asks", Rule::Rows}},
    {{"symbol", Rule::Text}, {"message", Rule::Text}},
    {{"symbol", Rule::Text}, {"limit_up", Rule::F64}, {"limit_down", Rule::F64}, {"indicator", Rule::OptionalText, false}},
};

// This order is also the order of a row written as an array: position, side, price, size,
// exchange.
const Fields entry_fields = {{"position", Rule::I32}, {"side", Rule::Text}, {"price", Rule::F64}, {"size", Rule::I64},
                             {"exchange", Rule::Text, false}};

using Converted = std::variant<std::string, std::optional<std::string>, std::int32_t, std::int64_t, double,
                               std::vector<SnapshotEntry>>;
// Converted values by field index, absent until met.
using Got = std::vector<std::optional<Converted>>;

template <class T>
T take(Got& got, std::size_t k) {
  return got[k] ? std::get<T>(std::move(*got[k])) : T{};
}

// The field a key selects, or none for a key to skip.
std::optional<std::size_t> select(const Item& key, const Fields& fields) {
  const msgpack::object& k = key.get();
  if (is_text_form(k)) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (bytes_of(k) == fields[f].name) return f;
    }
    return std::nullopt;
  }
  if (k.type == object_type::POSITIVE_INTEGER && is_index_form(key.marker)) {
    if (k.via.u64 < fields.size()) return static_cast<std::size_t>(k.via.u64);
    return std::nullopt;
  }
  type_refusal(found(k), "field identifier");
}

void check_required(const Fields& fields, const Got& got) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !got[f]) missing(fields[f].name);
  }
}

class Message {
 public:
  explicit Message(const Payload& p) : p_(p) {}

  // Rows is the one rule that needs the Item rather than only the object, because its rows are
  // read again from the payload at the list's offset.
  Converted convert(Rule rule, const Item& v) const {
    const msgpack::object& o = v.get();
    switch (rule) {
      case Rule::Text: return text(o);
      case Rule::OptionalText: return optional_text(o);
      case Rule::I32: return integer<std::int32_t>(o, "i32");
      case Rule::I64: return integer<std::int64_t>(o, "i64");
      case Rule::F64: return number(o);
      case Rule::Rows: return rows(v);
    }
    return {};
  }

  // Field entries as (key, value) items in wire order, converted as they are met.
  Got read(const std::vector<std::pair<const Item*, const Item*>>& entries, const Fields& fields) const {
    Got got(fields.size());
    for (const auto& [key, value] : entries) {
      const auto f = select(*key, fields);
      if (!f) continue;
      if (got[*f]) duplicate(fields[*f].name);
      got[*f] = convert(fields[*f].rule, *value);
    }
    // Runs after every entry, so a bad value or a duplicate is reported before a missing field.
    check_required(fields, got);
    return got;
  }

  std::vector<SnapshotEntry> rows(const Item& list) const {
    if (list.get().type != object_type::ARRAY) type_refusal(found(list.get()), "a sequence");
    std::vector<SnapshotEntry> out;
    // Each row is unpacked again from the payload and passed to entry.
    for (const Item& row : p_.elements(list.at)) out.push_back(entry(row));
    return out;
  }

  SnapshotEntry entry(const Item& row) const {
    Got got(entry_fields.size());
    if (row.get().type == object_type::ARRAY) {
      const std::vector<Item> values = p_.elements(row.at);
      // Values are converted before the length is checked, so a bad value among the first five is
      // reported ahead of a wrong length.
      for (std::size_t k = 0; k < values.size() && k < entry_fields.size(); ++k) {
        got[k] = convert(entry_fields[k].rule, values[k]);
      }
      // Four elements pass, with exchange left empty. Three give "invalid length 3, expected
      // struct SnapshotEntry with 5 elements", and six are refused with the sequence wording.
      if (values.size() < 4) refuse(fmt::format("invalid length {}, expected struct SnapshotEntry with 5 elements", values.size()));
      if (values.size() > 5) refuse(fmt::format("invalid length {}, expected 5 elements in sequence", values.size()));
    } else if (row.get().type == object_type::MAP) {
      const std::vector<Item> flat = p_.elements(row.at);
      std::vector<std::pair<const Item*, const Item*>> entries;
      // The pairs point into flat, which lives until read returns.
      for (std::size_t k = 0; k < flat.size(); k += 2) entries.emplace_back(&flat[k], &flat[k + 1]);
      got = read(entries, entry_fields);
    } else {
      type_refusal(found(row.get()), "struct SnapshotEntry");
    }
    return {take<std::int32_t>(got, 0), take<std::string>(got, 1), take<double>(got, 2), take<std::int64_t>(got, 3),
            take<std::string>(got, 4)};
  }

 private:
  const Payload& p_;
};

// kind is an index from variant_of, 0..6, and g follows kind_fields[kind]. The default branch is
// index 6, luld.
L2Message::Kind build(std::size_t kind, Got g) {
  switch (kind) {
    case 0:
      return L2Message::Depth{take<std::string>(g, 0), take<std::int32_t>(g, 1), take<std::int32_t>(g, 2),
                              take<std::string>(g, 3), take<double>(g, 4),       take<std::int64_t>(g, 5),
                              take<std::string>(g, 6)};
    case 1:
      return L2Message::Trade{take<std::string>(g, 0), take<std::string>(g, 1), take<double>(g, 2),
                              take<std::int64_t>(g, 3), take<std::string>(g, 4)};
    case 2: return L2Message::RtVolume{take<std::string>(g, 0), take<double>(g, 1), take<double>(g, 2)};
    case 3:
      return L2Message::ContractInfo{take<std::string>(g, 0), take<std::string>(g, 1), take<std::string>(g, 2),
                                     take<std::string>(g, 3)};
    case 4:
      return L2Message::Snapshot{take<std::string>(g, 0), take<std::vector<SnapshotEntry>>(g, 1),
                                 take<std::vector<SnapshotEntry>>(g, 2)};
    case 5: return L2Message::DepthStatus{take<std::string>(g, 0), take<std::string>(g, 1)};
    default:
      return L2Message::Luld{take<std::string>(g, 0), take<double>(g, 1), take<double>(g, 2),
                             take<std::optional<std::string>>(g, 3)};
  }
}

// A text tag must match a name exactly. An unknown tag is quoted with each ill-formed byte run
// replaced by U+FFFD. An integer tag selects by position, but only in an index width, and 7 or
// more is out of range.
std::size_t variant_of(const Item& tag) {
  const msgpack::object& o = tag.get();
  if (is_text_form(o)) {
    for (std::size_t k = 0; k < std::size(tags); ++k) {
      if (bytes_of(o) == tags[k]) return k;
    }
    refuse(fmt::format("unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
                       "`snapshot`, `depth_status`, `luld`",
                       replaced_utf8(bytes_of(o))));
  }
  if (o.type == object_type::POSITIVE_INTEGER && is_index_form(tag.marker)) {
    if (o.via.u64 >= std::size(tags)) value_refusal(o, "variant index 0 <= i < 7");
    return static_cast<std::size_t>(o.via.u64);
  }
  type_refusal(found(o), "variant identifier");
}

// Only a text key can name seq or type; an integer key never does.
bool names(const Item& key, std::string_view name) { return is_text_form(key.get()) && bytes_of(key.get()) == name; }

std::uint64_t sequence_number(const Token& v) {
  // Containers and the 0xc1 marker are worded by their marker, as are STR, BIN and EXT values
  // through the default branch. Nil, booleans and floats get a type refusal, and negative integers
  // a value refusal.
  if (v.form != Form::Scalar) refuse(marker_refusal(v.item.marker));
  const msgpack::object& o = v.item.get();
  switch (o.type) {
    case object_type::POSITIVE_INTEGER: return o.via.u64;
    case object_type::NEGATIVE_INTEGER: value_refusal(o, "u64");
    case object_type::FLOAT32:
    case object_type::FLOAT64:
    case object_type::NIL:
    case object_type::BOOLEAN: type_refusal(found(o), "u64");
    default: refuse(marker_refusal(v.item.marker));
  }
}

L2Envelope envelope(std::string_view bytes) {
  const Payload p(bytes);
  // An empty payload is refused here with the missing-marker text.
  const Token top = p.token(0);
  if (top.form == Form::Reserved) refuse(marker_refusal(top.item.marker));
  if (top.form != Form::Map) type_refusal(top.words(), "struct L2Envelope");

  // The envelope map in wire order: the sequence number, and every other entry kept.
  std::optional<std::uint64_t> seq;
  std::vector<std::pair<Item, Item>> kept;
  std::size_t at = top.end;
  for (std::uint32_t n = 0; n < top.count; ++n) {
    Token key = p.token(at);
    if (key.form == Form::Reserved) refuse(marker_refusal(key.item.marker));
    // A key must be one scalar token; a container or extension key is refused before its value is
    // looked at.
    if (key.form != Form::Scalar || key.item.get().type == object_type::EXT) type_refusal(key.words(), "field identifier");
    at = key.end;
    // The seq value is converted from its token without a skim, so a container there is refused by
    // its marker rather than by depth.
    if (names(key.item, "seq")) {
      if (seq) duplicate("seq");
      const Token v = p.token(at);
      seq = sequence_number(v);
      at = v.end;
      continue;
    }
    const std::size_t value_at = at;
    // Every other value is skimmed first, which enforces the depth limit and finds truncation, and
    // only then unpacked whole into kept.
    at = p.skip(at, 2);
    kept.emplace_back(std::move(key.item), p.item(value_at));
  }
  // Checked only after the whole map has been walked, so a fault in any entry is reported first.
  if (!seq) missing("seq");

  // The tag among the kept entries, then the fields.
  std::optional<std::size_t> tag_entry;
  std::size_t kind = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (!names(kept[k].first, "type")) continue;
    // The first type entry is already resolved by variant_of, so an unknown first tag is reported
    // before a duplicate.
    if (tag_entry) duplicate("type");
    tag_entry = k;
    kind = variant_of(kept[k].second);
  }
  if (!tag_entry) missing("type");

  std::vector<std::pair<const Item*, const Item*>> entries;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // Fields are matched among all kept entries except the tag. The pointers stay valid because
    // kept no longer changes.
    if (k != *tag_entry) entries.emplace_back(&kept[k].first, &kept[k].second);
  }
  const Message message(p);
  return L2Envelope{*seq, L2Message{build(kind, message.read(entries, kind_fields[kind]))}};
}

}  // namespace

namespace reference {

DecodeResult decode(std::string_view bytes) {
  try {
    // Only Refusal is turned into a DecodeError.
    return DecodeResult(envelope(bytes));
  } catch (const Refusal& r) {
    return DecodeResult(DecodeError{r.text});
  }
}

}  // namespace reference
}  // namespace ladderline::l2_types
