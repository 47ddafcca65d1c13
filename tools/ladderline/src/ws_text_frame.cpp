/*
 * Sorts a relay text frame by parsing it as JSON without exceptions and reading its string type
 * field: Ping, Status, Unknown for any other JSON, NotJson when parsing fails.
 */
#include "ws_text_frame.hpp"

#include <nlohmann/json.hpp>

namespace ladderline::ws_client {

TextFrame classify_text_frame(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return TextFrame::NotJson;
  if (json.is_object()) {
    const auto it = json.find("type");
    // A missing type, a non-string type or a top-level array or scalar all fall through to
    // Unknown.
    if (it != json.end() && it->is_string()) {
      if (*it == "Ping") return TextFrame::Ping;
      if (*it == "Status") return TextFrame::Status;
    }
  }
  return TextFrame::Unknown;
}

}  // namespace ladderline::ws_client
