// One quoting rule for every string the program writes: the JSON text helper, the relay and
// tunnel control lines, the refusal texts of the relay decoder and of command arguments.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "json_text.hpp"
#include "l2_types.hpp"
#include "quic_client.hpp"
#include "quoting_cases.hpp"
#include "tunnel_client.hpp"
#include "webview/call_args.hpp"
#include "ws_client.hpp"

namespace {

using nlohmann::json;
namespace wv = ladderline::webview;

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  return before + text + after;
}

template <class Reader>
std::string arg_failure(const Reader& reader) {
  try {
    reader.count("n");
  } catch (const wv::CommandError& e) {
    return e.what();
  }
  return "no failure";
}

// A MessagePack envelope {seq: 1, type: "trade", price: <text as str>}, or with the text as the
// tag (a bin), where the decoder quotes what it found.
std::string envelope(const std::string& text, bool as_tag) {
  std::string b = "\x83\xa3seq\x01\xa4type";
  if (as_tag) return b + "\xc4" + static_cast<char>(text.size()) + text + "\xa5price\x01";
  return b + "\xa5trade\xa5price" + static_cast<char>(0xa0 | text.size()) + text;
}

TEST(Quoting, EveryWriterQuotesByTheOneRule) {
  for (const auto& c : quoting::cases()) {
    SCOPED_TRACE(c.name);
    const std::string& q = c.json;
    EXPECT_EQ(ladderline::json_text::json_string(c.text), q);
    // The JSON library's replacing writer follows the same rule.
    EXPECT_EQ(json(c.text).dump(-1, ' ', false, json::error_handler_t::replace), q);

    EXPECT_EQ(ladderline::ws_client::subscribe_message(c.text, ladderline::feed::Levels::L2), between(q, R"({"action":"subscribe","symbol":)", "}"));
    EXPECT_EQ(ladderline::ws_client::set_depth_message(c.text, 5), between(q, R"({"action":"set_depth","depth":5,"symbol":)", "}"));
    EXPECT_EQ(ladderline::quic_client::subscribe_line(c.text, ladderline::feed::Levels::L2), between(q, R"({"action":"subscribe","symbol":)", "}\n"));
    EXPECT_EQ(ladderline::tunnel_client::service_line(c.text), between(q, R"({"service":)", "}\n"));

    const json args = {{"n", c.text}};
    const std::string arg_text = between(q, "invalid args `n` for command `cmd`: invalid type: string ",
                                         ", expected a non-negative integer (u64)");
    const std::string command = "cmd";
    EXPECT_EQ(arg_failure(ladderline_gui::CommandArgs(command, args)), arg_text);
    const wv::ArgReader shell("cmd", args, wv::BadUtf8::Throws);
    if (ladderline::json_text::valid_utf8(c.text)) {
      EXPECT_EQ(arg_failure(shell), arg_text);
      // The decoder quotes a string it found; one that is not UTF-8 is a byte array.
      const auto refused = ladderline::l2_types::L2Envelope::decode(envelope(c.text, false));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), between(q, "invalid type: string ", ", expected f64"));
    } else {
      EXPECT_THROW(arg_failure(shell), json::type_error);
      // An unknown tag is shown as received, with the same replacements and no escapes.
      const auto refused = ladderline::l2_types::L2Envelope::decode(envelope(c.text, true));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "unknown variant `" + q.substr(1, q.size() - 2) +
                                     "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
                                     "`depth_status`, `luld`");
    }
  }
}

}  // namespace
