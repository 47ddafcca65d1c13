#pragma once
// What a text frame from the WebSocket relay is: a heartbeat to answer, a status or anything
// else to log, or no JSON at all (ignored).
#include <string_view>

namespace ladderline::ws_client {

enum class TextFrame { Ping, Status, Unknown, NotJson };

TextFrame classify_text_frame(std::string_view text);

}  // namespace ladderline::ws_client
