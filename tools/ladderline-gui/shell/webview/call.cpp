#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "webview/webview.hpp"

namespace ladderline::webview {
namespace detail {

std::string type_name(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace detail

namespace {

using nlohmann::json;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

[[noreturn]] void fail(const Call& c, std::string_view key, const std::string& detail) {
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, c.name, detail));
}

[[noreturn]] void mismatch(const Call& c, std::string_view key, const json& v, std::string_view expected) {
  fail(c, key, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

const json& lookup(const Call& c, std::string_view key) {
  const auto it = c.args.is_object() ? c.args.find(key) : c.args.end();
  if (!c.args.is_object() || it == c.args.end())
    fail(c, key, fmt::format("command {} missing required key {}", c.name, key));
  return *it;
}

template <class Int>
Int integer(const Call& c, std::string_view key, std::string_view expected) {
  const auto& v = lookup(c, key);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      fail(c, key, fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    const bool fits = std::is_unsigned_v<Int>
                          ? i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<Int>::max()
                          : i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
                                i <= static_cast<std::int64_t>(std::numeric_limits<Int>::max());
    if (!fits) fail(c, key, fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    return static_cast<Int>(i);
  }
  mismatch(c, key, v, expected);
}

}  // namespace

std::string Call::missing_state_text(std::string_view type, std::string_view parameter) const {
  return fmt::format("state `{}` is not managed yet: it is needed for parameter `{}` of command `{}`", type,
                     parameter, name);
}

template <>
bool Call::arg<bool>(std::string_view key) const {
  const auto& v = lookup(*this, key);
  if (!v.is_boolean()) mismatch(*this, key, v, "a boolean");
  return v.get<bool>();
}

template <>
std::string Call::arg<std::string>(std::string_view key) const {
  const auto& v = lookup(*this, key);
  if (!v.is_string()) mismatch(*this, key, v, "a string");
  return v.get<std::string>();
}

template <>
std::uint64_t Call::arg<std::uint64_t>(std::string_view key) const {
  return integer<std::uint64_t>(*this, key, "a non-negative integer (u64)");
}

template <>
std::int64_t Call::arg<std::int64_t>(std::string_view key) const {
  return integer<std::int64_t>(*this, key, "an integer (i64)");
}

template <>
std::int32_t Call::arg<std::int32_t>(std::string_view key) const {
  return integer<std::int32_t>(*this, key, "an integer (i32)");
}

template <>
double Call::arg<double>(std::string_view key) const {
  const auto& v = lookup(*this, key);
  if (!v.is_number()) mismatch(*this, key, v, "a number");
  return v.get<double>();
}

}  // namespace ladderline::webview
