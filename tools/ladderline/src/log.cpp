/*
 * Writes log lines to standard output under one process-wide mutex, applies a per-source rate
 * limit, and copies an uncoloured form of each line to every live Capture. write_at drops levels
 * above Info and first ends the windows of sources whose second is over, writing their summaries.
 * It then finds or adds the Recent entry for (level, target, source), and either emits the line or
 * counts it as held back. Global state lives in a heap object that is never freed. Captures are
 * held by weak pointers, so a destroyed capture is pruned on the next emit.
 */
#include "log.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "json_text.hpp"

namespace ladderline::log {

// Shared between a Capture and the global list, which holds it as a weak pointer. Its own mutex
// guards lines, and changed is signalled after each appended line so wait_for can check again.
struct Capture::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

namespace {

// One source lately written: how often within its second, how many more lines were held back,
// the last of them, and whether they were all that one text.
struct Recent {
  Level level;
  std::string target;
  std::string source;
  // Start of this source's window. It is set once when the entry is added and never moved, so a
  // window runs one second from the source's first line rather than sliding.
  std::chrono::system_clock::time_point since;
  // Lines actually emitted in this window, the first included; this is what gets compared with
  // max_lines_per_second.
  int written = 0;
  // Lines counted but not written. summarise writes nothing while this is zero.
  std::uint64_t held_back = 0;
  std::string last;
  bool all_alike = true;
};

// Sources whose lines are interleaved with others' are still recognised; a flood from many
// sources only pushes the oldest out.
constexpr std::size_t max_recent = 32;
constexpr auto repeat_window = std::chrono::seconds(1);

// Every field is read and changed only with mutex held. installed exists only to refuse a second
// install, and colour picks the stdout form.
struct Global {
  std::mutex mutex;
  bool installed = false;
  bool colour = false;
  std::vector<std::weak_ptr<Capture::Impl>> captures;
  std::vector<Recent> recent;
};

// Never destroyed: worker threads may still write while static objects are torn down at exit.
Global& global() {
  static Global* g = new Global;
  return *g;
}

// Each text is five characters wide so the targets line up. The text after the switch covers
// values outside the enum.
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

// Escapes one byte: the three common whitespace controls by name, anything else as \x and two
// lowercase hex digits, so ESC (0x1b) becomes \x1b.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
  }
}

// The code point of the valid UTF-8 sequence of n bytes at s.
char32_t code_point(std::string_view s, std::size_t n) {
  // Example: the bytes E2 80 A8 with n = 3 give (0x2 << 12) | (0x00 << 6) | 0x28 = 0x2028. n is
  // never 1, because outside_text handles ASCII bytes before calling this.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

// Called with g.mutex held, so lines from different threads never interleave and captures see the
// same order as stdout. Captures always get the plain form: it is formatted again when colour is
// on, or is the stdout line without its line feed otherwise. Expired captures are dropped from the
// list in the same pass.
void emit_line(Global& g, std::chrono::system_clock::time_point when, Level level, std::string_view target,
               std::string_view message) {
  std::string line = format_line(when, level, target, message, g.colour);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (g.captures.empty()) return;
  std::string plain = g.colour ? format_line(when, level, target, message, false) : line.substr(0, line.size() - 1);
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

// Writes the closing line of one window with its level and target, stamped with the given time.
// Example: 25 identical lines in one second give 20 written lines, then "<text> … repeated 5
// times".
void summarise(Global& g, std::chrono::system_clock::time_point when, const Recent& r) {
  if (r.held_back == 0) return;
  emit_line(g, when, r.level, r.target,
            r.all_alike ? fmt::format("{} \u2026 repeated {} times", r.last, r.held_back)
                        : fmt::format("{} \u2026 {} more like it", r.last, r.held_back));
}

// Every summary still waiting for its second to end is written now.
void summarise_all(Global& g) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& r : g.recent) summarise(g, now, r);
  // Clearing also restarts every source's count, so the next line of any source is written at
  // once.
  g.recent.clear();
}

}  // namespace

// The length is checked before each character, so the output can run a few bytes past
// max_value_bytes (one multi-byte character or escape) before the marker. Example: a 3000-byte
// ASCII text gives its first 1024 bytes, then "…[cut: 3000 bytes in all]".
std::string outside_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), max_value_bytes) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= max_value_bytes) {
      fmt::format_to(std::back_inserter(out), "\u2026[cut: {} bytes in all]", text.size());
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      append_escape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = json_text::utf8_sequence_length(text, i, &bad);
    // For a sequence that is not valid UTF-8, the loop escapes the bad bytes one at a time and
    // resumes after them.
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) append_escape(out, static_cast<unsigned char>(text[i + k]));
      i += bad;
      continue;
    }
    // C1 controls reach terminals as well; the two Unicode line breaks split lines in viewers.
    const char32_t cp = code_point(text.substr(i, n), n);
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // Colour stays on when NO_COLOR is unset, empty, or not valid UTF-8. Any other value turns it
  // off.
  return v == nullptr || *v == '\0' || !json_text::valid_utf8(v);
}

void install(bool colour) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // Only the first call sets the colour. Later calls throw and leave it unchanged.
  if (g.installed) throw std::runtime_error("Unable to install global subscriber");
  g.installed = true;
  g.colour = colour;
}

// Relies on the enum order: Error, Warn and Info pass, while Debug and Trace are dropped.
bool enabled(Level level) { return level <= Level::Info; }

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  // A time before the epoch gives a negative remainder, which is moved into [0, 1000000) by
  // borrowing one second. Example: -1 µs gives secs 0 and frac -1, which become -1 and 999999, so
  // the stamp is 1969-12-31T23:59:59.999999Z.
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
  // The coloured form dims the stamp and the target, colours only the level, and resets after each
  // part.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m: {}", stamp, level_colour(level),
                     level_text(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message, std::string_view source) {
  write_at(std::chrono::system_clock::now(), level, target, message, source);
}

void write_at(std::chrono::system_clock::time_point when, Level level, std::string_view target,
              std::string_view message, std::string_view source) {
  if (!enabled(level)) return;
  // A plain write without a source limits each distinct message text on its own. The templates
  // pass the format text instead, so lines that differ only in their values share one limit.
  if (source.empty()) source = message;
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // Seconds that are over (or that a clock step left behind) give their summaries first.
  std::erase_if(g.recent, [&](const Recent& r) {
    // A clock stepped backwards also ends the window, so no entry can stay open for ever.
    const bool over = when - r.since >= repeat_window || when < r.since;
    if (over) summarise(g, when, r);
    return over;
  });
  const auto same = std::find_if(g.recent.begin(), g.recent.end(), [&](const Recent& r) {
    return r.level == level && r.target == target && r.source == source;
  });
  if (same != g.recent.end()) {
    // Once a window has written its 20 lines, later lines are held back. The first held line's
    // text is kept, and each later one that differs marks the window as mixed and becomes the kept
    // text.
    if (same->written >= max_lines_per_second) {
      if (same->held_back++ == 0) {
        same->last.assign(message);
      } else if (same->last != message) {
        same->all_alike = false;
        same->last.assign(message);
      }
      return;
    }
    ++same->written;
  } else {
    // Entries are appended, so the front entry is the oldest. It is summarised early and dropped,
    // and the next line of that source starts a new window.
    if (g.recent.size() >= max_recent) {
      summarise(g, when, g.recent.front());
      g.recent.erase(g.recent.begin());
    }
    g.recent.push_back(Recent{level, std::string(target), std::string(source), when, 1, 0, {}, true});
  }
  emit_line(g, when, level, target, message);
}

// Pending summaries are flushed before this capture is registered. They reach stdout but not the
// capture, and every source starts this capture with a zero count.
Capture::Capture() : impl_(std::make_shared<Impl>()) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  summarise_all(g);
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

// Pending summaries are flushed first so that held-back lines are counted. Each matching line
// counts 1, except a summary line, which counts the number it states. Example: 25 identical lines
// give 20 written lines plus "… repeated 5 times", which adds 5, for 25 in all.
std::size_t Capture::count_logged(std::string_view needle) const {
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    summarise_all(g);
  }
  std::size_t n = 0;
  for (const auto& line : matching(needle)) {
    std::size_t held_back = 0;
    for (const auto& [before, after] : {std::pair{"\u2026 ", " more like it"}, std::pair{"\u2026 repeated ", " times"}}) {
      const std::string_view tail(after);
      if (!line.ends_with(tail)) continue;
      const auto end = line.size() - tail.size();
      // The search runs backwards from the tail, so the marker found is the one nearest the end,
      // not one inside the message text.
      const auto start = line.rfind(before, end);
      if (start == std::string::npos) continue;
      const auto digits = start + std::string_view(before).size();
      const auto [at, ec] = std::from_chars(line.data() + digits, line.data() + end, held_back);
      // Anything other than a plain number between the marker and the tail makes the line an
      // ordinary one that counts 1.
      if (ec != std::errc() || at != line.data() + end) held_back = 0;
      if (held_back > 0) break;
    }
    n += held_back > 0 ? held_back : 1;
  }
  return n;
}

bool Capture::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Lines already present are checked first, then checked again after each notify from emit_line.
  // Lines removed by clear() no longer match.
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
