/*
 * Checks the exact text the WebSocket client builds before and during a relay session: the connect
 * URL, with an optional key added as a query parameter, and the JSON control messages for
 * subscribing, setting depth and answering pings. Each test walks a table of cases and compares
 * whole strings, so any change in escaping, byte encoding or member order fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ws_client.hpp"

namespace ws_client = ladderline::ws_client;
namespace feed = ladderline::feed;

TEST(ConnectUrl, AppendsTheKeyPercentEncodedAfterQuestionMarkOrAmpersand) {
  struct Case {
    std::string remote;
    std::optional<std::string> key;
    std::string expected;
  };
  // The key goes after '?' when the URL has none, and after '&' when a '?' appears anywhere, even
  // as the last character or inside a value. A null key leaves the URL as given, while an empty
  // key still adds "api_key=". Unreserved characters -._~ stay as they are. Every other byte
  // becomes %XX with uppercase hex, including each byte of a multi-byte UTF-8 character and bytes
  // above 0x7F.
  const Case cases[] = {
      {"wss://relay.example/feed", std::nullopt, "wss://relay.example/feed"},
      {"wss://relay.example/feed?x=1", std::nullopt, "wss://relay.example/feed?x=1"},
      {"wss://relay.example/feed", "Abc123", "wss://relay.example/feed?api_key=Abc123"},
      {"wss://relay.example/feed?x=1", "Abc123", "wss://relay.example/feed?x=1&api_key=Abc123"},
      {"wss://relay.example/feed?", "k", "wss://relay.example/feed?&api_key=k"},
      {"wss://relay.example/?a=b?c", "k", "wss://relay.example/?a=b?c&api_key=k"},
      {"wss://relay.example/feed", "", "wss://relay.example/feed?api_key="},
      {"wss://relay.example/feed", "-._~", "wss://relay.example/feed?api_key=-._~"},
      {"wss://relay.example/feed", "a&b=c d", "wss://relay.example/feed?api_key=a%26b%3Dc%20d"},
      {"wss://relay.example/feed", "#?/+%", "wss://relay.example/feed?api_key=%23%3F%2F%2B%25"},
      {"wss://relay.example/feed", "clé€", "wss://relay.example/feed?api_key=cl%C3%A9%E2%82%AC"},
      {"wss://relay.example/feed", std::string("\x01\x7f\xff", 3), "wss://relay.example/feed?api_key=%01%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_client::connect_url(c.remote, c.key), c.expected) << c.remote << " key " << c.key.value_or("<none>");
  }
}

TEST(ControlMessages, AreCompactJsonWithMembersInAlphabeticalOrder) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Members come out as action, depth, symbol in that order, with no spaces. The minimum 32-bit
  // depth is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  const Case cases[] = {
      {ws_client::subscribe_message("AAPL", feed::Levels::L2), R"({"action":"subscribe","symbol":"AAPL"})"},
      {ws_client::subscribe_message("AAPL", feed::Levels::L1Only), R"({"action":"subscribe_l1","symbol":"AAPL"})"},
      {ws_client::luld_subscribe_message("AAPL"), R"({"action":"subscribe_luld","symbol":"AAPL"})"},
      {ws_client::set_depth_message("AAPL", 25), R"({"action":"set_depth","depth":25,"symbol":"AAPL"})"},
      {ws_client::set_depth_message("AAPL", -2147483647 - 1),
       R"({"action":"set_depth","depth":-2147483648,"symbol":"AAPL"})"},
      {ws_client::pong_message(), R"({"action":"pong"})"},
      // Text values go through the JSON writer: quotes, backslashes and controls are escaped.
      {ws_client::subscribe_message("A\"B\\C\n", feed::Levels::L2), R"({"action":"subscribe","symbol":"A\"B\\C\n"})"},
      {ws_client::subscribe_message("BRK.B É", feed::Levels::L2), R"({"action":"subscribe","symbol":"BRK.B É"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}
