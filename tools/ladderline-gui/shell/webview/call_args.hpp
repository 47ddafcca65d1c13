#pragma once
// Decoding of a page command's JSON arguments by key, for the shell's calls and the backend's
// commands alike; every failure is a CommandError whose text the page shows.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ladderline::webview {

// A command's failure whose text goes to the page unchanged.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a failure text quotes a string that is not valid UTF-8: JSON's own type error is thrown
// instead of the CommandError, or each bad byte becomes U+FFFD.
enum class BadUtf8 { Throws, Replaced };

// Holds references to the command's name and its arguments.
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args, BadUtf8 bad_utf8)
      : command_(command), args_(args), bad_utf8_(bad_utf8) {}

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  double number(std::string_view key) const;
  // A JSON integer written without fraction or exponent, 0 to 2^64-1.
  std::uint64_t count(std::string_view key) const;
  // A JSON integer in Int's range; `expected` names that range in the failure text.
  // Defined for std::uint64_t, std::int64_t and std::int32_t.
  template <class Int>
  Int integer(std::string_view key, std::string_view expected) const;

 private:
  [[noreturn]] void fail(std::string_view key, const std::string& detail) const;
  [[noreturn]] void mismatch(std::string_view key, const nlohmann::json& v, std::string_view expected) const;
  const nlohmann::json& lookup(std::string_view key) const;
  std::string describe(const nlohmann::json& v) const;

  std::string_view command_;
  const nlohmann::json& args_;
  BadUtf8 bad_utf8_;
};

}  // namespace ladderline::webview
