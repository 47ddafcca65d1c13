// bench_backend: one depth-engine publication over a 1,000-row-per-side book cut to 50 levels
// (aggregate both sides, top of book, order-flow figures, JSON payload), against the same
// payload built as a generic JSON document; then the whole feed path from the market
// simulator's WebSocket frames to the book and the "depth-update" events.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "depth_engine.hpp"
#include "recording_host.hpp"
#include "simulator.hpp"

namespace {

using ladderline::book::DepthOperation;
using ladderline::book::DepthUpdate;
using ladderline::book::L2Book;
using ladderline::book::Side;
namespace lg = ladderline_gui;

// Eight names for five rows per level: with level = i / 5, the five values of (i + level) % 8 at
// one level are consecutive mod 8, so every level lists five different exchanges.
const char* const exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "BYX"};

// 1,000 rows a side over 200 price levels, five exchanges at each.
L2Book big_book() {
  L2Book book("AAPL");
  // A fixed seed gives the same sizes on every run, so timings from separate runs compare like for
  // like.
  std::mt19937 rng(7);
  for (int side = 0; side < 2; ++side)
    for (int i = 0; i < 1000; ++i) {
      // Five rows share each of 200 levels; bids step down a cent from 189.50 and asks up a cent
      // from 189.51, so the spread is one cent. For example, i = 7 gives level 1, bid 189.49, ask
      // 189.52.
      const int level = i / 5;
      const double price = side == 0 ? 189.50 - level * 0.01 : 189.51 + level * 0.01;
      // rng() % 40 is 0 to 39, so sizes run from 100 to 4,000 in steps of 100; the row position is
      // i within its side.
      book.apply(DepthUpdate{exchanges[(i + level) % 8], price, 100 * (1 + static_cast<int64_t>(rng() % 40)), i,
                             side == 0 ? Side::Bid : Side::Ask, DepthOperation::Insert});
    }
  return book;
}

std::string tick(const L2Book& book, ladderline::metrics::MetricsTracker& tracker) {
  auto payload = lg::cut_ladder(book, 50);
  lg::add_figures(payload, tracker);
  // Both tick functions set the same fixed volume and VWAP after the figures, so the two payloads
  // carry identical values.
  payload.total_volume = 1.2e6;
  payload.vwap = 189.4321;
  return lg::to_json(payload);
}

nlohmann::ordered_json generic_levels(const std::vector<ladderline::book::AggregatedLevel>& side) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : side) {
    auto ex = nlohmann::ordered_json::array();
    // Each exchange becomes a two-element array of name and size.
    for (const auto& [name, size] : l.exchanges) ex.push_back({name, size});
    out.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", std::move(ex)}});
  }
  return out;
}

// The same publication with the payload as a generic ordered JSON document.
std::string tick_generic(const L2Book& book, ladderline::metrics::MetricsTracker& tracker) {
  auto p = lg::cut_ladder(book, 50);
  lg::add_figures(p, tracker);
  // An empty optional becomes JSON null, otherwise its value.
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j = {{"bids", generic_levels(p.bids)},
                              {"asks", generic_levels(p.asks)},
                              {"spread", opt(p.spread)},
                              {"best_bid", opt(p.best_bid)},
                              {"best_ask", opt(p.best_ask)},
                              {"update_count", p.update_count},
                              {"pressure", p.pressure},
                              {"pressure_z", opt(p.pressure_z)},
                              {"cum100", p.cum100},
                              {"cum20", p.cum20},
                              {"cum5", p.cum5},
                              {"upticks", p.upticks},
                              {"downticks", p.downticks},
                              {"total_volume", 1.2e6},
                              {"vwap", 189.4321}};
  // dump() without an indent gives the compact form.
  return j.dump();
}

void BM_DepthTick(benchmark::State& state) {
  const L2Book book = big_book();
  ladderline::metrics::MetricsTracker tracker;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = tick(book, tracker);
    // Only the last payload's size is kept; it is reported as the payload_bytes counter once the
    // loop ends.
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DepthTick)->Unit(benchmark::kMicrosecond);

void BM_DepthTickGenericJson(benchmark::State& state) {
  const L2Book book = big_book();
  ladderline::metrics::MetricsTracker tracker;
  for (auto _ : state) {
    auto json = tick_generic(book, tracker);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_DepthTickGenericJson)->Unit(benchmark::kMicrosecond);

// Builds its own book and tracker, makes 50 untimed warm-up calls, then returns the mean wall time
// of n calls in microseconds; main uses it so it can print the ratio outside Google Benchmark.
double time_per_call_us(std::string (*fn)(const L2Book&, ladderline::metrics::MetricsTracker&), int n) {
  const L2Book book = big_book();
  ladderline::metrics::MetricsTracker tracker;
  for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(fn(book, tracker));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(fn(book, tracker));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User plus system CPU for the whole process, whole seconds plus microseconds divided by 1e6.
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct FeedPath {
  double updates_per_second = 0;
  double cpu_seconds_per_million = 0;  // the whole process: simulator, client and backend
  long rss_start_kib = 0, rss_end_kib = 0;
  std::size_t events = 0;
};

// The backend connected over WebSocket to the simulator playing as fast as it can, for
// `seconds`: depth updates applied per second, CPU per million updates, resident memory.
FeedPath feed_path(double seconds) {
  market_sim::SimOptions o;
  // 20,000 simulator steps a second over 24 rows a side.
  o.steps_per_second = 20000;
  o.rows_per_side = 24;
  market_sim::Simulator sim(o);
  lg::AppSettings settings;
  settings.remote = sim.ws_url();
  settings.protocol = "ws";
  auto state = std::make_shared<lg::AppState>(settings, 50, 10, false);
  auto host = std::make_shared<lg::testing::RecordingHost>();
  FeedPath r;
  // A truthy result from connect_inner ends the run early with every field left at zero.
  if (ladderline::runtime::block_on(lg::connect_inner(host, state, "AAPL"))) return r;
  auto count = [&] { return ladderline::runtime::block_on(lg::read_field(state->book)).update_count; };
  while (count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  r.rss_start_kib = rss_kib();
  // Update count, CPU and time are sampled before and after the sleep, and only the differences
  // are reported.
  const auto c0 = count();
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto c1 = count();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  r.rss_end_kib = rss_kib();
  r.events = host->count("depth-update");
  ladderline::runtime::block_on(lg::disconnect_inner(state));
  const double updates = static_cast<double>(c1 - c0);
  // For example, 100,000 updates in 5 s give 20,000 updates/s, and 0.5 CPU s over them gives 5 CPU
  // s per million.
  r.updates_per_second = updates / elapsed;
  // With no updates the CPU figure stays 0 instead of dividing by zero.
  r.cpu_seconds_per_million = updates > 0 ? cpu / updates * 1e6 : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // After the registered benchmarks, both variants are timed again by hand over 2,000 calls each.
  const double ours = time_per_call_us(tick, 2000);
  const double generic = time_per_call_us(tick_generic, 2000);
  // BENCH_BACKEND_FEED_SECONDS sets the feed window, 5 s when unset; atof yields 0 for text it
  // cannot parse.
  const double seconds = std::getenv("BENCH_BACKEND_FEED_SECONDS") ? std::atof(std::getenv("BENCH_BACKEND_FEED_SECONDS")) : 5.0;
  const auto feed = feed_path(seconds);
  std::printf("depth tick (1,000 rows a side to 50 levels, figures, JSON): %.1f us (goal < 100 us)\n", ours);
  std::printf("same tick with a generic JSON document: %.1f us\n", generic);
  std::printf("feed path over WebSocket: %.0f depth updates/s, %.2f CPU s per million updates, "
              "%zu depth-update events in %.0f s, RSS %ld -> %ld KiB\n",
              feed.updates_per_second, feed.cpu_seconds_per_million, feed.events, seconds, feed.rss_start_kib,
              feed.rss_end_kib);
  // Above 1 means the generic document is slower; for example, 200 us against 80 us prints 2.50.
  std::printf("ratio depth_tick_vs_generic_json: %.2f\n", generic / ours);
  // Below 1 means the tick meets its 100 us goal.
  std::printf("ratio depth_tick_vs_goal: %.2f\n", ours / 100.0);
  return 0;
}
