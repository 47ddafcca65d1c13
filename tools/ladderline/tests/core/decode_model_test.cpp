// The decoder against a two-pass model of the relay rules built on msgpack-cxx, on random
// envelopes whose keys, values, widths, repeats and order are drawn to hit every refusal and its
// precedence, and on whole messages with bytes overwritten.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "l2_types.hpp"
#include "mp.hpp"
#include "reference_decoder.hpp"

namespace {

using namespace ladderline::l2_types;
using namespace mp;

// Turns each byte into two lowercase hex digits, high nibble first, so 0xc1 becomes "c1"; failure
// messages carry the whole input in this form so that it can be decoded again by hand.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Draws random test inputs from one 64-bit generator, so a seed fixes the whole sequence and a
// failing round can be reproduced from the seed alone.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  // About 2% of draws are a bare non-map value. The rest are a map built either from a near-valid
  // message (60%) or from 0 to 11 arbitrary entries.
  std::string envelope() {
    if (chance(2)) return encode(value(1));  // not a map
    std::vector<Entry> entries;
    if (chance(60)) {
      entries = near_valid();
    } else {
      const int n = pick(12);
      for (int k = 0; k < n; ++k) entries.push_back(entry());
    }
    std::string bytes = encode(map(entries));
    // Cuts the bytes to a random length from 0 to the full size inclusive, so both the empty
    // payload and an uncut one can come out of this step.
    if (chance(8)) bytes.resize(rng_() % (bytes.size() + 1));
    // Adds a second encoded value after the map, which must be ignored once the map is complete.
    if (chance(5)) bytes += encode(value(1));
    return bytes;
  }

  // A whole message with a few bytes overwritten: forged markers, widths and lengths.
  std::string corrupted() {
    // An encoded map always has at least its header byte, so the modulo below never divides by
    // zero, even when near_valid returns no entries.
    std::string bytes = encode(map(near_valid()));
    const int edits = 1 + pick(3);
    // Edits may hit the same byte twice or write the byte already there, so some corrupted
    // messages come out intact and decode.
    for (int k = 0; k < edits; ++k) bytes[rng_() % bytes.size()] = static_cast<char>(rng_() & 0xff);
    return bytes;
  }

 private:
  // A whole message of a random kind in random order, then a few edits of the kinds that
  // decide which refusal counts.
  std::vector<Entry> near_valid() {
    // In each list the first name is the tag and the rest are that kind's fields.
    static const std::vector<std::vector<const char*>> kinds = {
        {"depth", "symbol", "position", "operation", "side", "price", "size", "exchange"},
        {"trade", "symbol", "time", "price", "size", "exchange"},
        {"rt_volume", "symbol", "total_volume", "vwap"},
        {"contract_info", "symbol", "long_name", "industry", "category"},
        {"snapshot", "symbol", "bids", "asks"},
        {"depth_status", "symbol", "message"},
        {"luld", "symbol", "limit_up", "limit_down", "indicator"}};
    const auto& kind = kinds[static_cast<std::size_t>(pick(7))];
    std::vector<Entry> e = {{str("seq"), unum(rng_() % 100)}, {str("type"), str(kind[0])}};
    for (std::size_t f = 1; f < kind.size(); ++f) e.emplace_back(str(kind[f]), fitting(kind[f]));
    // Shuffling puts the tag anywhere among the fields, so entries land both before and after it.
    std::shuffle(e.begin(), e.end(), rng_);
    // Zero to three edits, each one of: replace a value, repeat an entry (seq and type included),
    // erase one, or insert a random entry.
    const int edits = pick(4);
    for (int k = 0; k < edits; ++k) {
      const auto at = static_cast<std::size_t>(pick(static_cast<int>(e.size())));
      switch (pick(4)) {
        case 0: e[at].second = chance(50) ? plausible() : value(2); break;
        case 1: e.insert(e.begin() + pick(static_cast<int>(e.size()) + 1), e[at]); break;
        case 2: e.erase(e.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: e.insert(e.begin() + pick(static_cast<int>(e.size()) + 1), entry()); break;
      }
      // Stops once the list is empty, because the next pick(e.size()) would take a remainder by
      // zero.
      if (e.empty()) break;
    }
    return e;
  }

  // Returns a value the named field accepts. Names not listed here, such as time and message, get
  // a text.
  V fitting(const std::string& field) {
    if (field == "position" || field == "operation" || field == "size") return num(pick(50));
    if (field == "price" || field == "total_volume" || field == "vwap" || field == "limit_up" || field == "limit_down") {
      return f64(10.5);
    }
    if (field == "bids" || field == "asks") return rows();
    if (field == "indicator") return chance(50) ? nil() : str("A");
    return str("AAPL");
  }

  // True when the draw modulo 100 falls below `percent`; for example, chance(2) holds for
  // remainders 0 and 1.
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  // Returns 0 to n-1, so n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // 85% of the time a known field name, sent as a str key nine times in ten and as bin otherwise;
  // "junk" is the one unknown name. Otherwise a key of another type is paired with a plausible
  // value.
  Entry entry() {
    static const char* names[] = {"seq",      "type",      "symbol",     "position",  "operation", "side",
                                  "price",    "size",      "exchange",   "time",      "total_volume", "vwap",
                                  "long_name", "industry", "category",   "bids",      "asks",      "message",
                                  "limit_up", "limit_down", "indicator", "junk"};
    // Mostly the names a message is made of, so that most draws reach the field rules.
    if (chance(85)) {
      const std::string name = names[pick(22)];
      V key = chance(90) ? str(name) : bin(name);
      if (name == "seq") return {key, chance(85) ? unum(rng_() % 50) : value(2)};
      if (name == "type") return {key, tag()};
      if (name == "bids" || name == "asks") return {key, chance(70) ? rows() : value(2)};
      return {key, chance(75) ? plausible() : value(2)};
    }
    // Integer keys in several widths and signs, plus float, nil, bool, array, map, ext and the
    // reserved marker, reach both the field-index path and the key refusals.
    static const std::vector<V> odd_keys = {num(0), num(3), u8(6), u64(1), num(9), u16(1), i8(2), num(-1),
                                            f64(0.5), nil(), boolean(true), arr({}), map({}), ext(1, "x"), raw("\xc1")};
    return {odd_keys[static_cast<std::size_t>(pick(static_cast<int>(odd_keys.size())))], plausible()};
  }

  // Five of ten draws give a string tag, counting the wrong-case "Depth". The rest give integer
  // tags in three widths, in and out of the 0 to 6 range, bin tags, or any value.
  V tag() {
    static const char* tags[] = {"depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld", "Depth"};
    switch (pick(10)) {
      case 0: return num(pick(9));
      case 1: return u8(static_cast<std::uint8_t>(pick(9)));
      case 2: return u16(static_cast<std::uint16_t>(pick(7)));
      case 3: return chance(80) ? bin(tags[pick(8)]) : bin("de\xf0\x9f\x98pth\xe0\x80");
      case 4: return value(2);
      default: return str(tags[pick(8)]);
    }
  }

  // Values close to what fields take. They include integers from -20 to 279 and integers one past
  // the i32 and i64 limits, which decide between the width refusals and acceptance.
  V plausible() {
    switch (pick(13)) {
      case 0: return str("AAPL");
      case 1: return str("bid");
      case 2: return bin("ask");
      case 3: return num(pick(300) - 20);
      case 4: return f64(187.25);
      case 5: return f32(2.5f);
      case 6: return u32(2147483648u);
      case 7: return u64(9223372036854775808ULL);
      case 8: return i64(-2147483649LL);
      case 9: return nil();
      case 10: return str("\xc3\x28");
      case 11: return str("a\x01\x7f\\\n\t\"");
      default: return str("NSDQ");
    }
  }

  // Zero to three rows. Half are arrays of four values with an optional fifth and sixth, sometimes
  // cut short or with one value replaced. The others are maps of up to six keys. One list in ten
  // is replaced by some other value.
  V rows() {
    std::vector<V> list;
    const int n = pick(4);
    for (int k = 0; k < n; ++k) {
      if (chance(50)) {
        std::vector<V> row = {num(k), str(chance(80) ? "bid" : "ask"), f64(10.0 + k), num(100)};
        if (chance(60)) row.push_back(str("ARCA"));
        if (chance(10)) row.push_back(nil());
        if (chance(15)) row.resize(static_cast<std::size_t>(pick(static_cast<int>(row.size()) + 1)));
        if (chance(15) && !row.empty()) row[static_cast<std::size_t>(pick(static_cast<int>(row.size())))] = value(3);
        list.push_back(arr(row));
      } else {
        static const char* fields[] = {"position", "side", "price", "size", "exchange", "junk"};
        std::vector<Entry> row;
        const int m = pick(7);
        for (int f = 0; f < m; ++f) {
          V key = chance(85) ? str(fields[pick(6)]) : (chance(50) ? num(pick(6)) : value(3));
          row.emplace_back(key, chance(80) ? plausible() : value(3));
        }
        list.push_back(map(row));
      }
    }
    return chance(90) ? arr(list) : value(2);
  }

  // Any value at nesting level `level`.
  V value(int level) {
    switch (pick(level < 4 ? 16 : 13)) {
      case 0: return nil();
      case 1: return boolean(chance(50));
      case 2: return num(static_cast<std::int64_t>(rng_() % 2000) - 1000);
      case 3: return u64(rng_());
      case 4: return f64(static_cast<double>(pick(1000)) / 8);
      case 5: return str("x\"y");
      case 6: return bin("\xff\xfe");
      case 7: return ext(3, "ab");
      case 8: return raw("\xc1");
      case 9: return i16(-300);
      case 10: return chance(3) ? nested(chance(50) ? 1030 : 1019 + static_cast<std::size_t>(pick(5)), nil()) : u16(4);
      case 11: return str("");
      case 12: return f32(-1.5f);
      case 13: return arr({value(level + 1), value(level + 1)});
      case 14: return map({{value(level + 1), value(level + 1)}});
      default: return arr({});
    }
  }

  // Also passed to std::shuffle, so shuffles use the same draw stream.
  std::mt19937_64 rng_;
};

// Whether the decoder and the model agree on `bytes`; counts the accepted ones.
::testing::AssertionResult agree(const std::string& bytes, int& accepted) {
  const auto ours = L2Envelope::decode(bytes);
  const auto model = reference::decode(bytes);
  // Acceptance must agree first; the message shows the input and both outcomes.
  if (ours.ok() != model.ok()) {
    return ::testing::AssertionFailure() << hex(bytes) << "\nours: " << (ours.ok() ? "ok" : ours.error())
                                         << "\nmodel: " << (model.ok() ? "ok" : model.error());
  }
  if (ours.ok()) {
    ++accepted;
    // Accepted inputs must decode to equal envelopes; refusals must carry the same text, so the
    // order in which refusals take precedence is compared as well.
    if (!(ours.value() == model.value())) return ::testing::AssertionFailure() << "values differ: " << hex(bytes);
  } else if (ours.error() != model.error()) {
    return ::testing::AssertionFailure() << hex(bytes) << "\nours: " << ours.error() << "\nmodel: " << model.error();
  }
  return ::testing::AssertionSuccess();
}

TEST(DecodeModel, AgreesWithTheTwoPassReadingOfTheRules) {
  Draw draw(20260302);
  int accepted = 0;
  // ASSERT stops at the first disagreement, whose hex is in the message.
  for (int round = 0; round < 30000; ++round) ASSERT_TRUE(agree(draw.envelope(), accepted));
  // The draw must reach the accepting paths too, not only refusals.
  EXPECT_GT(accepted, 100);
}

TEST(DecodeModel, AgreesOnCorruptedMessages) {
  Draw draw(20261216);
  int accepted = 0;
  // Corrupted whole messages test markers, widths and lengths that random envelopes seldom forge.
  for (int round = 0; round < 20000; ++round) ASSERT_TRUE(agree(draw.corrupted(), accepted));
  EXPECT_GT(accepted, 100);
}

}  // namespace
