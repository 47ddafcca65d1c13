#pragma once
// Process-wide log output: one line per event on standard output,
// "<UTC RFC 3339 with microseconds>Z <LEVEL> <target>: <message>".
//
// Every value formatted into a message comes from somewhere else (a peer, a setting, the user),
// so each is shown as outside_text shows it: one value can neither forge a line nor drive the
// terminal nor fill the disk. Lines of one source (level, target and format text) are written a
// few times a second, then summarised, whatever values fill them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace ladderline::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Installs the process-wide logger (maximum level INFO). Throws std::runtime_error
// "Unable to install global subscriber" when one is already installed.
void install(bool colour);

// Colour off when NO_COLOR is set to a non-empty text (bytes that are not UTF-8 are no text).
bool colour_from_env();

// One formatted line without its line feed (exposed for tests).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Writes one line (the message as it is; the formatting calls below make it safe). `source` names
// where the line comes from, the format text it was filled from; without one, the message is its
// own source.
void write(Level level, std::string_view target, std::string_view message, std::string_view source = {});
// The same at a given time (tests of the repeat summary).
void write_at(std::chrono::system_clock::time_point when, Level level, std::string_view target,
              std::string_view message, std::string_view source = {});
bool enabled(Level level);

// Lines of one level, target and source written within a second beyond this many are counted, not
// written. Once the second is over one line follows with the last one's text: "<message> … repeated
// N times" when every line held back was that text, else "<message> … N more like it".
// Room for the longest burst one source writes by design (ten brokerage connect attempts in a row,
// each with its line, for two connections at once); a flood from one source stays a few KB a second.
inline constexpr int max_lines_per_second = 20;

// The longest an outside value is shown; the rest is cut, with a marker saying how long it was.
inline constexpr std::size_t max_value_bytes = 1024;

// Text from outside as a log line shows it: control characters, line breaks and bytes that are
// not UTF-8 written as visible escapes (\n, \r, \t, \x1b, \u{2028}); cut at max_value_bytes.
std::string outside_text(std::string_view text);

namespace detail {

// Numbers and flags are shown as they are; everything else as outside text.
template <class T>
decltype(auto) shown(const T& value) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return value;
  } else if constexpr (std::is_same_v<T, char>) {
    return outside_text(std::string_view(&value, 1));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return outside_text(std::string_view(value));
  } else {
    return outside_text(fmt::format("{}", value));
  }
}

template <class... S>
std::string message(fmt::string_view format, const S&... shown) {
  return fmt::vformat(format, fmt::make_format_args(shown...));
}

}  // namespace detail

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  const fmt::string_view format(f);
  write(Level::Error, target, detail::message(format, detail::shown(a)...), {format.data(), format.size()});
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  const fmt::string_view format(f);
  write(Level::Warn, target, detail::message(format, detail::shown(a)...), {format.data(), format.size()});
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  const fmt::string_view format(f);
  write(Level::Info, target, detail::message(format, detail::shown(a)...), {format.data(), format.size()});
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(Level::Debug)) return;
  const fmt::string_view format(f);
  write(Level::Debug, target, detail::message(format, detail::shown(a)...), {format.data(), format.size()});
}

// Collects every line written while it lives (tests). Lines are stored without colour. Lines
// written before it count for no repeat summary in it, so a test sees its own lines whatever
// the tests before it wrote.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // Lines whose text contains `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  bool contains(std::string_view needle) const { return !matching(needle).empty(); }
  // How many lines containing `needle` were logged, the ones a summary held back included; the
  // summaries still waiting for their second to end are written first.
  std::size_t count_logged(std::string_view needle) const;
  // Waits until a line containing `needle` has been written (at most `limit`); true when seen.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ladderline::log
