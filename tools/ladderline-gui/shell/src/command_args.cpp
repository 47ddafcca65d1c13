/*
 * Reads typed values out of a command's JSON arguments and turns a missing key or a wrong type
 * into an ArgError naming the key, the command and what was found. lookup finds the value, text,
 * flag and count check its type, mismatch phrases the "invalid type" text with describe, and fail
 * throws it, so none of the failing paths returns.
 */
#include "command_args.hpp"

#include <fmt/format.h>

namespace ladderline_gui {

namespace {

using nlohmann::json;

// Names a value for the error text, e.g. boolean `true` or integer `5`; a string is quoted in
// full, with invalid UTF-8 replaced rather than raising a second error.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

}  // namespace

std::string CommandArgs::text(std::string_view key) const {
  const json& v = lookup(key);
  if (!v.is_string()) mismatch(key, v, "a string");
  return v.get<std::string>();
}

bool CommandArgs::flag(std::string_view key) const {
  const json& v = lookup(key);
  if (!v.is_boolean()) mismatch(key, v, "a boolean");
  return v.get<bool>();
}

// An unsigned value passes as is and a signed one only when not negative: -3 fails as "invalid
// value: integer `-3`", while 3.0 is a float and falls through to mismatch as "floating point
// `3.0`".
std::uint64_t CommandArgs::count(std::string_view key) const {
  const json& v = lookup(key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    fail(key, fmt::format("invalid value: integer `{}`, expected a non-negative integer (u64)", i));
  }
  mismatch(key, v, "a non-negative integer (u64)");
}

void CommandArgs::fail(std::string_view key, const std::string& detail) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

void CommandArgs::mismatch(std::string_view key, const json& v, std::string_view expected) const {
  fail(key, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Arguments that are not a JSON object, such as null or an array, are reported exactly like a
// missing key.
const json& CommandArgs::lookup(std::string_view key) const {
  if (args_.is_object()) {
    const auto it = args_.find(key);
    if (it != args_.end()) return *it;
  }
  fail(key, fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace ladderline_gui
