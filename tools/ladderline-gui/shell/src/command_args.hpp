#pragma once
// Decoding of a page command's JSON arguments; every failure carries the text the page shows.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ladderline_gui {

// A failed argument; its text is the answer.
struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads one command's arguments by key; throws ArgError. Holds references to both.
class CommandArgs {
 public:
  CommandArgs(const std::string& command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  // A JSON integer written without fraction or exponent, 0 to 2^64-1.
  std::uint64_t count(std::string_view key) const;

 private:
  [[noreturn]] void fail(std::string_view key, const std::string& detail) const;
  [[noreturn]] void mismatch(std::string_view key, const nlohmann::json& v, std::string_view expected) const;
  const nlohmann::json& lookup(std::string_view key) const;

  const std::string& command_;
  const nlohmann::json& args_;
};

}  // namespace ladderline_gui
