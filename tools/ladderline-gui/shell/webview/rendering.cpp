/*
 * Answers whether WebKit must composite in software. It is true when LIBGL_ALWAYS_SOFTWARE holds
 * one of four yes words, in any letter case. It is also true when no renderD entry can be found in
 * the directory, which includes a directory that cannot be read.
 */
#include "webview/rendering.hpp"

#include <strings.h>

#include <cstdlib>
#include <system_error>

namespace ladderline::webview {

bool software_rendering(const std::filesystem::path& dri_dir) {
  // Mesa's own reading of the switch.
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    for (const char* yes : {"1", "true", "y", "yes"})
      if (strcasecmp(forced, yes) == 0) return true;
  }
  std::error_code ec;
  // A missing or unreadable directory sets ec, which ends the loop with no render node found, so
  // the answer is true.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

}  // namespace ladderline::webview
