// Start-up cost of reading the settings and the API key, with the credential store out of reach
// (a bus address pointing at a missing socket) and with whatever session bus the program was
// started beside (run it under with-secret-service, --no-provider or --stalled-provider).
// The baseline is the settings-file read alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "settings.hpp"

namespace {

namespace fs = std::filesystem;
using ladderline_gui::read_startup_settings;
using ladderline_gui::SavedSettings;

// DBUS_SESSION_BUS_ADDRESS as it was when main started, taken before any benchmark overwrites the
// variable. It is null when the variable was unset, and the last benchmark then runs with it
// cleared.
const char* session_bus = nullptr;

// Baseline: only SavedSettings::load of the small file that main writes, with no credential store
// involved.
void BM_SettingsFileLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SavedSettings::load());
}

// The variable is set or cleared before the timed loop, so every iteration reads with the same bus
// address. A null address removes the variable.
void startup_read(benchmark::State& state, const char* bus_address) {
  const auto args = ladderline::config::Args::defaults();
  if (bus_address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address, 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_startup_settings(args));
}

void BM_StartupReadMissingBusSocket(benchmark::State& state) {
  startup_read(state, "unix:path=/nonexistent/ladderline-bench/bus");
}

void BM_StartupReadSessionBus(benchmark::State& state) { startup_read(state, session_bus); }

BENCHMARK(BM_SettingsFileLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartupReadMissingBusSocket)->Unit(benchmark::kMicrosecond);
// The fixed count of 20 becomes part of the run's name as "/iterations:20", and main looks the
// result up under that name.
BENCHMARK(BM_StartupReadSessionBus)->Unit(benchmark::kMicrosecond)->Iterations(20);

// Keeps the mean real time per iteration, in seconds, for each benchmark name, and still prints
// the usual console table. OO_None turns off colour and the other output options.
class Collecting : public benchmark::ConsoleReporter {
 public:
  Collecting() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0) seconds[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

// Points HOME at a fresh temporary folder and clears XDG_CONFIG_HOME, so the settings path is
// $HOME/.config/ladderline-gui/settings.json. It writes a small file there without a key, runs the
// benchmarks, removes the folder, then prints milliseconds and ratios.
int main(int argc, char** argv) {
  session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  char name[] = "/tmp/ladderline-bench-settings.XXXXXX";
  if (!::mkdtemp(name)) return 1;
  const fs::path home = name;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(home / ".config" / "ladderline-gui");
  std::ofstream(home / ".config" / "ladderline-gui" / "settings.json")
      << R"({"remote":"wss://relay.test/api/ws/l2","protocol":"quic","depth":20})";

  benchmark::Initialize(&argc, argv);
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(home);

  // operator[] gives 0.0 for a benchmark that a filter left out. The ratios are printed only when
  // the baseline is above zero.
  const double baseline = reporter.seconds["BM_SettingsFileLoad"];
  const double missing = reporter.seconds["BM_StartupReadMissingBusSocket"];
  const double bus = reporter.seconds["BM_StartupReadSessionBus/iterations:20"];
  std::printf("start-up read, missing bus socket: %.3f ms; beside the session bus (%s): %.3f ms\n", missing * 1e3,
              session_bus ? session_bus : "none", bus * 1e3);
  if (baseline > 0) {
    std::printf("ratio startup-read-missing-bus/file-load: %.2f\n", missing / baseline);
    std::printf("ratio startup-read-session-bus/file-load: %.2f\n", bus / baseline);
  }
  return 0;
}
