#pragma once
// What the build needs to know about the page for its security policy.
#include <string>
#include <string_view>
#include <vector>

namespace ladderline::embed {

bool is_html(std::string_view path);

// The text of every inline script element (one without a src attribute), in document order, as
// the browser hashes it: line breaks normalised to LF, nothing else changed.
std::vector<std::string> inline_scripts(std::string_view html);

// The policy's hash source of `text`: 'sha256-<Base64 of the SHA-256 digest>' with the quotes.
std::string csp_hash(std::string_view text);

}  // namespace ladderline::embed
