#pragma once
// Command-line options of the desktop program (and the brokerage options of the quic-tunnel start).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <ladderline/version.hpp>

namespace ladderline::config {

class Command;

struct Args {
  std::optional<std::string> symbol;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::uint64_t depth = 10;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = std::string("wss://") + default_relay_host + "/api/ws/l2";
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = std::string("quic://") + default_relay_host + ":4433";
  std::string protocol = "quic";
  std::string tunnel_quic_url = std::string("quic://") + default_relay_host + ":4433";
  std::optional<std::string> tunnel_ibkr_host;
  std::string log_level = "info";
  std::string log_file = "/tmp/ladderline-tui.log";

  // The parser definition: command "ladderline", the seventeen arguments, -h/--help, -V/--version.
  static Command command();
  // Every default of the parser (what a parse error falls back on); the same as `Args{}`.
  static Args defaults();

  bool operator==(const Args&) const = default;
};

// Help or version request: the text to print on standard output before exiting with status 0.
struct Printed {
  std::string text;
};

// Anything the parser refuses; the desktop program drops it without a message.
struct ParseError {
  std::string message;
};

using ParseOutcome = std::variant<Args, Printed, ParseError>;

class Command {
 public:
  // argv[0] is the program name, as the process received it.
  ParseOutcome parse(int argc, const char* const* argv) const;
  // The arguments after the program name.
  ParseOutcome parse(const std::vector<std::string>& args) const;

  std::string help() const;
  std::string version() const;
};

}  // namespace ladderline::config
