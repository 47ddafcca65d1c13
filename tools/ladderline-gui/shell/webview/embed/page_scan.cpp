/*
 * Scans page HTML at build time for inline script bodies and turns text into a policy hash source.
 * inline_scripts walks each '<' and skips comments. It recognises a case-insensitive "<script"
 * followed by a space, '>' or '/', reads its attributes to learn whether src is present, and takes
 * the text up to the next "</script". csp_hash hashes that text with SHA-256 and Base64-encodes
 * the digest through OpenSSL.
 */
#include "embed/page_scan.hpp"

#include <cctype>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ladderline::embed {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the text is lowered, so this is case-insensitive only for a lowercase word, as every caller
// passes. It returns false when the word would run past the end.
bool starts_with_ci(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[pos + i]) != word[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

size_t find_ci(std::string_view s, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= s.size(); ++i)
    if (starts_with_ci(s, i, word)) return i;
  return std::string_view::npos;
}

std::string normalise_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // CRLF counts as one break, so "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads the attributes of a start tag from just after its name; returns the position after '>'
// and whether a src attribute was present.
size_t read_attributes(std::string_view s, size_t pos, bool& has_src) {
  has_src = false;
  while (pos < s.size()) {
    while (pos < s.size() && (is_space(s[pos]) || s[pos] == '/')) ++pos;
    if (pos >= s.size()) break;
    if (s[pos] == '>') return pos + 1;
    const size_t name_start = pos;
    while (pos < s.size() && !is_space(s[pos]) && s[pos] != '=' && s[pos] != '>' && s[pos] != '/') ++pos;
    std::string name;
    for (size_t i = name_start; i < pos; ++i) name += lower(s[i]);
    if (name == "src") has_src = true;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos < s.size() && s[pos] == '=') {
      ++pos;
      while (pos < s.size() && is_space(s[pos])) ++pos;
      // A quoted value may contain '>' without ending the tag. An unclosed quote runs to the end
      // of the text.
      if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
        const char q = s[pos++];
        while (pos < s.size() && s[pos] != q) ++pos;
        if (pos < s.size()) ++pos;
      } else {
        while (pos < s.size() && !is_space(s[pos]) && s[pos] != '>') ++pos;
      }
    }
  }
  // For a tag that never closes, the body starts at the end, so an empty script text is recorded
  // when src is absent.
  return s.size();
}

}  // namespace

bool is_html(std::string_view path) {
  return path.size() >= 5 && path.substr(path.size() - 5) == ".html";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < html.size()) {
    const size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      const size_t end = html.find("-->", lt + 4);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // This is the character just past the 7 characters of "<script". Requiring a space, '>' or '/'
    // there rules out names such as "<scripts".
    const size_t after_name = lt + 7;
    if (!starts_with_ci(html, lt, "<script") || after_name >= html.size() ||
        !(is_space(html[after_name]) || html[after_name] == '>' || html[after_name] == '/')) {
      pos = lt + 1;
      continue;
    }
    bool has_src = false;
    const size_t body = read_attributes(html, after_name, has_src);
    const size_t close = find_ci(html, "</script", body);
    const size_t body_end = close == std::string_view::npos ? html.size() : close;
    if (!has_src) out.push_back(normalise_newlines(html.substr(body, body_end - body)));
    // Resuming at the close tag keeps a '<' inside script text from being rescanned as markup.
    pos = body_end;
  }
  return out;
}

std::string csp_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 32-byte digest takes 4*ceil(32/3) = 44 characters, plus the NUL that
  // EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace ladderline::embed
