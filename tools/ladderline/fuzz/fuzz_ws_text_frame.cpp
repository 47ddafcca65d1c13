// Text frames from the WebSocket relay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ws_text_frame.hpp"

using ladderline::ws_client::TextFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto kind = ladderline::ws_client::classify_text_frame(text);
  // Only a JSON object can be a heartbeat or a status.
  if ((kind == TextFrame::Ping || kind == TextFrame::Status) && text.find('{') == std::string_view::npos) std::abort();
  return 0;
}
