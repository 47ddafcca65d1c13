// Decoder against msgpack-cxx's generic unpack of the same payloads; book, aggregation and
// metrics on their own. Ends with one "ratio <what>: <number>" line per comparison.
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "book.hpp"
#include "l2_types.hpp"
#include "metrics.hpp"
#include "mp.hpp"

namespace {

using namespace ladderline;
using namespace mp;

// Encoded once during static initialisation, so timed iterations measure decoding alone; nine
// fields of strings, integers and one double.
const std::string depth_payload = encode(map(fields({{"seq", num(123456)},
                                                      {"type", str("depth")},
                                                      {"symbol", str("AAPL")},
                                                      {"position", num(3)},
                                                      {"operation", num(1)},
                                                      {"side", str("bid")},
                                                      {"price", f64(187.25)},
                                                      {"size", num(200)},
                                                      {"exchange", str("NSDQ")}})));

// Seven fields, with the time carried as a string rather than a number.
const std::string trade_payload = encode(map(fields({{"seq", num(123457)},
                                                      {"type", str("trade")},
                                                      {"symbol", str("AAPL")},
                                                      {"time", str("2026-03-02T14:30:05.123Z")},
                                                      {"price", f64(187.26)},
                                                      {"size", num(100)},
                                                      {"exchange", str("ARCA")}})));

// Builds 25 bid and 25 ask levels stepping 0.01 outward from 187.25 and 187.26. For k = 3 the bid
// is 187.22, the ask 187.29, the size 103 and the exchange EDGX (3 % 5).
std::string snapshot_payload() {
  std::vector<V> bids, asks;
  const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  for (int k = 0; k < 25; ++k) {
    bids.push_back(map(fields({{"position", num(k)}, {"side", str("bid")}, {"price", f64(187.25 - k * 0.01)},
                               {"size", num(100 + k)}, {"exchange", str(makers[k % 5])}})));
    asks.push_back(map(fields({{"position", num(k)}, {"side", str("ask")}, {"price", f64(187.26 + k * 0.01)},
                               {"size", num(100 + k)}, {"exchange", str(makers[k % 5])}})));
  }
  return encode(map(fields({{"seq", num(1)}, {"type", str("snapshot")}, {"symbol", str("AAPL")},
                            {"bids", arr(bids)}, {"asks", arr(asks)}})));
}
const std::string snapshot50_payload = snapshot_payload();

// DoNotOptimize keeps the decoded result alive, so the decode cannot be elided.
void decode_ours(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto result = l2_types::L2Envelope::decode(bytes);
    benchmark::DoNotOptimize(result);
  }
}
// msgpack-cxx unpacks into its generic object tree without mapping onto typed fields. main divides
// this time by decode_ours to get the ratio.
void decode_generic(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto handle = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(handle.get());
  }
}
// The registered names, such as decode_ours/depth, are the exact keys main looks up for its ratio
// lines.
BENCHMARK_CAPTURE(decode_ours, depth, depth_payload);
BENCHMARK_CAPTURE(decode_generic, depth, depth_payload);
BENCHMARK_CAPTURE(decode_ours, trade, trade_payload);
BENCHMARK_CAPTURE(decode_generic, trade, trade_payload);
BENCHMARK_CAPTURE(decode_ours, snapshot50, snapshot50_payload);
BENCHMARK_CAPTURE(decode_generic, snapshot50, snapshot50_payload);

// The fixed seed 42 replays the same stream on every run. roll gives 60% Update (0 to 5), 20%
// Insert (6, 7) and 20% Delete (8, 9). One exchange in six is empty. Prices span 180.00 to 199.99,
// sizes run from 100 to 5000 in hundreds, and positions run from 0 to 999.
std::vector<book::DepthUpdate> update_stream(std::size_t n) {
  std::mt19937 rng(42);
  const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", ""};
  std::vector<book::DepthUpdate> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto roll = rng() % 10;  // mostly updates, some inserts and deletes
    const auto op = roll < 6 ? book::DepthOperation::Update : roll < 8 ? book::DepthOperation::Insert : book::DepthOperation::Delete;
    out.push_back(book::DepthUpdate{makers[rng() % 6], 180.0 + static_cast<double>(rng() % 2000) * 0.01,
                                    static_cast<std::int64_t>(1 + rng() % 50) * 100, static_cast<std::int32_t>(rng() % 1000),
                                    rng() % 2 ? book::Side::Bid : book::Side::Ask, op});
  }
  return out;
}

// An untimed pass over all 2^20 updates fills both sides first. The index wraps by mask, which
// needs a power-of-two size: 1048575 + 1 masks to 0, while any other size would skip entries.
void book_apply(benchmark::State& state) {
  const auto stream = update_stream(1 << 20);
  book::L2Book book("AAPL");
  for (const auto& u : stream) book.apply(u);  // warm: both sides populated
  std::size_t next = 0;
  for (auto _ : state) {
    book.apply(stream[next]);
    next = (next + 1) & (stream.size() - 1);
  }
  benchmark::DoNotOptimize(book.update_count);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(book_apply);

// Seed 5 gives 1000 rows keyed 0 to 999, with prices drawn from 330 ticks between 180.00 and
// 183.29.
book::BookSide thousand_rows() {
  std::mt19937 rng(5);
  const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  book::BookSide side;
  for (std::int32_t p = 0; p < 1000; ++p) {
    // About three rows per price level.
    side[p] = book::BookEntry{makers[rng() % 5], 180.0 + static_cast<double>(rng() % 330) * 0.01,
                              static_cast<std::int64_t>(1 + rng() % 50) * 100};
  }
  return side;
}

void aggregate(benchmark::State& state) {
  const auto side = thousand_rows();
  // range(0) is the depth, 10 or 50 per the registration below.
  const auto depth = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto levels = book::L2Book::aggregate(side, depth, book::L2Book::Order::Descending);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(aggregate)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void metrics_update(benchmark::State& state) {
  const auto side = thousand_rows();
  // Both ladders come from the same rows in opposite orders and are built before timing starts.
  const auto bids = book::L2Book::aggregate(side, 10, book::L2Book::Order::Descending);
  const auto asks = book::L2Book::aggregate(side, 10, book::L2Book::Order::Ascending);
  metrics::MetricsTracker tracker;
  double bid = 187.0;
  for (auto _ : state) {
    // The value flips between 187.0 and 187.01, so consecutive calls never see the same input.
    bid = bid == 187.0 ? 187.01 : 187.0;
    auto f = tracker.update(bids, asks, bid);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(metrics_update);

// Keeps each run's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // OO_Defaults keeps colour on a terminal. Piped output gets OO_Tabular, the same table without
  // colour escapes.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Only error-free iteration runs are kept, so repetition aggregates such as mean never
      // replace them. GetAdjustedRealTime is real time per iteration in the run's unit.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Generic time over ours: 900 ns against 300 ns prints 3. A kind is skipped when either run is
  // missing, for instance filtered out, or when ours is not positive, which would divide by zero.
  for (const char* kind : {"depth", "trade", "snapshot50"}) {
    const auto ours = reporter.times.find(std::string("decode_ours/") + kind);
    const auto generic = reporter.times.find(std::string("decode_generic/") + kind);
    if (ours == reporter.times.end() || generic == reporter.times.end() || ours->second <= 0) continue;
    std::cout << "ratio decode_" << kind << "_vs_generic: " << generic->second / ours->second << "\n";
  }
  return 0;
}
