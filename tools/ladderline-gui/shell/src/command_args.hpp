#pragma once
// Decoding of a page command's JSON arguments; every failure carries the text the page shows.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webview/call_args.hpp"

namespace ladderline_gui {

// A failed argument; its text is the answer.
using ArgError = ladderline::webview::CommandError;

// Reads one command's arguments by key; throws ArgError. Holds references to both. A string that
// is not valid UTF-8 is quoted in the text with U+FFFD, never turned into another error.
class CommandArgs {
 public:
  CommandArgs(const std::string& command, const nlohmann::json& args)
      : reader_(command, args, ladderline::webview::BadUtf8::Replaced) {}
  CommandArgs(std::string&&, const nlohmann::json&) = delete;
  CommandArgs(const std::string&, nlohmann::json&&) = delete;

  std::string text(std::string_view key) const { return reader_.text(key); }
  bool flag(std::string_view key) const { return reader_.flag(key); }
  // A JSON integer written without fraction or exponent, 0 to 2^64-1.
  std::uint64_t count(std::string_view key) const { return reader_.count(key); }

 private:
  ladderline::webview::ArgReader reader_;
};

}  // namespace ladderline_gui
