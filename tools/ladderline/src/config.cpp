/*
 * Turns command-line arguments into Args through a table of seventeen option definitions and the
 * parser library. Command::parse refuses non-UTF-8 arguments, then refuse_before_parsing catches
 * what the library would let through, and split_empty_values rewrites empty "--name=" values.
 * build_app then binds every option to a slot of a Bound, prefilled with its default text, and the
 * library parses. to_args converts the bound texts into typed fields, so defaults and given values
 * pass the same integer checks. Help and version requests come back as Printed text, and failures
 * as ParseError.
 */
#include "config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>
#include <ladderline/version.hpp>

#include "json_text.hpp"

namespace ladderline::config {
namespace {

enum class Kind { Positional, Text, OptionalText, Port, Int32, Size, Flag };

struct OptionDef {
  std::string name;
  std::string value_name;
  Kind kind;
  std::string default_text;
  std::string help;
};

// Must equal the number of rows in option_table and of enumerators in Index.
constexpr std::size_t option_count = 17;

// Indices into the table, in the order of the fields of Args.
enum Index : std::size_t {
  // Each enumerator indexes option_table and the arrays of Bound; the order must match the table's
  // rows.
  kSymbol, kHost, kPort, kClientId, kIbkrRows, kDepth, kLuldEnabled, kChart, kRemote, kApiKey,
  kDirect, kQuicUrl, kProtocol, kTunnelQuicUrl, kTunnelIbkrHost, kLogLevel, kLogFile
};

std::string default_quic_url() { return std::string("quic://") + default_relay_host + ":4433"; }

// Built on first call and shared by every parse, the help text, the defaults and the error
// messages.
const std::array<OptionDef, option_count>& option_table() {
  static const std::array<OptionDef, option_count> table{{
      {"SYMBOL", "SYMBOL", Kind::Positional, "",
       "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
      {"--host", "HOST", Kind::OptionalText, "", "IBKR host (only needed for direct/quic-tunnel modes)"},
      {"--port", "PORT", Kind::Port, "", "IBKR port (only needed for direct/quic-tunnel modes)"},
      {"--client-id", "CLIENT_ID", Kind::Int32, "1100", "IBKR client ID"},
      {"--ibkr-rows", "IBKR_ROWS", Kind::Int32, "10", "Number of depth rows to request from IBKR"},
      {"--depth", "DEPTH", Kind::Size, "10", "Initial display depth (runtime-adjustable with +/- keys)"},
      {"--luld-enabled", "LULD_ENABLED", Kind::Flag, "false", "Enable LULD price band display on startup"},
      {"--chart", "CHART", Kind::Flag, "false", "Enable price chart on startup"},
      {"--remote", "REMOTE", Kind::Text, std::string("wss://") + default_relay_host + "/api/ws/l2",
       "Remote WebSocket URL for L2 relay"},
      {"--api-key", "API_KEY", Kind::OptionalText, "",
       "API key for quillmere-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
       "?api_key=<key>"},
      {"--direct", "DIRECT", Kind::Flag, "false",
       "Connect directly to IBKR TWS/Gateway instead of via the quillmere-api relay. Use this when the relay "
       "is unavailable"},
      {"--quic-url", "QUIC_URL", Kind::Text, default_quic_url(), "QUIC URL for L2 relay (quic://host:port)"},
      {"--protocol", "PROTOCOL", Kind::Text, "quic",
       "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)"},
      {"--tunnel-quic-url", "TUNNEL_QUIC_URL", Kind::Text, default_quic_url(),
       "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol quic-tunnel"},
      {"--tunnel-ibkr-host", "TUNNEL_IBKR_HOST", Kind::OptionalText, "",
       "Backend IBKR host for tunnel (e.g. ib-gateway.example:4001) \u2014 required for --protocol quic-tunnel"},
      {"--log-level", "LOG_LEVEL", Kind::Text, "info", "Log level (trace, debug, info, warn, error)"},
      {"--log-file", "LOG_FILE", Kind::Text, "/tmp/ladderline-tui.log", "Log file path"},
  }};
  return table;
}

// Value name after the option, default after the help text; flags and the positional show neither.
class HelpFormatter : public CLI::Formatter {
 public:
  // A flag has type size 0, so neither a flag nor the positional shows a value name.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || opt->get_type_size() == 0) return {};
    return " " + opt->get_type_name();
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    // Options with an empty default show no default.
    if (!opt->get_default_str().empty()) desc += " [default: " + opt->get_default_str() + "]";
    return desc;
  }
};

// Slots the library writes into, one per table row: text for valued options, flag for flags,
// option for the library's handles, which to_args asks whether an option was given.
struct Bound {
  std::array<std::string, option_count> text;
  std::array<bool, option_count> flag{};
  std::array<CLI::Option*, option_count> option{};
};

std::unique_ptr<CLI::App> build_app(Bound& bound) {
  auto app = std::make_unique<CLI::App>("Level II market depth viewer", "ladderline");
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(40);
  app->formatter(formatter);
  // Help and version come after the table's arguments in the help text.
  app->set_help_flag();
  const auto& table = option_table();
  for (std::size_t i = 0; i < option_count; ++i) {
    const OptionDef& def = table[i];
    // Prefilled so an option that is never given keeps its default text.
    bound.text[i] = def.default_text;
    CLI::Option* opt = nullptr;
    if (def.kind == Kind::Flag) {
      opt = app->add_flag(def.name, bound.flag[i], def.help);
    } else {
      opt = app->add_option(def.name, bound.text[i], def.help)->type_name(def.value_name);
      // Only the help text reads default_str; options with an empty default get none.
      if (!def.default_text.empty()) opt->default_str(def.default_text);
    }
    bound.option[i] = opt;
  }
  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version", std::string(library_version), "Print version");
  return app;
}

// Strict decimal, as the usual integer parsers read it: optional '+' (or '-' when signed), digits only.
template <class T>
std::optional<T> parse_integer(std::string_view s) {
  // from_chars takes no leading '+', so one is stripped here; "+-5" and "" are refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // Out-of-range values and trailing characters are refused; e.g. "+80" gives 80, while "80x", and
  // "70000" as uint16, give nullopt.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// What the parser library lets through but the command line must refuse: a value given to a flag
// ("--chart=true"), and an option whose separate value looks like another option ("--host --port 1").
std::optional<ParseError> refuse_before_parsing(const std::vector<std::string>& args) {
  const auto& table = option_table();
  // Stops at "--", after which tokens are positional.
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& token = args[at];
    if (token == "--") break;
    for (const OptionDef& def : table) {
      if (def.kind == Kind::Positional) continue;
      const bool with_value = token.size() > def.name.size() && token.compare(0, def.name.size(), def.name) == 0 &&
                              token[def.name.size()] == '=';
      if (def.kind == Kind::Flag) {
        if (with_value) return ParseError{"unexpected value for flag '" + token + "'"};
        continue;
      }
      if (token != def.name) continue;
      // A following argument counts as a value unless it is longer than one character and starts
      // with '-'; a lone "-" is a value, so "--host --port 1" is refused.
      const bool has_value = at + 1 < args.size() && !(args[at + 1].size() > 1 && args[at + 1][0] == '-');
      if (!has_value) return ParseError{"a value is required for '" + def.name + " <" + def.value_name + ">'"};
      // Skips the value so it is not itself read as an option name.
      ++at;
      break;
    }
  }
  return std::nullopt;
}

// The parser library reads an empty "--name=" as no value and takes the next argument instead;
// the "=" ends the value, so it is handed over as an empty argument of its own.
std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool positional_only = false;
  for (const std::string& token : args) {
    if (token == "--") positional_only = true;
    // Needs more than three characters, so "--=" passes through; e.g. "--host=" becomes "--host"
    // and "".
    const bool empty_value = !positional_only && token.size() > 3 && token.back() == '=';
    const std::string name = empty_value ? token.substr(0, token.size() - 1) : std::string();
    const auto& table = option_table();
    // Only valued options in the table are split; flags and unknown names pass through unchanged.
    const bool valued_option = empty_value && std::any_of(table.begin(), table.end(), [&](const OptionDef& def) {
                                 return def.kind != Kind::Positional && def.kind != Kind::Flag && def.name == name;
                               });
    if (valued_option) {
      out.push_back(name);
      out.emplace_back();
    } else {
      out.push_back(token);
    }
  }
  return out;
}

ParseOutcome to_args(const Bound& bound) {
  // E.g. "--port 70000" gives: invalid value '70000' for '--port <PORT>'.
  const auto invalid = [](std::size_t i, const std::string& text) {
    return ParseError{"invalid value '" + text + "' for '" + option_table()[i].name + " <" +
                      option_table()[i].value_name + ">'"};
  };
  // True when the library saw the option at least once; the handle belongs to the app, which must
  // still exist.
  const auto given = [&](std::size_t i) { return bound.option[i]->count() > 0; };
  const auto optional_text = [&](std::size_t i) -> std::optional<std::string> {
    // Optional fields stay nullopt unless given, whatever the table's default.
    if (!given(i)) return std::nullopt;
    return bound.text[i];
  };

  Args args;
  args.symbol = optional_text(kSymbol);
  args.host = optional_text(kHost);
  if (given(kPort)) {
    auto port = parse_integer<std::uint16_t>(bound.text[kPort]);
    if (!port) return invalid(kPort, bound.text[kPort]);
    args.port = *port;
  }
  // Parsed whether given or not, from the given text or the table default; the first failed
  // conversion returns its error.
  auto client_id = parse_integer<std::int32_t>(bound.text[kClientId]);
  if (!client_id) return invalid(kClientId, bound.text[kClientId]);
  args.client_id = *client_id;
  auto ibkr_rows = parse_integer<std::int32_t>(bound.text[kIbkrRows]);
  if (!ibkr_rows) return invalid(kIbkrRows, bound.text[kIbkrRows]);
  args.ibkr_rows = *ibkr_rows;
  // Unsigned, so a negative depth is refused.
  auto depth = parse_integer<std::uint64_t>(bound.text[kDepth]);
  if (!depth) return invalid(kDepth, bound.text[kDepth]);
  args.depth = *depth;
  args.luld_enabled = bound.flag[kLuldEnabled];
  args.chart = bound.flag[kChart];
  args.remote = bound.text[kRemote];
  args.api_key = optional_text(kApiKey);
  args.direct = bound.flag[kDirect];
  args.quic_url = bound.text[kQuicUrl];
  args.protocol = bound.text[kProtocol];
  args.tunnel_quic_url = bound.text[kTunnelQuicUrl];
  args.tunnel_ibkr_host = optional_text(kTunnelIbkrHost);
  args.log_level = bound.text[kLogLevel];
  args.log_file = bound.text[kLogFile];
  return args;
}

}  // namespace

// Command holds no state; each of its calls builds its own app.
Command Args::command() { return Command{}; }

Args Args::defaults() {
  // The defaults are texts run through the same conversions as given values.
  Bound bound;
  // The app is kept alive because to_args reads the option handles it owns; the table's default
  // texts all convert, so to_args yields Args here.
  auto app = build_app(bound);
  return std::get<Args>(to_args(bound));
}

ParseOutcome Command::parse(int argc, const char* const* argv) const {
  std::vector<std::string> args;
  // Skips argv[0].
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

ParseOutcome Command::parse(const std::vector<std::string>& args) const {
  // One invalid argument refuses the whole command line.
  for (const std::string& token : args)
    if (!json_text::valid_utf8(token)) return ParseError{"an argument is not valid UTF-8"};
  if (auto refused = refuse_before_parsing(args)) return *refused;
  const std::vector<std::string> split = split_empty_values(args);
  Bound bound;
  auto app = build_app(bound);
  try {
    // The library's vector overload takes the arguments last first, hence the reversed copy.
    app->parse(std::vector<std::string>(split.rbegin(), split.rend()));
  } catch (const CLI::CallForHelp&) {
    // The library reports help and version requests as exceptions; each becomes Printed text.
    return Printed{app->help()};
  } catch (const CLI::CallForAllHelp&) {
    return Printed{app->help("", CLI::AppFormatMode::All)};
  } catch (const CLI::CallForVersion&) {
    return Printed{"ladderline " + version() + "\n"};
  } catch (const CLI::ParseError& e) {
    // Any other refusal from the library keeps its message.
    return ParseError{e.what()};
  }
  // Can still return ParseError when a port or integer text does not convert.
  return to_args(bound);
}

std::string Command::help() const {
  Bound bound;
  // Builds a fresh app from the same table, so the help matches what parse accepts.
  return build_app(bound)->help();
}

// The bare version; the --version output adds the program name in front.
std::string Command::version() const { return library_version; }

}  // namespace ladderline::config
