// Reply lines of the QUIC relay and the tunnel gateway, byte by byte as the stream gives them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_text.hpp"
#include "reply_line.hpp"

namespace reply_line = ladderline::reply_line;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reply_line::ReplyLineReader reader;
  std::size_t read = 0;
  for (std::size_t i = 0; i < size; ++i) {
    ++read;
    const auto step = reader.push(data[i]);
    if (step == reply_line::ReplyLineReader::Step::More) continue;
    const std::string text = reader.take();
    if (step == reply_line::ReplyLineReader::Step::Done) {
      // A line is what came before its line feed, valid UTF-8 and within the bound.
      if (text.size() + 1 != read || text.find('\n') != std::string::npos) std::abort();
      if (text.size() > reply_line::max_reply_bytes || !ladderline::json_text::valid_utf8(text)) std::abort();
    } else if (text.empty()) {
      std::abort();
    }
    reader = {};
    read = 0;
  }
  return 0;
}
