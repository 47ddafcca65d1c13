// The build-time side of the embedded page: which scripts get hashed, the hash format, the
// policy served with each file and the stored files themselves.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/page_scan.hpp"
#include "webview/webview.hpp"

namespace shell_fixture {
// The embedded page whose files the tests compare with those in SHELL_FIXTURE_DIR.
const ladderline::webview::EmbeddedPage& page();
}

namespace {

using ladderline::embed::csp_hash;
using ladderline::embed::inline_scripts;
using testing::ElementsAre;
namespace wv = ladderline::webview;

// name labels a failing case; scripts holds the expected bodies in document order.
struct ScanCase {
  const char* name;
  const char* html;
  std::vector<std::string> scripts;
};

// The rules shown: tag names match in any case; any src attribute, in any case, skips the script,
// but data-src does not; a '>' inside quotes does not end the tag; commented-out tags are ignored;
// the name must be exactly "script"; CRLF and CR become LF; an empty body still counts; an
// unterminated script runs to the end of the text.
TEST(InlineScripts, FindsExactlyTheInlineScriptBodies) {
  const ScanCase cases[] = {
      {"external then inline", "<script src=\"main.js\"></script>\n<script>\n  go();\n</script>", {"\n  go();\n"}},
      {"tag names in any case", "<SCRIPT>a()</SCRIPT><Script type=\"module\">b()</sCrIpT>", {"a()", "b()"}},
      {"src attribute in capitals", "<script SRC='x.js'></script>", {}},
      {"an attribute merely ending in src", "<script data-src=\"x\">c()</script>", {"c()"}},
      {"'>' inside a quoted attribute", "<script data-x=\"a>b\">d()</script>", {"d()"}},
      {"commented-out script", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"element whose name only starts with script", "<scripts>x</scripts><scriptx>y</scriptx>", {}},
      {"line breaks normalised as the parser does", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
      {"empty inline script", "<script></script>", {""}},
      {"unterminated script runs to the end", "<script>tail()", {"tail()"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.name;
}

TEST(CspHash, IsQuotedSha256Base64) {
  // Vectors: the empty text, and the example of the CSP standard.
  EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // Any input gives the same 53 characters: quote, "sha256-", 44 base64 characters, quote.
  EXPECT_EQ(csp_hash("anything at all").size(), 53u);
}

// If the policy already has a script-src, then 'self', the script file's hash and the file's
// inline hashes go at its front, ahead of its own sources. Otherwise a script-src directive is
// added after "; ", without doubling a trailing ';'. Inline hashes are added only for files that
// have them.
TEST(CspFor, AddsScriptSourcesToThePolicy) {
  wv::EmbeddedPage page;
  page.script_file_hash = "'sha256-F'";
  wv::EmbeddedFile html{"/index.html", "text/html", {}, 0, {"'sha256-I'"}};
  wv::EmbeddedFile plain{"/other.html", "text/html", {}, 0, {}};

  struct Case {
    const char* policy;
    const wv::EmbeddedFile& file;
    const char* served;
  } cases[] = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline';", html,
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-F' 'sha256-I'"},
      {"default-src 'self'", plain, "default-src 'self'; script-src 'self' 'sha256-F'"},
      {"script-src 'unsafe-eval'; img-src data:", html,
       "script-src 'self' 'sha256-F' 'sha256-I' 'unsafe-eval'; img-src data:"},
      {"", plain, "script-src 'self' 'sha256-F'"},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::csp_for(c.policy, page, c.file), c.served) << c.policy;
}

// Reads the whole file as raw bytes.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedPage, StoresTheFilesCompressedWithTheirHashes) {
  const std::string dir = std::getenv("SHELL_FIXTURE_DIR");
  const auto& page = shell_fixture::page();
  ASSERT_EQ(page.files.size(), 3u);
  for (const auto& f : page.files) {
    const auto original = read(dir + f.path);
    EXPECT_EQ(wv::decompress(f), original) << f.path;
  }
  EXPECT_EQ(page.files[0].path, "/index.html");
  EXPECT_EQ(page.files[0].mime_type, "text/html");
  EXPECT_EQ(page.files[1].mime_type, "text/javascript");
  EXPECT_EQ(page.files[2].mime_type, "text/css");
  EXPECT_THAT(page.files[0].inline_script_hashes,
              ElementsAre(csp_hash("\n  window.inlineRuns = (window.inlineRuns || 0) + 1;\n")));
  EXPECT_TRUE(page.files[1].inline_script_hashes.empty());
  EXPECT_EQ(page.script_file_hash, csp_hash(read(dir + "/main.js")));
}

TEST(EmbeddedPage, CorruptDataIsRefused) {
  auto file = shell_fixture::page().files[0];
  std::vector<std::uint8_t> damaged(file.brotli.begin(), file.brotli.end());
  // Changes one byte in the middle of the compressed data.
  damaged[damaged.size() / 2] ^= 0x5a;
  file.brotli = damaged;
  EXPECT_THROW(wv::decompress(file), std::runtime_error);
  file.brotli = shell_fixture::page().files[0].brotli;
  // The data itself is intact again, so this throw shows that the stored length is checked against
  // the decompressed output.
  file.size += 1;  // a stored length that does not match
  EXPECT_THROW(wv::decompress(file), std::runtime_error);
}

}  // namespace
