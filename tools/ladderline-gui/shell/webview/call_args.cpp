/*
 * Implements ArgReader. Each typed getter looks up the key in the args object, checks the JSON
 * type and converts the value. Every failure goes through fail as a CommandError naming the key
 * and the command. describe renders the wrong value for the "invalid type" text, and integer
 * checks both signed and unsigned JSON integers against the target range. The three explicit
 * instantiations at the end are the only forms of integer that other files can link.
 */
#include "webview/call_args.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "json_text.hpp"

namespace ladderline::webview {

using nlohmann::json;

std::string ArgReader::describe(const json& v) const {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The JSON library's own type error, as its strict writer throws it.
      if (bad_utf8_ == BadUtf8::Throws && !json_text::valid_utf8(s)) (void)v.dump();
      return fmt::format("string {}", json_text::json_string(s));
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

void ArgReader::fail(std::string_view key, const std::string& detail) const {
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

void ArgReader::mismatch(std::string_view key, const json& v, std::string_view expected) const {
  fail(key, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Args that are not an object, such as null or an array, are treated like a missing key. fail
// never returns, so no return is needed after it.
const json& ArgReader::lookup(std::string_view key) const {
  if (args_.is_object()) {
    const auto it = args_.find(key);
    if (it != args_.end()) return *it;
  }
  fail(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string ArgReader::text(std::string_view key) const {
  const json& v = lookup(key);
  if (!v.is_string()) mismatch(key, v, "a string");
  return v.get<std::string>();
}

bool ArgReader::flag(std::string_view key) const {
  const json& v = lookup(key);
  if (!v.is_boolean()) mismatch(key, v, "a boolean");
  return v.get<bool>();
}

double ArgReader::number(std::string_view key) const {
  const json& v = lookup(key);
  if (!v.is_number()) mismatch(key, v, "a number");
  // Integers are accepted here too. A large 64-bit integer may lose precision when converted to
  // double.
  return v.get<double>();
}

template <class Int>
Int ArgReader::integer(std::string_view key, std::string_view expected) const {
  const json& v = lookup(key);
  // Example: 3000000000 stored as unsigned fails for int32, whose max is 2147483647, but passes
  // for int64.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      fail(key, fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // For an unsigned Int the sign is tested first, so a negative value never wraps in the cast:
    // -1 for u64 fails. For a signed Int both bounds are compared as int64.
    const bool fits = std::is_unsigned_v<Int>
                          ? i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<Int>::max()
                          : i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
                                i <= static_cast<std::int64_t>(std::numeric_limits<Int>::max());
    if (!fits) fail(key, fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    return static_cast<Int>(i);
  }
  // Floats, strings and every other type end here, so even 1.0 is rejected as not an integer.
  mismatch(key, v, expected);
}

std::uint64_t ArgReader::count(std::string_view key) const {
  return integer<std::uint64_t>(key, "a non-negative integer (u64)");
}

template std::uint64_t ArgReader::integer<std::uint64_t>(std::string_view, std::string_view) const;
template std::int64_t ArgReader::integer<std::int64_t>(std::string_view, std::string_view) const;
template std::int32_t ArgReader::integer<std::int32_t>(std::string_view, std::string_view) const;

}  // namespace ladderline::webview
