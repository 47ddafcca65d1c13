// The one decoder of command arguments serves the shell's calls and the backend's commands; they
// differ only in how a failure quotes a string that is not valid UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "webview/call_args.hpp"

namespace {

using ladderline::webview::ArgReader;
using ladderline::webview::BadUtf8;
using ladderline::webview::CommandError;
using nlohmann::json;

// Runs the read and returns the CommandError message it throws, or "no failure" if it throws
// nothing. Exceptions of any other type pass through.
template <class Read>
std::string failure(Read read) {
  try {
    read();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "no failure";
}

// Each message is "invalid args `" + key + "` for command `" + command + "`: " + reason. For
// example, 3000000000 is above the i32 maximum of 2147483647, and the string "10" is never
// converted to a number.
TEST(CallArgs, AFailureNamesTheKeyTheCommandAndWhatCameInstead) {
  const json args = {{"n", -1}, {"big", 3000000000u}, {"s", "10"}, {"f", 10.5}, {"b", true}, {"l", json::array()}};
  const ArgReader a("cmd", args, BadUtf8::Throws);
  const std::string at = "invalid args `";
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {failure([&] { a.count("n"); }), "n` for command `cmd`: invalid value: integer `-1`, expected a non-negative "
                                       "integer (u64)"},
      {failure([&] { a.integer<std::int32_t>("big", "an integer (i32)"); }),
       "big` for command `cmd`: invalid value: integer `3000000000`, expected an integer (i32)"},
      {failure([&] { a.count("s"); }), "s` for command `cmd`: invalid type: string \"10\", expected a non-negative "
                                       "integer (u64)"},
      {failure([&] { a.text("f"); }), "f` for command `cmd`: invalid type: floating point `10.5`, expected a string"},
      {failure([&] { a.number("b"); }), "b` for command `cmd`: invalid type: boolean `true`, expected a number"},
      {failure([&] { a.flag("l"); }), "l` for command `cmd`: invalid type: sequence, expected a boolean"},
      {failure([&] { a.flag("gone"); }), "gone` for command `cmd`: command cmd missing required key gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, at + c.want);
  // The same values pass when the type is wide enough: −1 fits i64 and 3000000000 fits u64.
  EXPECT_EQ(a.integer<std::int64_t>("n", "an integer (i64)"), -1);
  EXPECT_EQ(a.count("big"), 3000000000u);
}

// The shell reader, set to BadUtf8::Throws, fails with nlohmann's type_error when it quotes the
// bad byte. The backend's CommandArgs instead puts the UTF-8 replacement character (EF BF BD) in
// its place inside an ordinary CommandError.
TEST(CallArgs, AStringThatIsNotUtf8IsQuotedWithReplacementsOnlyForTheBackend) {
  const std::string command = "set_depth";
  const json args = {{"depth", "1\xFF"}};
  const ArgReader shell(command, args, BadUtf8::Throws);
  EXPECT_THROW(shell.count("depth"), json::type_error);
  const ladderline_gui::CommandArgs backend(command, args);
  EXPECT_EQ(failure([&] { backend.count("depth"); }),
            "invalid args `depth` for command `set_depth`: invalid type: string \"1\xEF\xBF\xBD\", expected a "
            "non-negative integer (u64)");
}

}  // namespace
