// The JSON the page receives: compact, keys in declaration order, null for absent values and
// non-finite doubles, "exchanges" as two-element arrays, texts escaped.
#include <clocale>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <ladderline/version.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "events.hpp"

namespace ladderline_gui {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One expected serialisation: what labels a failure, json is computed when the suite is
// instantiated, and expected is the exact text.
struct JsonCase {
  const char* what;
  std::string json;
  const char* expected;
};

class PayloadJson : public ::testing::TestWithParam<JsonCase> {};

// The comparison is byte for byte, so key order, spacing and number format all count.
TEST_P(PayloadJson, IsExact) { EXPECT_EQ(GetParam().json, GetParam().expected) << GetParam().what; }

// Builds a level from its price, its total and its per-exchange sizes. Each pair is printed as a
// two-element array.
ladderline::book::AggregatedLevel level(double price, std::int64_t total,
                                        std::vector<std::pair<std::string, std::int64_t>> ex) {
  return {price, total, std::move(ex)};
}

DepthUpdatePayload full_depth() {
  DepthUpdatePayload p;
  // Two exchanges on one level, an empty exchange name and a negative size check that values pass
  // through unchanged.
  p.bids = {level(10.0, 400, {{"NSDQ", 300}, {"ARCA", 100}}), level(9.99, 50, {{"", 50}})};
  p.asks = {level(10.01, -5, {{"IEX", -5}})};
  // The spread is given with all its digits, to check that the shortest round-trip form keeps
  // them.
  p.spread = 0.009999999999999787;
  p.best_bid = 10.0;
  p.best_ask = 10.01;
  // The largest uint64 value here and the largest uint32 value at upticks must print as plain
  // integers.
  p.update_count = 18446744073709551615ull;
  p.pressure = 1.5;
  p.pressure_z = -0.25;
  p.cum100 = 0.1;
  // With 1e-7 and 1.5e21 the expected text uses the exponent forms "1e-07" and "1.5e+21".
  p.cum20 = 1e-7;
  p.cum5 = -3.0;
  p.upticks = 4294967295u;
  p.downticks = 0;
  p.total_volume = 1.5e21;
  p.vwap = 25.3;
  return p;
}

// The optional fields stay empty and three doubles are non-finite, so each of them prints as null.
// cum5, left at its default, prints 0.
DepthUpdatePayload empty_depth() {
  DepthUpdatePayload p;
  p.pressure = nan;
  p.cum100 = inf;
  p.cum20 = -inf;
  return p;
}

// Each to_json and json_string call runs once, when the suite is registered, and each case
// compares its text with a literal.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadJson,
    ::testing::Values(
        JsonCase{"depth, every field",
                 to_json(full_depth()),
                 R"({"bids":[{"price":10,"total_size":400,"exchanges":[["NSDQ",300],["ARCA",100]]},)"
                 R"({"price":9.99,"total_size":50,"exchanges":[["",50]]}],)"
                 R"("asks":[{"price":10.01,"total_size":-5,"exchanges":[["IEX",-5]]}],)"
                 R"("spread":0.009999999999999787,"best_bid":10,"best_ask":10.01,)"
                 R"("update_count":18446744073709551615,"pressure":1.5,"pressure_z":-0.25,)"
                 R"("cum100":0.1,"cum20":1e-07,"cum5":-3,"upticks":4294967295,"downticks":0,)"
                 R"("total_volume":1.5e+21,"vwap":25.3})"},
        JsonCase{"depth, absent and non-finite values are null",
                 to_json(empty_depth()),
                 R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
                 R"("pressure":null,"pressure_z":null,"cum100":null,"cum20":null,"cum5":0,"upticks":0,)"
                 R"("downticks":0,"total_volume":0,"vwap":0})"},
        JsonCase{"connection status before any connect",
                 to_json(ConnectionStatusPayload{false, std::nullopt, -3, std::nullopt}),
                 R"({"connected":false,"symbol":null,"ibkr_rows":-3,"protocol":null})"},
        JsonCase{"connection status with an empty protocol",
                 to_json(ConnectionStatusPayload{true, "BRK.B", 10, ""}),
                 R"({"connected":true,"symbol":"BRK.B","ibkr_rows":10,"protocol":""})"},
        JsonCase{"LULD connection status", to_json(LuldConnectionStatusPayload{true}), R"({"connected":true})"},
        JsonCase{"trade with a price that is not a number",
                 to_json(TradeUpdatePayload{"14:03:09", nan, 100, ""}),
                 R"({"time":"14:03:09","price":null,"size":100,"exchange":""})"},
        JsonCase{"LULD band", to_json(LuldUpdatePayload{"AAPL", 199.5, 180.25, std::nullopt}),
                 R"({"symbol":"AAPL","limit_up":199.5,"limit_down":180.25,"indicator":null})"},
        JsonCase{"company information with markup and non-ASCII text",
                 to_json(CompanyInfoPayload{"<b>Caf\xC3\xA9</b> & Co", "\xE2\x80\x94", "\xF0\x9F\x93\x88"}),
                 "{\"long_name\":\"<b>Caf\xC3\xA9</b> & Co\",\"industry\":\"\xE2\x80\x94\","
                 "\"category\":\"\xF0\x9F\x93\x88\"}"},
        JsonCase{"status text: empty", json_string(""), R"("")"},
        JsonCase{"status text: quotes, backslashes, line breaks, controls",
                 json_string("say \"hi\"\\\n\r\t\b\f\x01\x1f"), R"("say \"hi\"\\\n\r\t\b\f\u0001\u001f")"},
        JsonCase{"bytes that are not UTF-8 become U+FFFD",
                 json_string("a\xFF" "b\xC3" "c\xED\xA0\x80"),
                 "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        JsonCase{"state right after start",
                 to_json(StatePayload{std::nullopt, false, 0, 10, std::nullopt, true, false}),
                 R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":10,"company_info":null,)"
                 R"("stats_visible":true,"always_on_top":false,"live":false})"},
        JsonCase{"state with company information",
                 to_json(StatePayload{"AAPL", true, 500, 5, CompanyInfoPayload{"APPLE INC", "Tech", "Computers"}, false,
                                      true, true}),
                 R"({"symbol":"AAPL","connected":true,"depth":500,"ibkr_rows":5,"company_info":)"
                 R"({"long_name":"APPLE INC","industry":"Tech","category":"Computers"},)"
                 R"("stats_visible":false,"always_on_top":true,"live":true})"},
        JsonCase{"feed status", to_json(FeedStatusPayload{"BRK.B", true}), R"({"symbol":"BRK.B","live":true})"},
        JsonCase{"feed status without a symbol", to_json(FeedStatusPayload{std::nullopt, false}),
                 R"({"symbol":null,"live":false})"},
        JsonCase{"settings", to_json(SettingsPayload{"ws://h/x?a=1", "", "quic", "quic://h:4433", "quic://t:4433", ""}),
                 R"({"remote":"ws://h/x?a=1","api_key":"","protocol":"quic","quic_url":"quic://h:4433",)"
                 R"("tunnel_quic_url":"quic://t:4433","tunnel_ibkr_host":""})"}));

TEST(PayloadJsonDoubles, ReadBackToTheSameValue) {
  for (double v : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -2.5, 25.3, 190.01}) {
    std::string out;
    // Parsing the appended text back checks that the printed digits recover the exact double, from
    // the smallest subnormal to the largest finite value.
    append_json_double(out, v);
    const double back = nlohmann::json::parse(out).get<double>();
    // The sign is compared apart from the value, since equality alone cannot tell −0.0 from 0.0.
    EXPECT_EQ(std::signbit(back), std::signbit(v)) << out;
    EXPECT_EQ(back, v) << out;
  }
  std::string zero;
  append_json_double(zero, -0.0);
  // Negative zero keeps its sign and prints as "-0".
  EXPECT_EQ(zero, "-0");
}

struct SymbolCase {
  const char* in;
  const char* out;
};

TEST(NormaliseSymbol, TrimsUnicodeWhiteSpaceAndUpperCases) {
  const SymbolCase cases[] = {
      {"  brk.b  ", "BRK.B"},
      {"\t\n\v\f\raapl\r\n", "AAPL"},
      {"\xC2\xA0msft\xE3\x80\x80", "MSFT"},        // no-break space, ideographic space
      {"\xE2\x80\x8A" "a b\xE2\x80\xA8", "A B"},   // hair space, line separator; inner blank stays
      {"stra\xC3\x9F" "e", "STRASSE"},             // one character becomes two
      {"   ", ""},
      {"\xC2\x85", ""},                            // next line
      {"", ""},
  };
  // Every kind of white space listed is trimmed from both ends, inner blanks stay, and the rest is
  // upper-cased. An input that is all white space gives "".
  for (const auto& c : cases) EXPECT_EQ(normalise_symbol(c.in), c.out) << c.in;
}

// Under a Turkic locale a locale-following upper-casing gives "İBM" for "ibm"; under Lithuanian
// it drops a combining dot after "i". The symbol is the same under every locale.
TEST(NormaliseSymbol, UpperCasesAlikeUnderEveryLocale) {
  const SymbolCase cases[] = {
      {" ibm ", "IBM"},
      {"msft.i", "MSFT.I"},
      {"\xC4\xB1", "I"},                          // dotless i
      {"i\xCC\x87x", "I\xCC\x87X"},                // i, combining dot above, x
      {"stra\xC3\x9F" "e", "STRASSE"},
      {"\xEF\xAC\x81", "FI"},                     // the fi ligature lengthens too
  };
  // The current locale's name is saved, so the locale can be put back after the loop.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C.UTF-8", "tr_TR.UTF-8", "lt_LT.UTF-8"}) {
    // A locale the system lacks is skipped, unless it is tr_TR.UTF-8.
    if (!std::setlocale(LC_ALL, locale)) {
      // tr_TR is made by scripts/install-deps; it is the one that must be there.
      ASSERT_STRNE(locale, "tr_TR.UTF-8") << "run scripts/install-deps";
      continue;
    }
    for (const auto& c : cases) EXPECT_EQ(normalise_symbol(c.in), c.out) << locale << ": " << c.in;
  }
  std::setlocale(LC_ALL, before.c_str());
}

TEST(Titles, CarryTheSymbolAnEmDashAndTheVersion) {
  const std::string version = ladderline::gui_version;
  // Pins the version text's length and first eight characters, so any change to the version shows
  // up here.
  ASSERT_EQ(version.size(), 18u);
  EXPECT_EQ(version.substr(0, 8), "0.9.153 ");
  // The connected title is the symbol, a space, the em dash, a space, then "Ladderline v" and the
  // version.
  EXPECT_EQ(connected_title("AAPL"), "AAPL \xE2\x80\x94 Ladderline v" + version);
  // The disconnected title has no symbol and no dash.
  EXPECT_EQ(disconnected_title(), "Ladderline v" + version);
  EXPECT_EQ(version_text(), version);
}

}  // namespace
}  // namespace ladderline_gui
