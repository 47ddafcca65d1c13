/*
 * Exercises L2Envelope::decode on payloads built with the mp encoder. Accepted cases give the
 * exact expected envelope, and refused cases give the exact refusal text. Most cases start from
 * depth_entries and change one entry with the with, without and plus helpers, so each test
 * isolates one rule or one order of precedence between two rules. The remaining tests check
 * nesting at the depth limit, independence from entry order, refusals for every truncated prefix,
 * survival under random byte edits, and that decoded texts do not depend on the input buffer.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "l2_types.hpp"
#include "mp.hpp"

namespace ladderline::l2_types {
// Readable failures: the kind index and the sequence number are what tells cases apart.
inline void PrintTo(const L2Envelope& e, std::ostream* os) {
  *os << "L2Envelope{seq=" << e.seq << ", kind=" << e.body.value.index() << "}";
}
}  // namespace ladderline::l2_types

namespace {

using namespace ladderline::l2_types;
using namespace mp;

using Entries = std::vector<Entry>;

// The base depth message that most cases edit. Its values match depth_record field for field.
Entries depth_entries() {
  return fields({{"seq", num(7)},
                 {"type", str("depth")},
                 {"symbol", str("AAPL")},
                 {"position", num(3)},
                 {"operation", num(1)},
                 {"side", str("bid")},
                 {"price", f64(187.25)},
                 {"size", num(200)},
                 {"exchange", str("NSDQ")}});
}

// Aggregate order is symbol, position, operation, side, price, size, exchange.
// fields_by_integer_index shows this is also the order of the integer field keys 0 to 6.
L2Message::Depth depth_record() { return {"AAPL", 3, 1, "bid", 187.25, 200, "NSDQ"}; }

// The entries with the value of `key` replaced (or appended when absent).
Entries with(Entries e, const std::string& key, V value) {
  // Keys are compared by their encoded bytes, so only a str key with the same text matches; a bin
  // "seq" key is left alone.
  const std::string k = encode(str(key));
  for (auto& [ek, ev] : e) {
    if (encode(ek) == k) {
      // Only the first match is replaced, so a payload that already holds duplicates keeps its
      // later copies.
      ev = value;
      return e;
    }
  }
  e.emplace_back(str(key), value);
  return e;
}
Entries without(Entries e, const std::string& key) {
  const std::string k = encode(str(key));
  // Removes every str key with that text; bin or integer keys for the same field stay.
  std::erase_if(e, [&](const Entry& x) { return encode(x.first) == k; });
  return e;
}
// Appends whatever the list already holds, which is how duplicate and odd keys are built.
Entries plus(Entries e, V key, V value) {
  e.emplace_back(std::move(key), std::move(value));
  return e;
}
// Entries are encoded in list order, so the order of the list is the order on the wire.
std::string payload(const Entries& e) { return encode(map(e)); }

L2Envelope env(std::uint64_t seq, L2Message::Kind body) { return L2Envelope{seq, L2Message{std::move(body)}}; }

// `name` also becomes the gtest case name, so it may only contain letters, digits and underscores.
struct Accepted {
  const char* name;
  std::string bytes;
  L2Envelope expected;
};

// Prints only the name, so a failing case does not dump its bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class DecodeAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(DecodeAccepts, DecodesToTheExpectedEnvelope) {
  const auto& c = GetParam();
  auto result = L2Envelope::decode(c.bytes);
  // The error text is shown when a payload meant to decode is refused.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), c.expected);
}

std::vector<Accepted> accepted_cases() {
  const auto d = depth_entries();
  auto depth_without_exchange = depth_record();
  // An absent exchange decodes as an empty string.
  depth_without_exchange.exchange.clear();
  auto depth_price_101 = depth_record();
  depth_price_101.price = 101.0;
  auto depth_negative = depth_record();
  depth_negative.position = -5;
  depth_negative.size = -300;
  depth_negative.price = 1.5;
  auto depth_extremes = depth_record();
  depth_extremes.position = std::numeric_limits<std::int32_t>::min();
  depth_extremes.operation = std::numeric_limits<std::int32_t>::max();
  depth_extremes.size = std::numeric_limits<std::int64_t>::max();

  // Builds an expected snapshot row from position, side, price, size and exchange.
  const auto row = [](std::int32_t pos, std::string side, double price, std::int64_t size, std::string ex) {
    return SnapshotEntry{pos, std::move(side), price, size, std::move(ex)};
  };

  // Integers are accepted where a double is expected (101 becomes 101.0), and f32 widens to f64.
  // Integer tags pick the variant by index: trade 1, contract_info 3, snapshot 4. Integer keys
  // pick a field by index, and index 7 on a depth message is skipped. Unknown keys are skipped
  // even when they hold 1000 nested levels. Bytes after the map are ignored.
  return {
      {"depth", payload(d), env(7, depth_record())},
      {"seq_and_type_last", payload(fields({{"symbol", str("AAPL")},
                                            {"exchange", str("NSDQ")},
                                            {"size", num(200)},
                                            {"price", f64(187.25)},
                                            {"side", str("bid")},
                                            {"operation", num(1)},
                                            {"position", num(3)},
                                            {"type", str("depth")},
                                            {"seq", num(7)}})),
       env(7, depth_record())},
      {"depth_without_exchange", payload(without(d, "exchange")), env(7, depth_without_exchange)},
      {"integer_price_is_a_double", payload(with(d, "price", num(101))), env(7, depth_price_101)},
      {"negative_and_float32_values",
       payload(with(with(with(d, "position", num(-5)), "size", i16(-300)), "price", f32(1.5f))),
       env(7, depth_negative)},
      {"integer_limits_in_widest_forms",
       payload(with(with(with(d, "position", i64(std::numeric_limits<std::int32_t>::min())), "operation",
                         u64(std::numeric_limits<std::int32_t>::max())),
                    "size", u64(std::numeric_limits<std::int64_t>::max()))),
       env(7, depth_extremes)},
      {"side_as_bin", payload(with(d, "side", bin("bid"))), env(7, depth_record())},
      {"keys_as_bin", payload({{bin("seq"), num(7)},
                               {bin("type"), bin("depth")},
                               {bin("symbol"), str("AAPL")},
                               {bin("position"), num(3)},
                               {bin("operation"), num(1)},
                               {bin("side"), str("bid")},
                               {bin("price"), f64(187.25)},
                               {bin("size"), num(200)}}),
       env(7, depth_without_exchange)},
      {"fields_by_integer_index", payload({{str("seq"), num(7)},
                                           {str("type"), num(0)},
                                           {u8(0), str("AAPL")},
                                           {num(1), num(3)},
                                           {u64(2), num(1)},
                                           {num(3), str("bid")},
                                           {num(4), f64(187.25)},
                                           {num(5), num(200)},
                                           {num(6), str("NSDQ")},
                                           {num(7), str("past the last field: skipped")}}),
       env(7, depth_record())},
      {"unknown_keys_skipped_whatever_their_value",
       payload(plus(plus(plus(d, str("extra"), map({{str("a"), arr({num(1), nil(), ext(1, "xy")})}})), str("more"),
                         nested(1000, num(1))),
                    str("flag"), boolean(true))),
       env(7, depth_record())},
      {"seq_in_any_integer_form", payload(with(d, "seq", i8(5))), env(5, depth_record())},
      {"seq_largest", payload(with(d, "seq", u64(std::numeric_limits<std::uint64_t>::max()))),
       env(std::numeric_limits<std::uint64_t>::max(), depth_record())},
      {"bytes_after_the_envelope_ignored", payload(d) + "\xc1\xff\x81garbage", env(7, depth_record())},
      {"trade",
       payload(fields({{"seq", num(1)},
                       {"type", str("trade")},
                       {"symbol", str("MSFT")},
                       {"time", str("2026-03-02T14:30:05Z")},
                       {"price", f64(410.5)},
                       {"size", num(25)},
                       {"exchange", str("ARCA")}})),
       env(1, L2Message::Trade{"MSFT", "2026-03-02T14:30:05Z", 410.5, 25, "ARCA"})},
      {"trade_by_uint64_tag_without_exchange",
       payload(fields({{"seq", num(1)},
                       {"type", u64(1)},
                       {"symbol", str("MSFT")},
                       {"time", str("t")},
                       {"price", num(410)},
                       {"size", num(25)}})),
       env(1, L2Message::Trade{"MSFT", "t", 410.0, 25, ""})},
      {"rt_volume",
       payload(fields({{"seq", num(2)},
                       {"type", str("rt_volume")},
                       {"symbol", str("X")},
                       {"total_volume", num(0)},
                       {"vwap", f64(12.5)}})),
       env(2, L2Message::RtVolume{"X", 0.0, 12.5})},
      {"contract_info",
       payload(fields({{"seq", num(3)},
                       {"type", u8(3)},
                       {"symbol", str("X")},
                       {"long_name", str("Ex Corp")},
                       {"industry", str("Tech")},
                       {"category", str("Software")}})),
       env(3, L2Message::ContractInfo{"X", "Ex Corp", "Tech", "Software"})},
      {"depth_status",
       payload(fields({{"seq", num(4)}, {"type", str("depth_status")}, {"symbol", str("X")}, {"message", str("")}})),
       env(4, L2Message::DepthStatus{"X", ""})},
      {"luld_with_text_indicator",
       payload(fields({{"seq", num(5)},
                       {"type", str("luld")},
                       {"symbol", str("X")},
                       {"limit_up", f64(11.0)},
                       {"limit_down", num(9)},
                       {"indicator", str("A")}})),
       env(5, L2Message::Luld{"X", 11.0, 9.0, "A"})},
      {"luld_with_nil_indicator",
       payload(fields({{"seq", num(5)},
                       {"type", str("luld")},
                       {"symbol", str("X")},
                       {"limit_up", f64(11.0)},
                       {"limit_down", f64(9.0)},
                       {"indicator", nil()}})),
       env(5, L2Message::Luld{"X", 11.0, 9.0, std::nullopt})},
      {"luld_without_indicator",
       payload(fields({{"seq", num(5)},
                       {"type", str("luld")},
                       {"symbol", str("X")},
                       {"limit_up", f64(11.0)},
                       {"limit_down", f64(9.0)}})),
       env(5, L2Message::Luld{"X", 11.0, 9.0, std::nullopt})},
      {"snapshot_by_fixint_tag_rows_as_maps_and_arrays",
       payload(fields({{"seq", num(9)},
                       {"type", num(4)},
                       {"symbol", str("X")},
                       {"bids", arr({map(fields({{"exchange", str("NSDQ")},
                                                 {"size", num(100)},
                                                 {"price", f64(10.0)},
                                                 {"side", str("bid")},
                                                 {"position", num(0)},
                                                 {"junk", arr({})}})),
                                     arr({num(1), str("ask"), f64(9.99), num(50)}),
                                     map({{num(0), num(2)}, {num(1), bin("bid")}, {num(2), num(9)}, {num(3), num(7)}})})},
                       {"asks", arr({arr({num(0), str("ask"), f64(10.01), num(300), str("ARCA")})})}})),
       env(9, L2Message::Snapshot{"X",
                                  {row(0, "bid", 10.0, 100, "NSDQ"), row(1, "ask", 9.99, 50, ""), row(2, "bid", 9.0, 7, "")},
                                  {row(0, "ask", 10.01, 300, "ARCA")}})},
      {"empty_snapshot",
       payload(fields({{"seq", num(9)}, {"type", str("snapshot")}, {"symbol", str("X")}, {"bids", arr({})}, {"asks", arr({})}})),
       env(9, L2Message::Snapshot{"X", {}, {}})},
  };
}

// The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Relay, DecodeAccepts, ::testing::ValuesIn(accepted_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload with the exact text decode must refuse it with.
struct Refused {
  const char* name;
  std::string bytes;
  std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DecodeRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DecodeRefuses, WithTheExactText) {
  const auto& c = GetParam();
  auto result = L2Envelope::decode(c.bytes);
  // The streamed message is evaluated only when the assertion fails, that is when decoding
  // succeeded and value() holds an envelope.
  ASSERT_FALSE(result.ok()) << "decoded seq " << result.value().seq;
  EXPECT_EQ(result.error(), c.error);
}

// Variant names in index order 0 to 6, the same order the integer tags use.
const std::string all_tags = "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";
// Running out before a marker byte is told apart from running out inside a value's data.
const std::string eof_marker = "error while reading marker byte: unexpected end of input";
const std::string eof_data = "error while reading data: unexpected end of input";

// A valid snapshot except for `bids`; asks is empty, so any refusal comes from the bids value.
Entries snapshot_with_bids(V bids) {
  return fields({{"seq", num(1)}, {"type", str("snapshot")}, {"symbol", str("X")}, {"bids", bids}, {"asks", arr({})}});
}

// Requires a non-empty string.
std::string all_but_last_byte(std::string s) {
  s.pop_back();
  return s;
}

// Refusal precedence: key-type refusals come before missing fields and bad tags, and a missing seq
// comes before a bad tag. A second type key comes before field refusals. Among fields, the first
// bad entry in wire order decides, and a duplicate key comes before converting that same entry.
// Tags and keys take fixint, u8 and u64 integers, while u16, u32 and i8 are refused by type. A
// forged count of 0xffffffff refuses at end of input.
std::vector<Refused> refused_cases() {
  const auto d = depth_entries();
  return {
      // The envelope itself.
      {"array_payload", encode(arr({num(1)})), "invalid type: sequence, expected struct L2Envelope"},
      {"integer_payload", encode(num(5)), "invalid type: integer `5`, expected struct L2Envelope"},
      {"string_payload", encode(str("h\"i\n")), "invalid type: string \"h\\\"i\\n\", expected struct L2Envelope"},
      {"nil_payload", encode(nil()), "invalid type: unit value, expected struct L2Envelope"},
      {"reserved_payload", "\xc1", "wrong msgpack marker never used (0xc1)"},
      {"empty_payload", "", eof_marker},
      {"map_cut_short", "\x82\xa3seq\x01", eof_marker},
      {"string_longer_than_payload", "\x81\xa1x\xd9\x20short", eof_data},
      {"map32_header_cut_short", "\xdf\x00\x00", eof_data},
      {"forged_huge_array", "\x81\xa1x\xdd\xff\xff\xff\xff\x01", eof_marker},
      {"missing_seq", payload(without(d, "seq")), "missing field `seq`"},
      {"two_equal_seq_keys", payload(plus(d, str("seq"), num(7))), "duplicate field `seq`"},
      {"seq_as_bin_key_twice", payload(plus(d, bin("seq"), num(8))), "duplicate field `seq`"},
      {"negative_seq", payload(with(d, "seq", num(-1))), "invalid value: integer `-1`, expected u64"},
      {"float_seq", payload(with(d, "seq", f64(1.5))), "invalid type: floating point `1.5`, expected u64"},
      {"integral_float_seq", payload(with(d, "seq", f64(2.0))), "invalid type: floating point `2.0`, expected u64"},
      {"nil_seq", payload(with(d, "seq", nil())), "invalid type: unit value, expected u64"},
      {"bool_seq", payload(with(d, "seq", boolean(false))), "invalid type: boolean `false`, expected u64"},
      {"string_seq", payload(with(d, "seq", str("7"))), "wrong msgpack marker fixstr"},
      {"bin_seq", payload(with(d, "seq", bin("7"))), "wrong msgpack marker bin 8"},
      {"array16_seq", payload(with(d, "seq", raw("\xdc\x00\x00"))), "wrong msgpack marker array 16"},
      {"map_seq", payload(with(d, "seq", map({}))), "wrong msgpack marker fixmap"},
      {"ext_seq", payload(with(d, "seq", ext(1, "a"))), "wrong msgpack marker fixext 1"},
      {"reserved_seq", payload(with(d, "seq", raw("\xc1"))), "wrong msgpack marker never used (0xc1)"},
      {"array_key", payload(plus(d, arr({}), num(1))), "invalid type: sequence, expected field identifier"},
      {"map_key", payload(plus(d, map({}), num(1))), "invalid type: map, expected field identifier"},
      {"ext_key", payload(plus(d, ext(2, "ab"), num(1))), "invalid type: extension value, expected field identifier"},
      {"array_key_before_missing_seq", payload(plus(without(d, "seq"), arr({}), num(1))),
       "invalid type: sequence, expected field identifier"},
      {"reserved_inside_skipped_value", payload(plus(d, str("x"), arr({num(1), raw("\xc1")}))),
       "wrong msgpack marker never used (0xc1)"},
      {"nesting_1024_levels", payload(plus(d, str("x"), nested(1022, arr({})))), "depth limit exceeded"},
      {"nesting_in_snapshot_rows", payload(snapshot_with_bids(nested(1030, num(1)))), "depth limit exceeded"},
      // The tag.
      {"missing_type", payload(without(d, "type")), "missing field `type`"},
      {"two_type_keys", payload(plus(d, str("type"), str("depth"))), "duplicate field `type`"},
      {"bad_tag_value_before_second_type_key", payload(plus(with(d, "type", str("x")), str("type"), str("depth"))),
       "unknown variant `x`, expected " + all_tags},
      {"tag_in_other_case", payload(with(d, "type", str("Depth"))), "unknown variant `Depth`, expected " + all_tags},
      {"tag_as_invalid_utf8_bin", payload(with(d, "type", bin("\xff\xe2\x82x"))),
       "unknown variant `\xef\xbf\xbd\xef\xbf\xbdx`, expected " + all_tags},
      {"tag_4_as_uint16", payload(with(d, "type", u16(4))), "invalid type: integer `4`, expected variant identifier"},
      {"tag_as_uint32", payload(with(d, "type", u32(0))), "invalid type: integer `0`, expected variant identifier"},
      {"tag_as_int8", payload(with(d, "type", i8(1))), "invalid type: integer `1`, expected variant identifier"},
      {"negative_tag", payload(with(d, "type", num(-1))), "invalid type: integer `-1`, expected variant identifier"},
      {"float_tag", payload(with(d, "type", f64(0.0))), "invalid type: floating point `0.0`, expected variant identifier"},
      {"nil_tag", payload(with(d, "type", nil())), "invalid type: unit value, expected variant identifier"},
      {"bool_tag", payload(with(d, "type", boolean(true))), "invalid type: boolean `true`, expected variant identifier"},
      {"array_tag", payload(with(d, "type", arr({}))), "invalid type: sequence, expected variant identifier"},
      {"map_tag", payload(with(d, "type", map({}))), "invalid type: map, expected variant identifier"},
      {"tag_index_7", payload(with(d, "type", num(7))), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"tag_index_200_as_uint8", payload(with(d, "type", u8(200))),
       "invalid value: integer `200`, expected variant index 0 <= i < 7"},
      {"tag_index_huge_as_uint64", payload(with(d, "type", u64(1ull << 40))),
       "invalid value: integer `1099511627776`, expected variant index 0 <= i < 7"},
      // The fields.
      {"missing_price", payload(without(d, "price")), "missing field `price`"},
      {"first_missing_in_declaration_order", payload(without(without(d, "side"), "symbol")), "missing field `symbol`"},
      {"duplicate_symbol", payload(plus(d, str("symbol"), str("MSFT"))), "duplicate field `symbol`"},
      {"duplicate_by_index_key", payload(plus(d, num(0), str("MSFT"))), "duplicate field `symbol`"},
      {"float_key", payload(plus(d, f64(1.5), num(1))), "invalid type: floating point `1.5`, expected field identifier"},
      {"nil_key", payload(plus(d, nil(), num(1))), "invalid type: unit value, expected field identifier"},
      {"bool_key", payload(plus(d, boolean(true), num(1))), "invalid type: boolean `true`, expected field identifier"},
      {"uint16_key", payload(plus(d, u16(1), num(1))), "invalid type: integer `1`, expected field identifier"},
      {"negative_key", payload(plus(d, num(-1), num(1))), "invalid type: integer `-1`, expected field identifier"},
      {"float_position", payload(with(d, "position", f64(1.0))), "invalid type: floating point `1.0`, expected i32"},
      {"position_past_i32", payload(with(d, "position", u32(2147483648u))),
       "invalid value: integer `2147483648`, expected i32"},
      {"position_below_i32", payload(with(d, "position", i64(-2147483649LL))),
       "invalid value: integer `-2147483649`, expected i32"},
      {"string_operation", payload(with(d, "operation", str("1"))), "invalid type: string \"1\", expected i32"},
      {"size_past_i64", payload(with(d, "size", u64(9223372036854775808ULL))),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"float_size", payload(with(d, "size", f32(2.5f))), "invalid type: floating point `2.5`, expected i64"},
      {"string_price", payload(with(d, "price", str("1.5"))), "invalid type: string \"1.5\", expected f64"},
      {"nil_price", payload(with(d, "price", nil())), "invalid type: unit value, expected f64"},
      {"integer_symbol", payload(with(d, "symbol", num(1))), "invalid type: integer `1`, expected a string"},
      {"invalid_utf8_symbol", payload(with(d, "symbol", str("A\xc0\xafZ"))), "invalid value: byte array, expected a string"},
      {"invalid_utf8_side_bin", payload(with(d, "side", bin("\xed\xa0\x80"))), "invalid value: byte array, expected a string"},
      {"array_exchange", payload(with(d, "exchange", arr({}))), "invalid type: sequence, expected a string"},
      {"first_bad_entry_in_wire_order_decides",
       payload(fields({{"type", str("depth")},
                       {"size", str("big")},
                       {"position", f64(1.0)},
                       {"seq", num(1)}})),
       "invalid type: string \"big\", expected i64"},
      {"field_error_before_missing_fields", payload(fields({{"seq", num(1)}, {"type", str("depth")}, {"price", boolean(true)}})),
       "invalid type: boolean `true`, expected f64"},
      {"integer_indicator",
       payload(fields({{"seq", num(5)},
                       {"type", str("luld")},
                       {"symbol", str("X")},
                       {"limit_up", f64(11.0)},
                       {"limit_down", f64(9.0)},
                       {"indicator", num(3)}})),
       "invalid type: integer `3`, expected a string"},
      {"missing_message", payload(fields({{"seq", num(1)}, {"type", str("depth_status")}, {"symbol", str("X")}})),
       "missing field `message`"},
      // Entries before the tag are read after the map; entries after it on the spot. The
      // refusal that counts is still the one the rules put first.
      {"field_before_the_tag_outranks_one_after",
       payload(fields({{"position", f64(1.5)}, {"type", str("depth")}, {"size", str("x")}, {"seq", num(1)}})),
       "invalid type: floating point `1.5`, expected i32"},
      {"repeat_after_the_tag_of_a_field_before_it",
       payload(fields({{"symbol", str("A")}, {"type", str("depth")}, {"symbol", str("B")}, {"price", nil()}, {"seq", num(1)}})),
       "duplicate field `symbol`"},
      {"earlier_refusal_outranks_a_later_repeat",
       payload(fields({{"symbol", str("A")}, {"type", str("depth")}, {"price", nil()}, {"symbol", str("B")}, {"seq", num(1)}})),
       "invalid type: unit value, expected f64"},
      {"repeat_outranks_the_conversion_of_the_same_entry",
       payload(fields({{"symbol", str("A")}, {"type", str("depth")}, {"symbol", num(3)}, {"seq", num(1)}})),
       "duplicate field `symbol`"},
      {"key_refusal_after_a_field_refusal", payload(plus(with(d, "price", str("x")), arr({}), num(1))),
       "invalid type: sequence, expected field identifier"},
      {"marker_inside_a_refused_field", payload(with(d, "exchange", arr({num(1), raw("\xc1")}))),
       "wrong msgpack marker never used (0xc1)"},
      {"truncation_after_a_field_refusal", all_but_last_byte(payload(plus(with(d, "price", str("x")), str("k"), nil()))),
       eof_marker},
      {"missing_seq_outranks_a_bad_tag", payload(without(with(d, "type", str("nope")), "seq")), "missing field `seq`"},
      {"key_refusal_outranks_a_bad_tag", payload(plus(with(d, "type", str("nope")), map({}), num(1))),
       "invalid type: map, expected field identifier"},
      {"second_type_key_outranks_field_refusals", payload(plus(with(d, "price", nil()), str("type"), str("trade"))),
       "duplicate field `type`"},
      {"marker_deep_in_snapshot_rows",
       payload(snapshot_with_bids(arr({map({{str("junk"), arr({raw("\xc1")})}, {str("position"), num(0)}})}))),
       "wrong msgpack marker never used (0xc1)"},
      // Snapshot rows.
      {"bids_as_map", payload(snapshot_with_bids(map({}))), "invalid type: map, expected a sequence"},
      {"row_of_two_values", payload(snapshot_with_bids(arr({arr({num(1), str("bid")})}))),
       "invalid length 2, expected struct SnapshotEntry with 5 elements"},
      {"row_of_no_values", payload(snapshot_with_bids(arr({arr({})}))),
       "invalid length 0, expected struct SnapshotEntry with 5 elements"},
      {"row_of_six_values",
       payload(snapshot_with_bids(arr({arr({num(1), str("bid"), f64(1.0), num(1), str("X"), nil()})}))),
       "invalid length 6, expected 5 elements in sequence"},
      {"bad_value_before_short_row", payload(snapshot_with_bids(arr({arr({f64(1.5), str("bid")})}))),
       "invalid type: floating point `1.5`, expected i32"},
      {"row_as_integer", payload(snapshot_with_bids(arr({num(1)}))), "invalid type: integer `1`, expected struct SnapshotEntry"},
      {"row_map_without_side",
       payload(snapshot_with_bids(arr({map(fields({{"position", num(0)}, {"price", f64(1.0)}, {"size", num(1)}}))}))),
       "missing field `side`"},
      {"row_map_duplicate_price",
       payload(snapshot_with_bids(arr({map({{str("price"), f64(1.0)}, {num(2), f64(2.0)}})}))),
       "duplicate field `price`"},
      {"row_map_float_key", payload(snapshot_with_bids(arr({map({{f64(0.5), num(1)}})}))),
       "invalid type: floating point `0.5`, expected field identifier"},
      {"row_map_array_key", payload(snapshot_with_bids(arr({map({{arr({}), num(1)}})}))),
       "invalid type: sequence, expected field identifier"},
  };
}

// Test names are taken from the case names, as for the accepted cases.
INSTANTIATE_TEST_SUITE_P(Relay, DecodeRefuses, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One level deeper, as in nesting_1024_levels, is refused with "depth limit exceeded".
TEST(Decode, NestingUpToTheLimitIsAccepted) {
  // The envelope is level 1; 1022 more levels reach the limit of 1023.
  auto at_limit = L2Envelope::decode(payload(plus(depth_entries(), str("x"), nested(1021, arr({})))));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit.value(), env(7, depth_record()));
}

TEST(Decode, AnyOrderOfEntriesGivesTheSameEnvelope) {
  auto entries = depth_entries();
  std::mt19937 rng(20260302);
  for (int round = 0; round < 200; ++round) {
    // Each round shuffles the previous round's order, so the fixed seed gives 200 different orders
    // that repeat from run to run.
    std::shuffle(entries.begin(), entries.end(), rng);
    auto result = L2Envelope::decode(payload(entries));
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result.value(), env(7, depth_record()));
  }
}

// Every prefix of 0 up to size-1 bytes must be refused, and only with one of the two end-of-input
// texts, never with a type or field refusal. The snapshot payload mixes array and map rows as well
// as f32 and u64 values.
TEST(Decode, EveryStrictPrefixFailsWithAnInputError) {
  const std::vector<std::string> payloads = {
      payload(depth_entries()),
      payload(snapshot_with_bids(arr({arr({num(1), str("bid"), f64(1.0), num(1), str("NSDQ")}),
                                      map(fields({{"position", num(2)}, {"side", str("bid")}, {"price", f32(2.5f)}, {"size", u64(9)}}))}))),
  };
  for (const auto& full : payloads) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      // Decoding a string_view prefix tests the cut without copying the payload.
      auto result = L2Envelope::decode(std::string_view(full).substr(0, n));
      ASSERT_FALSE(result.ok()) << "prefix of " << n << " bytes decoded";
      EXPECT_TRUE(result.error() == eof_marker || result.error() == eof_data) << n << ": " << result.error();
    }
  }
}

TEST(Decode, SurvivesMutatedPayloads) {
  // Corrupted input must come back as a value or a refusal: the sanitizer builds watch for the rest.
  const std::string base = payload(snapshot_with_bids(
      arr({arr({num(1), str("bid"), f64(1.0), num(1), str("NSDQ")}), arr({num(2), str("bid"), f64(2.0), num(3)})})));
  std::mt19937 rng(7);
  std::size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = base;
    // One to four byte edits per round; they can land on markers, lengths or data.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<char>(rng() & 0xff);
    auto result = L2Envelope::decode(bytes);
    if (!result.ok()) {
      ++refused;
      // Every refusal must carry a message.
      EXPECT_FALSE(result.error().empty());
    }
  }
  // Some edits must be refused, which shows that the mutations reach the decoder's checks.
  EXPECT_GT(refused, 0u);
}

TEST(Decode, DecodedValuesOwnTheirTexts) {
  std::string bytes = payload(depth_entries());
  auto result = L2Envelope::decode(bytes);
  ASSERT_TRUE(result.ok());
  // Zeroing the input after decoding shows that the decoded strings hold copies rather than views
  // into the buffer.
  std::fill(bytes.begin(), bytes.end(), '\0');
  EXPECT_EQ(result.value(), env(7, depth_record()));
}

}  // namespace
