/*
 * Tests the command-line parser: Args::command().parse turns a token list into a ParseOutcome
 * variant. The variant holds Args on success, ParseError on refusal, or Printed for help and
 * version requests. Tests compare parsed results with Args::defaults() and check that each option
 * lands in its field. They probe accepted and refused edge values for numbers, flags, "=" forms,
 * "--" and bytes that are not UTF-8, and pin the order and wording of the help text. The vector
 * form takes tokens without a program name, while the argc/argv form skips argv[0].
 */
#include "config.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ladderline/version.hpp>

namespace ladderline::config {
namespace {

using Argv = std::vector<std::string>;

// Wraps the vector form of the parser; the list holds only arguments, so its first element can
// already be the symbol.
ParseOutcome parse(const Argv& argv) { return Args::command().parse(argv); }

// Expected URLs are built from the same relay host constant the defaults use, so no test
// hard-codes the host.
std::string relay_host() { return default_relay_host; }

// Optional fields with no default stay nullopt, and the tunnel QUIC URL defaults to the same text
// as the QUIC URL.
TEST(ArgsDefaults, EveryFieldHasTheTableDefault) {
  const Args d = Args::defaults();
  EXPECT_EQ(d.symbol, std::nullopt);
  EXPECT_EQ(d.host, std::nullopt);
  EXPECT_EQ(d.port, std::nullopt);
  EXPECT_EQ(d.client_id, 1100);
  EXPECT_EQ(d.ibkr_rows, 10);
  EXPECT_EQ(d.depth, 10u);
  EXPECT_FALSE(d.luld_enabled);
  EXPECT_FALSE(d.chart);
  EXPECT_EQ(d.remote, "wss://" + relay_host() + "/api/ws/l2");
  EXPECT_EQ(d.api_key, std::nullopt);
  EXPECT_FALSE(d.direct);
  EXPECT_EQ(d.quic_url, "quic://" + relay_host() + ":4433");
  EXPECT_EQ(d.protocol, "quic");
  EXPECT_EQ(d.tunnel_quic_url, d.quic_url);
  EXPECT_EQ(d.tunnel_ibkr_host, std::nullopt);
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.log_file, "/tmp/ladderline-tui.log");
  // Ties value-initialised Args to defaults(), so member initialisers and defaults() must be
  // changed together.
  EXPECT_EQ(Args{}, d);
}

TEST(ArgsParse, EmptyCommandLineAndArgvFormGiveTheDefaults) {
  EXPECT_EQ(std::get<Args>(parse({})), Args::defaults());
  // In the argc/argv form the first entry is the program path and is never taken as the symbol;
  // with a count of 2 only "aapl" is parsed.
  const char* argv[] = {"/usr/bin/ladderline-gui", "aapl"};
  Args expected = Args::defaults();
  expected.symbol = "aapl";
  EXPECT_EQ(std::get<Args>(Args::command().parse(2, argv)), expected);
}

TEST(ArgsParse, OnlyASymbolKeepsEveryOtherDefault) {
  Args expected = Args::defaults();
  expected.symbol = "  aapl ";  // trimming is the caller's business
  EXPECT_EQ(std::get<Args>(parse({"  aapl "})), expected);
}

// Sets all sixteen options at once with edge values: 65535 is the 16-bit maximum, the depth is the
// 64-bit unsigned maximum, "+25" shows a leading plus is accepted, "-7" is allowed after "=", and
// an empty api key is kept as an empty string rather than nullopt.
TEST(ArgsParse, EveryOptionReachesItsField) {
  const auto outcome = parse({"--host", "gw.local", "--port", "65535", "--client-id=-7", "--ibkr-rows", "+25",
                              "--depth", "18446744073709551615", "--luld-enabled", "--chart", "--remote=ws://r/x",
                              "--api-key", "", "--direct", "--quic-url", "quic://q:1", "--protocol", "ws",
                              "--tunnel-quic-url", "quic://t:2", "--tunnel-ibkr-host", "ib:4001", "--log-level",
                              "debug", "--log-file", "/tmp/x.log", "MSFT"});
  // Prints the ParseError text on failure so a refusal shows its reason.
  ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<ParseError>(outcome).message;
  const Args& a = std::get<Args>(outcome);
  EXPECT_EQ(a.symbol, "MSFT");
  EXPECT_EQ(a.host, "gw.local");
  EXPECT_EQ(a.port, 65535);
  EXPECT_EQ(a.client_id, -7);
  EXPECT_EQ(a.ibkr_rows, 25);
  EXPECT_EQ(a.depth, 18446744073709551615ull);
  EXPECT_TRUE(a.luld_enabled);
  EXPECT_TRUE(a.chart);
  EXPECT_EQ(a.remote, "ws://r/x");
  EXPECT_EQ(a.api_key, "");
  EXPECT_TRUE(a.direct);
  EXPECT_EQ(a.quic_url, "quic://q:1");
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.tunnel_quic_url, "quic://t:2");
  EXPECT_EQ(a.tunnel_ibkr_host, "ib:4001");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.log_file, "/tmp/x.log");
}

// Cases that don't set depth expect its default of 10. Leading zeros are read as decimal ("007"
// gives 7), and after "--" any token, even one shaped like an option, becomes the symbol, which is
// why chart stays false for "--chart=1".
TEST(ArgsParse, EdgeValuesThatAreAccepted) {
  struct Case {
    Argv argv;
    std::uint64_t depth;
    std::optional<std::uint16_t> port;
    std::optional<std::string> symbol;
  };
  const std::vector<Case> cases = {
      {{"--depth", "0"}, 0, std::nullopt, std::nullopt},
      {{"--depth", "007"}, 7, std::nullopt, std::nullopt},
      {{"--port", "0"}, 10, 0, std::nullopt},
      {{"--", "-X"}, 10, std::nullopt, "-X"},
      {{"--", "--chart=1"}, 10, std::nullopt, "--chart=1"},
  };
  for (const Case& c : cases) {
    const auto outcome = parse(c.argv);
    // The first and last tokens identify the failing case.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << c.argv.front() << " " << c.argv.back();
    const Args& a = std::get<Args>(outcome);
    EXPECT_EQ(a.depth, c.depth);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.symbol, c.symbol);
    EXPECT_FALSE(a.chart);
  }
}

// Each command line must give a ParseError. Numbers are decimal digits with at most one sign,
// checked against the field's type range. A flag written with "=" is refused even when the value
// is empty. A separate value token may not start with "-", though the "=" form allows it. An error
// anywhere discards what was parsed before it.
TEST(ArgsParse, RefusedCommandLinesAreParseErrors) {
  const std::vector<Argv> cases = {
      {"--depht", "20"},                   // misspelt option
      {"AAPL", "--depht", "20"},           // a symbol does not survive a later error
      {"--port", "70000"},                 // above 16 bits
      {"--port", "-1"},
      {"--depth", "-1"},
      {"--depth=-1"},                      // negative, given in one token
      {"--depth", "18446744073709551616"}, // beyond 64 bits
      {"--depth", "0x10"},                 // decimal only
      {"--depth", "1.5"},
      {"--depth", " 5"},
      {"--client-id", "x"},
      {"--client-id", "2147483648"},       // beyond signed 32 bits
      {"--ibkr-rows", "+-3"},
      {"--luld-enabled=true"},             // a flag takes no value
      {"--chart=false"},
      {"--direct="},
      {"--host"},                          // missing value
      {"--depth"},
      {"--host", "--port", "1"},           // the next option is not a value
      {"--client-id", "-5"},               // a separate value may not look like an option
      {"AAPL", "MSFT"},                    // second positional
      {"-d", "5"},                         // no short forms
      {"-depth", "5"},
  };
  for (const Argv& argv : cases) {
    std::string joined;
    // Brackets each token so empty tokens and spaces show in the failure message.
    for (const auto& a : argv) joined += "[" + a + "]";
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse(argv))) << joined;
  }
}

// Every option written with "=": a value, nothing (the argument ends there), and nothing
// followed by an argument that looks like an option, which must stay an option of its own.
TEST(ArgsParse, AnEqualsSignEndsTheValueWhereTheArgumentEnds) {
  // Kind picks which of three outcome patterns an option must give.
  enum class Kind { Text, Number, Flag };
  struct Option {
    std::string name;
    Kind kind;
    // Reads the option's value back as optional text so plain, optional and numeric fields compare
    // alike; flags have no value and leave it null.
    std::function<std::optional<std::string>(const Args&)> field;
  };
  // Turns a member pointer into such a reader; optional_text below does the same for fields that
  // are already optional.
  const auto text = [](std::string Args::*f) {
    return [f](const Args& a) -> std::optional<std::string> { return a.*f; };
  };
  const auto optional_text = [](std::optional<std::string> Args::*f) {
    return [f](const Args& a) { return a.*f; };
  };
  const std::vector<Option> options = {
      {"--host", Kind::Text, optional_text(&Args::host)},
      {"--port", Kind::Number, [](const Args& a) { return a.port ? std::optional(std::to_string(*a.port)) : std::nullopt; }},
      {"--client-id", Kind::Number, [](const Args& a) { return std::optional(std::to_string(a.client_id)); }},
      {"--ibkr-rows", Kind::Number, [](const Args& a) { return std::optional(std::to_string(a.ibkr_rows)); }},
      {"--depth", Kind::Number, [](const Args& a) { return std::optional(std::to_string(a.depth)); }},
      {"--luld-enabled", Kind::Flag, nullptr},
      {"--chart", Kind::Flag, nullptr},
      {"--remote", Kind::Text, text(&Args::remote)},
      {"--api-key", Kind::Text, optional_text(&Args::api_key)},
      {"--direct", Kind::Flag, nullptr},
      {"--quic-url", Kind::Text, text(&Args::quic_url)},
      {"--protocol", Kind::Text, text(&Args::protocol)},
      {"--tunnel-quic-url", Kind::Text, text(&Args::tunnel_quic_url)},
      {"--tunnel-ibkr-host", Kind::Text, optional_text(&Args::tunnel_ibkr_host)},
      {"--log-level", Kind::Text, text(&Args::log_level)},
      {"--log-file", Kind::Text, text(&Args::log_file)},
  };
  // Sixteen options plus the positional symbol make the seventeen arguments the help lists, so an
  // option added without a row here fails.
  ASSERT_EQ(options.size() + 1, 17u);
  for (const Option& o : options) {
    SCOPED_TRACE(o.name);
    // Three forms per option: "=7", a bare "=", and a bare "=" followed by "--chart" and "ws".
    const auto with_value = parse({o.name + "=7"});
    const auto with_nothing = parse({o.name + "="});
    const auto before_option = parse({o.name + "=", "--chart", "ws"});
    // A flag refuses all three, since any "=" on a flag is an error.
    if (o.kind == Kind::Flag) {
      EXPECT_TRUE(std::holds_alternative<ParseError>(with_value));
      EXPECT_TRUE(std::holds_alternative<ParseError>(with_nothing));
      EXPECT_TRUE(std::holds_alternative<ParseError>(before_option));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Args>(with_value));
    EXPECT_EQ(o.field(std::get<Args>(with_value)), "7");
    // Numeric options refuse an empty value, and the following token is not taken to fill it.
    if (o.kind == Kind::Number) {
      EXPECT_TRUE(std::holds_alternative<ParseError>(with_nothing));
      EXPECT_TRUE(std::holds_alternative<ParseError>(before_option));
      continue;
    }
    // Text options take the empty string, and the bare "=" consumes nothing more: "--chart" still
    // sets the flag and "ws" becomes the symbol.
    ASSERT_TRUE(std::holds_alternative<Args>(with_nothing));
    EXPECT_EQ(o.field(std::get<Args>(with_nothing)), "");
    EXPECT_EQ(std::get<Args>(with_nothing).symbol, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Args>(before_option));
    const Args& a = std::get<Args>(before_option);
    EXPECT_EQ(o.field(a), "");
    EXPECT_TRUE(a.chart);
    EXPECT_EQ(a.symbol, "ws");
  }
}

// Mixes empty "=" values with later options to show that each empty value ends at its own token.
TEST(ArgsParse, EmptyValueWithEqualsBeforeALaterOption) {
  const auto outcome = parse({"--remote=", "--protocol", "ws", "--api-key=", "--port=80", "aapl"});
  ASSERT_TRUE(std::holds_alternative<Args>(outcome));
  const Args& a = std::get<Args>(outcome);
  EXPECT_EQ(a.remote, "");
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.api_key, "");
  EXPECT_EQ(a.port, 80);
  EXPECT_EQ(a.symbol, "aapl");
  // "--port=" followed by "80" is refused: the empty number is not read from the next token.
  EXPECT_TRUE(std::holds_alternative<ParseError>(parse({"--port=", "80", "aapl"})));
  EXPECT_EQ(std::get<Args>(parse({"--", "--remote="})).symbol, "--remote=") << "after -- it is the symbol";
}

// Each list carries bytes that are not valid UTF-8, in a bare symbol, a separate value, an "="
// value and after "--"; every one must be refused.
TEST(ArgsParse, ArgumentsThatAreNotUtf8AreAParseError) {
  for (const Argv& argv : std::vector<Argv>{{"\xFF"}, {"--remote", "ws://r/\xC3"}, {"--api-key=\xED\xA0\x80"},
                                            {"--", "\xC0\xAF"}}) {
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse(argv)));
  }
}

TEST(ArgsHelp, HelpAndVersionRequestsPrint) {
  // Help may be asked for in long or short form and wins over an earlier symbol; its text equals
  // command().help().
  for (const Argv& argv : std::vector<Argv>{{"--help"}, {"-h"}, {"AAPL", "--help"}}) {
    const auto outcome = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Printed>(outcome));
    EXPECT_EQ(std::get<Printed>(outcome).text, Args::command().help());
  }
  for (const Argv& argv : std::vector<Argv>{{"--version"}, {"-V"}}) {
    const auto outcome = parse(argv);
    ASSERT_TRUE(std::holds_alternative<Printed>(outcome));
    // Version output is the program name, a space, the library version and a newline.
    EXPECT_EQ(std::get<Printed>(outcome).text, std::string("ladderline ") + library_version + "\n");
  }
  // The version must be a fixed dotted release number followed by eight lowercase hexadecimal
  // digits in parentheses.
  EXPECT_THAT(std::string(library_version), testing::MatchesRegex("0\\.9\\.147 \\([0-9a-f]{8}\\)"));
}

TEST(ArgsHelp, ListsTheSeventeenArgumentsInOrderWithValueNamesDefaultsAndHelp) {
  const std::string help = Args::command().help();
  EXPECT_THAT(help, testing::HasSubstr("Level II market depth viewer"));
  const std::string quic_url = "quic://" + relay_host() + ":4433";
  // Each argument's line: name, value name, help text, default.
  const std::vector<std::vector<std::string>> lines = {
      {"SYMBOL", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
      {"--host HOST", "IBKR host (only needed for direct/quic-tunnel modes)"},
      {"--port PORT", "IBKR port (only needed for direct/quic-tunnel modes)"},
      {"--client-id CLIENT_ID", "IBKR client ID [default: 1100]"},
      {"--ibkr-rows IBKR_ROWS", "Number of depth rows to request from IBKR [default: 10]"},
      {"--depth DEPTH", "Initial display depth (runtime-adjustable with +/- keys) [default: 10]"},
      {"--luld-enabled", "Enable LULD price band display on startup"},
      {"--chart", "Enable price chart on startup"},
      {"--remote REMOTE", "Remote WebSocket URL for L2 relay [default: wss://" + relay_host() + "/api/ws/l2]"},
      {"--api-key API_KEY", "API key for quillmere-api WebSocket endpoints (LULD and remote L2) Can also embed in "
                            "the URL as ?api_key=<key>"},
      {"--direct", "Connect directly to IBKR TWS/Gateway instead of via the quillmere-api relay. Use this when "
                   "the relay is unavailable"},
      {"--quic-url QUIC_URL", "QUIC URL for L2 relay (quic://host:port) [default: " + quic_url + "]"},
      {"--protocol PROTOCOL",
       "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR) [default: quic]"},
      {"--tunnel-quic-url TUNNEL_QUIC_URL", "QUIC URL for tunnel transport (quic://host:port) \u2014 used only "
                                            "with --protocol quic-tunnel [default: " + quic_url + "]"},
      {"--tunnel-ibkr-host TUNNEL_IBKR_HOST", "Backend IBKR host for tunnel (e.g. "},
      {"--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error) [default: info]"},
      {"--log-file LOG_FILE", "Log file path [default: /tmp/ladderline-tui.log]"},
      {"-h,--help"},
      {"-V,--version"},
  };
  // Each search starts where the last match ended, so every part must come after the one before
  // it; this checks order as well as presence, and any wrapping or spacing between parts doesn't
  // matter.
  std::size_t at = 0;
  for (const auto& parts : lines) {
    for (const std::string& part : parts) {
      const std::size_t found = help.find(part, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << help;
      at = found + part.size();
    }
  }
  // The tunnel host's help continues past its "(e.g. " part; the rest is checked as a plain
  // substring, outside the ordered walk.
  EXPECT_THAT(help, testing::HasSubstr(":4001) \u2014 required for --protocol quic-tunnel"));
}

}  // namespace
}  // namespace ladderline::config
