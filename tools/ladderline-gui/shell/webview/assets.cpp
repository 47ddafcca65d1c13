/*
 * Serves the embedded page's files. decompress turns a stored brotli file back into its recorded
 * length. csp_for builds the Content-Security-Policy text a file is served with: it splits the
 * configured policy on semicolons, trims each directive and merges the page's script hashes into
 * script-src. It adds that directive when the policy has none.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/decode.h>

#include "webview/webview.hpp"

namespace ladderline::webview {
namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Example: policy "default-src 'self'; script-src 'unsafe-eval'" with no hashes gives "default-src
// 'self'; script-src 'self' 'unsafe-eval'". Empty pieces from doubled or trailing semicolons are
// dropped, and an empty policy gives just "script-src 'self'".
std::string csp_for(const std::string& policy, const EmbeddedPage& page, const EmbeddedFile& file) {
  std::string sources = "'self'";
  if (!page.script_file_hash.empty()) sources += " " + page.script_file_hash;
  for (const auto& h : file.inline_script_hashes) sources += " " + h;

  std::vector<std::string> directives;
  bool merged = false;
  std::string_view rest = policy;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    auto d = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (d.empty()) continue;
    // The name is the text up to the first space or tab. A directive with no value keeps its whole
    // text as its name.
    const auto name = d.substr(0, d.find_first_of(" \t"));
    if (name == "script-src") {
      // Keep what the policy already allows and add the page's own scripts.
      d = trim("script-src " + sources + " " + trim(std::string_view(d).substr(name.size())));
      merged = true;
    }
    directives.push_back(std::move(d));
  }
  if (!merged) directives.push_back("script-src " + sources);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string decompress(const EmbeddedFile& file) {
  // The buffer is exactly the recorded length, so output that would be longer makes the decode
  // fail. The decoded check catches output that is shorter.
  std::string out(file.size, '\0');
  size_t decoded = out.size();
  const auto rc = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                          reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size)
    throw std::runtime_error("corrupt embedded file " + file.path);
  return out;
}

bool is_html(const EmbeddedFile& file) { return ends_with(file.path, ".html"); }

}  // namespace ladderline::webview
