#pragma once
// Process-wide log output: one line per event on standard output,
// "<UTC RFC 3339 with microseconds>Z <LEVEL> <target>: <message>".
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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

void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// Collects every line written while it lives (tests). Lines are stored without colour.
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
  // Waits until a line containing `needle` has been written (at most `limit`); true when seen.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ladderline::log
