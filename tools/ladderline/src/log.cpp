#include "log.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "json_text.hpp"

namespace ladderline::log {

struct Capture::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

namespace {

struct Global {
  std::mutex mutex;
  bool installed = false;
  bool colour = false;
  std::vector<std::weak_ptr<Capture::Impl>> captures;
};

Global& global() {
  static Global g;
  return g;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !json_text::valid_utf8(v);
}

void install(bool colour) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (g.installed) throw std::runtime_error("Unable to install global subscriber");
  g.installed = true;
  g.colour = colour;
}

bool enabled(Level level) { return level <= Level::Info; }

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (!colour) return fmt::format("{} {} {}: {}", stamp, level_text(level), target, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m: {}", stamp, level_colour(level),
                     level_text(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto& g = global();
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(g.mutex);
  std::string line = format_line(now, level, target, message, g.colour);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (g.captures.empty()) return;
  std::string plain = g.colour ? format_line(now, level, target, message, false) : line.substr(0, line.size() - 1);
  std::erase_if(g.captures, [&](const std::weak_ptr<Capture::Impl>& w) {
    auto c = w.lock();
    if (!c) return true;
    {
      std::lock_guard cl(c->mutex);
      c->lines.push_back(plain);
    }
    c->changed.notify_all();
    return false;
  });
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.captures.push_back(impl_);
}

Capture::~Capture() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  std::erase_if(g.captures, [&](const std::weak_ptr<Impl>& w) { return w.expired() || w.lock() == impl_; });
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> Capture::matching(std::string_view needle) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& l : impl_->lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

bool Capture::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  });
}

void Capture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->lines.clear();
}

}  // namespace ladderline::log
