/*
 * Gives Call typed access to a page command's arguments and builds its error texts. Each Call::arg
 * specialisation makes an ArgReader over the call's name and JSON args. Under that reader, quoting
 * a string that is not valid UTF-8 raises JSON's own type error rather than a CommandError.
 * type_name demangles a type_info into a readable name for messages.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "webview/call_args.hpp"
#include "webview/webview.hpp"

namespace ladderline::webview {
namespace detail {

// __cxa_demangle allocates its result with malloc, hence the free deleter. On failure, status is
// nonzero and the raw mangled name is returned instead.
std::string type_name(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace detail

std::string Call::missing_state_text(std::string_view type, std::string_view parameter) const {
  return fmt::format("state `{}` is not managed yet: it is needed for parameter `{}` of command `{}`", type,
                     parameter, name);
}

namespace {

ArgReader reader(const Call& c) { return ArgReader(c.name, c.args, BadUtf8::Throws); }

}  // namespace

template <>
bool Call::arg<bool>(std::string_view key) const {
  return reader(*this).flag(key);
}

template <>
std::string Call::arg<std::string>(std::string_view key) const {
  return reader(*this).text(key);
}

template <>
std::uint64_t Call::arg<std::uint64_t>(std::string_view key) const {
  return reader(*this).count(key);
}

template <>
std::int64_t Call::arg<std::int64_t>(std::string_view key) const {
  return reader(*this).integer<std::int64_t>(key, "an integer (i64)");
}

template <>
std::int32_t Call::arg<std::int32_t>(std::string_view key) const {
  return reader(*this).integer<std::int32_t>(key, "an integer (i32)");
}

template <>
double Call::arg<double>(std::string_view key) const {
  return reader(*this).number(key);
}

}  // namespace ladderline::webview
