#pragma once
// JSON text written by hand (page payloads, the settings file): one escaping rule for all.
#include <cstddef>
#include <string>
#include <string_view>

namespace ladderline::json_text {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Appends text as a JSON string; a byte that is not valid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ladderline::json_text
