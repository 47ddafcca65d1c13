// Start-up: the command-line fallback in process, and the real binary's exits and log lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "run.hpp"

#include <glib.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Program copies this process's whole environment from here, so the spawned binary starts with the
// test's variables plus only the changes each test lists.
extern char** environ;

namespace {

using testing::HasSubstr;
using ladderline::config::Args;
using ladderline::config::Printed;

// A program name is put in front as argv[0], so each case lists only real arguments. The vector
// lives through the call, so the pointers handed to read_command_line stay valid while it parses.
std::variant<Args, Printed> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "ladderline-gui");
  return ladderline_gui::read_command_line(static_cast<int>(argv.size()), argv.data());
}

// Each of the four parse failures yields Args::defaults() in full, so even the symbol given before
// the bad option is dropped rather than kept. A good command line keeps its values, and the help
// and version flags give printed text instead of Args.
TEST(CommandLine, AnyParseErrorGivesTheDefaultsSymbolIncluded) {
  const struct Case {
    const char* name;
    std::vector<const char*> argv;
  } fallbacks[] = {
      {"misspelt option after a symbol", {"aapl", "--depht", "20"}},
      {"unknown flag", {"--bogus"}},
      {"value of the wrong type", {"aapl", "--depth", "ten"}},
      {"missing value", {"aapl", "--depth"}},
  };
  for (const auto& c : fallbacks) {
    const auto outcome = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << c.name;
    EXPECT_EQ(std::get<Args>(outcome), Args::defaults()) << c.name;
  }

  // The spaces around the symbol survive parsing: nothing in read_command_line trims it.
  const auto ok = parse({" aapl ", "--depth", "3", "--ibkr-rows", "7", "--luld-enabled"});
  ASSERT_TRUE(std::holds_alternative<Args>(ok));
  const auto& args = std::get<Args>(ok);
  EXPECT_EQ(args.symbol, " aapl ");
  EXPECT_EQ(args.depth, 3u);

  // Short and long forms alike give Printed, and a symbol in front of them does not turn the
  // outcome back into Args.
  for (const char* flag : {"--help", "-h", "--version", "-V"}) {
    const auto printed = parse({"aapl", flag});
    ASSERT_TRUE(std::holds_alternative<Printed>(printed)) << flag;
    EXPECT_FALSE(std::get<Printed>(printed).text.empty()) << flag;
  }
}

// startup_values combines parsed Args with stored settings. Each value given on the command line
// comes through unchanged, the symbol still untrimmed, and the protocol comes from the settings.
TEST(CommandLine, StartupValuesKeepTheSymbolUntrimmedAndTheDepthUnclamped) {
  auto args = std::get<Args>(parse({" aapl ", "--depth", "3", "--ibkr-rows", "7", "--luld-enabled"}));
  ladderline_gui::StartupSettings settings;
  settings.settings.protocol = "ws";
  settings.depth = 3;
  const auto v = ladderline_gui::startup_values(args, settings);
  EXPECT_EQ(v.symbol, " aapl ");
  EXPECT_EQ(v.depth, 3u);
  EXPECT_EQ(v.ibkr_rows, 7);
  EXPECT_TRUE(v.luld_enabled);
  EXPECT_EQ(v.settings.protocol, "ws");
}

// GLib records from other domains go into the program's own log output. WARNING shows as WARN and
// MESSAGE as INFO, and the DEBUG record falls below the level install_logging(false) sets. Only
// one install works per process: the second call throws runtime_error with exactly this text. So
// the first call here must be the process's first install, or it would throw before any record is
// sent.
TEST(Logging, LibraryRecordsShareTheOutputAndItsLevel) {
  ladderline::log::Capture capture;
  ladderline_gui::install_logging(false);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s missing", "Adwaita");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "web process started");
  g_log("GLib", G_LOG_LEVEL_DEBUG, "noise");
  EXPECT_THAT(capture.matching("theme"), testing::ElementsAre(HasSubstr(" WARN Gtk: theme Adwaita missing")));
  EXPECT_THAT(capture.matching("web process"), testing::ElementsAre(HasSubstr(" INFO WebKit: web process started")));
  EXPECT_FALSE(capture.contains("noise"));
  try {
    ladderline_gui::install_logging(false);
    ADD_FAILURE() << "a second logger was installed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to install global subscriber");
  }
}

// ---------------------------------------------------------------------------------------------
// The real binary.

struct Run {
  // Also -1 when the process ended on a signal rather than by calling exit.
  int status = -1;  // exit status; -1 when we had to end it
  // Everything read from the child's stdout and stderr up to the point where finish stopped.
  std::string out;
  std::string err;
};

// Runs the real binary with a private temporary home and pipes on its stdout and stderr. The
// constructor starts it, finish reads until it ends or a marker line arrives, and the destructor
// kills whatever still runs and removes the home. The home is named after this test process's pid
// alone, so two Programs alive at once would share one folder.
class Program {
 public:
  // `prepare` may lay out files in the home folder (XDG_CONFIG_HOME is its "config") first.
  Program(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env_changes,
          const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    // Keyed by name, so the fixed entries and env_changes below replace inherited values instead
    // of adding duplicates.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // prepare runs before the spawn, so anything it lays out is in place for the program's first
    // read.
    home_ = std::filesystem::temp_directory_path() / ("shell-startup-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    if (prepare) prepare(home_);
    env["HOME"] = home_.string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    // Applied last: a nullopt removes the variable, so tests can unset DISPLAY or set NO_COLOR.
    // They could even override the home entries set just above.
    for (const auto& [k, v] : env_changes) {
      if (v)
        env[k] = *v;
      else
        env.erase(k);
    }
    // env_text owns the strings and envp only points into them, so env_text must outlive
    // posix_spawn. It does, since both live in this constructor's scope.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    // LADDERLINE_BIN_DIR must be set for the test run; the same path also becomes the child's
    // argv[0].
    const std::string binary = std::string(std::getenv("LADDERLINE_BIN_DIR")) + "/ladderline-gui";
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    // O_CLOEXEC keeps every pipe end out of the child. Only the dup2 copies onto descriptors 1 and
    // 2 survive the exec, because dup2 clears close-on-exec on the new descriptor.
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must be closed here too. Otherwise read would never return 0 and finish would
    // wait until its deadline.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  // A child that finish has not reaped (pid_ is still positive) is killed and reaped, so no
  // program outlives its test.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
    std::filesystem::remove_all(home_);
  }

  // Reads until the process ends, or until stdout holds `until` (then the process is ended).
  Run finish(std::optional<std::string> until = std::nullopt, std::chrono::seconds limit = std::chrono::seconds(15)) {
    // Once the deadline passes, the loop stops and the process is killed, with status -1.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      // The marker counts only once the output so far ends in a newline, so the line holding it
      // has arrived whole. back() is safe here because a successful find means out is not empty.
      if (until && run_.out.find(*until) != std::string::npos && run_.out.back() == '\n') break;
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // A 100 ms poll means the deadline and the marker are checked again even while nothing
      // arrives.
      if (poll(fds, 2, 100) <= 0) continue;
      // A stream stays marked closed once drain reports end of file or an error, even if the other
      // stream still has data.
      out_open = drain(fds[0], run_.out) && out_open;
      err_open = drain(fds[1], run_.err) && err_open;
    }
    int status = 0;
    // Ended here when stopped at the marker, or when a pipe was still open at the deadline. The
    // status then is not the program's own, so it is -1.
    if (until || out_open || err_open) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      run_.status = -1;
    } else {
      // Both pipes reached end of file, so the child closed its outputs; waiting gives its real
      // exit status.
      waitpid(pid_, &status, 0);
      run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    return run_;
  }

 private:
  // Reads at most one 4096-byte chunk per poll round. POLLHUP is handled too, so the final read
  // returning 0 marks end of file. Returns false on end of file or a read error.
  static bool drain(const pollfd& p, std::string& into) {
    if (!(p.revents & (POLLIN | POLLHUP))) return true;
    char buf[4096];
    const auto n = read(p.fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;

 public:
  pid_t pid() const { return pid_; }

 private:
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::filesystem::path home_;
  Run run_;
};

// The first INFO line the program logs at start-up; tests use it as the marker that start-up got
// that far.
const char* const start_line = "Starting Ladderline GUI (Ladderline)";

TEST(Binary, HelpAndVersionPrintAndExitBeforeAnyWindow) {
  // Without a display a window could not open: exit 0 shows none was tried.
  for (const char* flag : {"--help", "--version"}) {
    // DISPLAY is removed from the child's environment.
    auto run = Program({"aapl", flag}, {{"DISPLAY", std::nullopt}}).finish();
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.err, "") << flag;
    EXPECT_THAT(run.out, HasSubstr(std::string(flag) == "--help" ? "Usage:" : "ladderline")) << flag;
  }
}

TEST(Binary, NoDisplayIsAFatalErrorWithStatus101) {
  // Exit status 101 with the error text on stderr. The start line on stdout shows logging was set
  // up before the display was tried.
  auto run = Program({}, {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}}).finish();
  EXPECT_EQ(run.status, 101);
  EXPECT_THAT(run.err, HasSubstr("error while running Ladderline application: cannot open display"));
  EXPECT_THAT(run.out, HasSubstr(start_line));
}

TEST(Binary, LogLineLayoutAndColourFromNoColor) {
  // Timestamp in UTC with microseconds, two spaces, the level, the target and the message. The
  // pattern is matched only after the colour sequences are stripped.
  const std::regex plain(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ladderline_gui: Starting Ladderline GUI \(Ladderline\)$)");
  const struct Case {
    const char* name;
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {
      {"NO_COLOR set", "1", false},
      {"NO_COLOR any text", "false", false},
      {"NO_COLOR empty", "", true},
      {"NO_COLOR not text", "\xFF\xFE", true},
      {"NO_COLOR unset", std::nullopt, true},
  };
  // Colour is on unless NO_COLOR holds a non-empty text. An empty value, a value that is not text,
  // or an unset variable all leave it on.
  for (const auto& c : cases) {
    // A misspelt option falls back to the defaults silently: the program starts all the same.
    auto run = Program({"aapl", "--depht", "20", "--log-level", "debug"}, {{"NO_COLOR", c.no_color}})
                   .finish(start_line);
    // Only the first stdout line is checked; finish(start_line) stops once that line is complete.
    const auto line = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.colour) << c.name << ": " << line;
    // Strips SGR sequences (ESC, '[', digits and semicolons, 'm'), so the coloured and plain forms
    // must match the same pattern.
    const auto stripped = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(std::regex_match(stripped, plain)) << c.name << ": " << line;
    // The misspelt option is not reported on stderr. Because parsing fell back to the defaults,
    // "--log-level debug" was dropped as well, so no DEBUG line may appear.
    EXPECT_EQ(run.err.find("depht"), std::string::npos) << c.name;
    EXPECT_EQ(run.out.find("DEBUG"), std::string::npos) << c.name;
  }
}

// One connection for the whole program: Xvfb resets when its last client goes, and a test that
// opened the display right then would find none.
// Windows of a program that just ended vanish between listing and asking: Xlib's default
// handler would end this test program on that error.
Display* test_display() {
  // Initialised once, on the first call. If XOpenDisplay fails, the null is kept and every later
  // call returns null too.
  static Display* display = [] {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(nullptr);
  }();
  return display;
}

// The mapped top-level X window whose _NET_WM_PID is `pid` (GTK's hidden leader window carries
// the pid too), 0 when there is none yet.
// Only bounds a failure: a sanitizer build on a busy machine takes long to show its window.
constexpr auto window_limit = std::chrono::seconds(60);

// Walks only the root's direct children and skips unmapped ones. It reads a single 32-bit CARDINAL
// item of _NET_WM_PID, which Xlib hands back as an unsigned long, hence the cast. The first match
// ends the loop.
Window window_of(Display* d, pid_t pid) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  // A failed listing gives 0, the same as "no window yet", so callers simply keep polling.
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success && data && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
      found = children[i];
    // Each property buffer, and the child list after the loop, is freed whether or not it matched.
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// A FIFO would block the settings read, /dev/zero would never end it: both are unreadable files,
// and start-up goes on to the window.
TEST(Binary, TheWindowComesUpWhateverStandsAtTheSettingsPath) {
  Display* display = test_display();
  ASSERT_NE(display, nullptr) << "needs a display (run under with-xvfb)";
  const struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    // The entry is created at config/ladderline-gui/settings.json under the child's
    // XDG_CONFIG_HOME, before the program starts.
    Program program({}, {{"NO_COLOR", "1"}}, [&](const std::filesystem::path& home) {
      const auto folder = home / "config" / "ladderline-gui";
      std::filesystem::create_directories(folder);
      c.make(folder / "settings.json");
    });
    // Polls every 20 ms until the window appears or window_limit passes.
    Window window = 0;
    const auto deadline = std::chrono::steady_clock::now() + window_limit;
    while (!(window = window_of(display, program.pid())) && std::chrono::steady_clock::now() < deadline)
      usleep(20 * 1000);
    EXPECT_NE(window, 0u) << c.name << ": the window never appeared";
    // With the window up, finish only gathers output up to the start line and then kills the
    // process.
    const auto run = program.finish(start_line);
    EXPECT_THAT(run.out, HasSubstr(start_line)) << c.name;
  }
}

TEST(Binary, ClosingTheWindowEndsTheProcessWithStatus0) {
  Display* display = test_display();
  ASSERT_NE(display, nullptr) << "needs a display (run under with-xvfb)";
  Program program({}, {{"NO_COLOR", "1"}});
  Window window = 0;
  const auto deadline = std::chrono::steady_clock::now() + window_limit;
  while (!(window = window_of(display, program.pid())) && std::chrono::steady_clock::now() < deadline)
    usleep(20 * 1000);
  ASSERT_NE(window, 0u) << "the window never appeared";

  // What a window manager sends when the user closes the window.
  XEvent e{};
  // A WM_PROTOCOLS client message must use format 32, carrying the WM_DELETE_WINDOW atom in l[0]
  // and a timestamp in l[1].
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &e);
  XFlush(display);

  // No marker is given, so finish waits for both pipes to close and reports the program's own exit
  // status.
  const auto run = program.finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(start_line));
}

}  // namespace
