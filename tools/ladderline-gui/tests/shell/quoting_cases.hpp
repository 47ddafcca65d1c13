#pragma once
// Texts and the JSON string every writer of the program makes of them: escapes for quotes,
// backslashes and control characters, and one U+FFFD for each maximal ill-formed UTF-8
// subsequence.
#include <string>
#include <vector>

namespace quoting {

struct Case {
  const char* name;
  std::string text;
  std::string json;
};

#define QUOTING_FFFD "\xEF\xBF\xBD"

inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"multi_byte", "BRK.B \xC3\x89 \xE2\x82\xAC \xF0\x9F\x93\x88", "\"BRK.B \xC3\x89 \xE2\x82\xAC \xF0\x9F\x93\x88\""},
      {"truncated_in_the_middle", "A\xF0\x9F\x98" "B", "\"A" QUOTING_FFFD "B\""},
      {"truncated_at_the_end", "A\xE2\x82", "\"A" QUOTING_FFFD "\""},
      {"truncated_twice", "\xE1\x80\xE1\x80\x80", "\"" QUOTING_FFFD "\xE1\x80\x80\""},
      {"overlong_two_bytes", "\xC0\xAF", "\"" QUOTING_FFFD QUOTING_FFFD "\""},
      {"overlong_three_bytes", "\xE0\x80\xAF", "\"" QUOTING_FFFD QUOTING_FFFD QUOTING_FFFD "\""},
      {"surrogate", "x\xED\xA0\x80y", "\"x" QUOTING_FFFD QUOTING_FFFD QUOTING_FFFD "y\""},
      {"above_the_last_code_point", "\xF4\x90\x80\x80", "\"" QUOTING_FFFD QUOTING_FFFD QUOTING_FFFD QUOTING_FFFD "\""},
      {"lone_continuation_and_bad_leads", "\x80-\xFF\xFE", "\"" QUOTING_FFFD "-" QUOTING_FFFD QUOTING_FFFD "\""},
      {"control_characters", std::string("\x01\x1F\x7F\b\f\n\r\t-\0", 10), "\"\\u0001\\u001f\x7F\\b\\f\\n\\r\\t-\\u0000\""},
      {"quotes_and_backslash", "a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
  };
  return all;
}

#undef QUOTING_FFFD

}  // namespace quoting
