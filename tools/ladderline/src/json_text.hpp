#pragma once
// Text rules for every string the program writes as JSON or quotes in a message (page payloads,
// the settings file, relay and tunnel control lines, scripts run in the page, refusal texts) and
// for the relay decoder: one UTF-8 rule and one escaping rule for all.
#include <cstddef>
#include <string>
#include <string_view>

namespace ladderline::json_text {

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), 0 when it is not one; then *bad,
// when given, is the length of its maximal ill-formed prefix (at least 1). Strict: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* bad = nullptr);

// Whether the whole text is valid UTF-8 by that rule.
bool valid_utf8(std::string_view s);

// Appends text as a JSON string: quotes, backslashes and control characters escaped, each
// maximal ill-formed UTF-8 subsequence replaced by one U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The same as a string of its own.
std::string json_string(std::string_view text);

}  // namespace ladderline::json_text
