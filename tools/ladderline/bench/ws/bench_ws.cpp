// Depth envelopes from the relay peer as fast as loopback carries them: what the feed task
// delivers on the depth channel against Beast reading and discarding the same frames.
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "feed.hpp"
#include "runtime/runtime.hpp"
#include "ws_client.hpp"
#include "ws_relay.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using ladderline::runtime::Awaitable;

// Applies per run on both ends: the relay sends this many frames, and each reader takes exactly
// this many.
constexpr std::uint64_t frames_per_run = 200'000;

// A cycle of realistic depth updates: ten positions on both sides, with rising sequence numbers.
std::vector<std::string> depth_payloads() {
  // Builds 1000 distinct payloads. For i = 13: sequence 14, position 3, operation 1, side ask,
  // price 187.28, size 113 and exchange EDGX.
  std::vector<std::string> out;
  const char* exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  for (std::uint64_t i = 0; i < 1000; ++i) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> pk(&buffer);
    // The header declares nine pairs, which must match the nine key/value pairs packed below.
    pk.pack_map(9);
    pk.pack(std::string("seq"));
    pk.pack(i + 1);
    pk.pack(std::string("type"));
    pk.pack(std::string("depth"));
    pk.pack(std::string("symbol"));
    pk.pack(std::string("AAPL"));
    pk.pack(std::string("position"));
    pk.pack(static_cast<int>(i % 10));
    pk.pack(std::string("operation"));
    pk.pack(static_cast<int>(i % 3));
    pk.pack(std::string("side"));
    pk.pack(std::string(i % 2 ? "ask" : "bid"));
    pk.pack(std::string("price"));
    pk.pack(187.25 + static_cast<double>(i % 10) * 0.01);
    pk.pack(std::string("size"));
    pk.pack(static_cast<std::int64_t>(100 + i % 900));
    pk.pack(std::string("exchange"));
    pk.pack(std::string(exchanges[i % 5]));
    out.emplace_back(buffer.data(), buffer.size());
  }
  return out;
}

// Each connection gets the burst once its subscribe arrives.
struct Source {
  ladderline::peers::WsRelayServer server;
  Source() {
    // The payloads are built once and held by the handler. Any text message, such as the
    // subscribe, starts a burst of frames_per_run binary frames from them; the message content is
    // ignored.
    server.on_text([payloads = depth_payloads()](ladderline::peers::WsRelayConnection& conn, const std::string&) {
      conn.blast_binary(payloads, frames_per_run);
    });
  }
};

Source& source() {
  static Source s;
  return s;
}

// The ceiling of the loopback link: Beast's blocking read on a thread of its own.
void BM_RawBeastRead(benchmark::State& state) {
  // Each iteration times a fresh io_context, connect, handshake and subscribe along with the
  // reads. text(true) sends the subscribe as a text frame, the kind that starts the burst.
  auto& src = source();
  for (auto _ : state) {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket, false> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(src.server.port())));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    ws.write(asio::buffer(ladderline::ws_client::subscribe_message("AAPL", ladderline::feed::Levels::L2)));
    boost::beast::flat_buffer buffer;
    for (std::uint64_t i = 0; i < frames_per_run; ++i) {
      ws.read(buffer);
      benchmark::DoNotOptimize(buffer.size());
      // Emptying the buffer after each frame keeps it from growing across reads.
      buffer.consume(buffer.size());
    }
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
  }
  // Items are frames, so items_per_second is the frame rate the reporter collects.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_run));
}

// The baseline of the ratio: Beast's standard asynchronous read, one completion per frame, on a
// runtime strand of the kind the feed task runs on, with every frame discarded.
Awaitable<std::uint64_t> read_and_discard(std::uint16_t port) {
  // bytes sums each frame's size, so the reads stay observable.
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<asio::ip::tcp::socket, false> ws(ex);
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::use_awaitable);
  co_await asio::async_connect(ws.next_layer(), endpoints, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  ws.text(true);
  co_await ws.async_write(asio::buffer(ladderline::ws_client::subscribe_message("AAPL", ladderline::feed::Levels::L2)), asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < frames_per_run; ++i) {
    bytes += co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
  }
  co_return bytes;
}

void BM_RawBeastAsyncRead(benchmark::State& state) {
  auto& src = source();
  for (auto _ : state) {
    // Builds a strand over the runtime executor. use_future plus get blocks this benchmark thread
    // until the coroutine finishes or rethrows its exception.
    auto strand = asio::make_strand(
        asio::prefer(ladderline::runtime::executor(), asio::execution::relationship.continuation));
    auto bytes = asio::co_spawn(strand, read_and_discard(src.server.port()), asio::use_future).get();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_run));
}

Awaitable<std::uint64_t> drain(ladderline::runtime::Receiver<ladderline::book::DepthUpdate>* rx, std::uint64_t n) {
  // Stops early when recv yields nothing because the channel is closed. Summing sizes makes the
  // result depend on every update.
  std::uint64_t size_sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto update = co_await rx->recv();
    if (!update) break;
    size_sum += static_cast<std::uint64_t>(update->size);
  }
  co_return size_sum;
}

void BM_WsFeedDepth(benchmark::State& state) {
  auto& src = source();
  for (auto _ : state) {
    auto signal = ladderline::feed::shutdown_signal();
    auto sub = ladderline::ws_client::subscribe(src.server.url("/"), std::nullopt, "AAPL", signal.rx,
                                                ladderline::feed::Luld::Off, ladderline::feed::Levels::L2);
    sub.control_tx.reset();
    // The timed part is subscribing plus the first 200000 updates reaching the depth channel.
    benchmark::DoNotOptimize(ladderline::runtime::block_on(drain(&sub.receivers.depth_rx, frames_per_run)));
    // Untimed: signal shutdown and drain until the channel closes, so the next iteration starts
    // with this feed task ended.
    state.PauseTiming();
    signal.tx.set(true);
    ladderline::runtime::block_on(drain(&sub.receivers.depth_rx, ~std::uint64_t{0}));  // until the task ends
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_run));
}

// Uses wall-clock time, since much of the work runs off the benchmark thread. Each benchmark runs
// for at least one second.
BENCHMARK(BM_RawBeastAsyncRead)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawBeastRead)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_WsFeedDepth)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Remembers each benchmark's frame rate for the closing ratio line.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // Keeps each run's items_per_second under its full name; a later run with the same name
      // replaces the earlier one.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// Registered options add suffixes to the name, hence the prefix match. The first match in name
// order wins, and no match gives 0, which prints a ratio of 0.
double rate_of(const RateReporter& r, const std::string& prefix) {
  for (const auto& [name, rate] : r.rates)
    if (name.rfind(prefix, 0) == 0) return rate;
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double sync_raw = rate_of(reporter, "BM_RawBeastRead");
  const double raw = rate_of(reporter, "BM_RawBeastAsyncRead");
  const double feed = rate_of(reporter, "BM_WsFeedDepth");
  std::printf("raw Beast blocking read, one thread: %.0f frames/s\n", sync_raw);
  std::printf("raw Beast asynchronous read on the runtime: %.0f frames/s\n", raw);
  std::printf("ws feed to depth channel: %.0f frames/s\n", feed);
  // Feed rate over each raw rate: 150000 against 200000 frames/s prints 0.750.
  std::printf("ratio ws_feed_vs_raw_blocking: %.3f\n", sync_raw > 0 ? feed / sync_raw : 0.0);
  std::printf("ratio ws_feed_vs_raw: %.3f\n", raw > 0 ? feed / raw : 0.0);
  benchmark::Shutdown();
  return 0;
}
