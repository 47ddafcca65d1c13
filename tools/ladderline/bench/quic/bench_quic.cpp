// The relay peer sends depth envelopes as datagrams as fast as it can. Full path: the QUIC feed
// receives, decodes, sequences and routes them to the depth channel, which a task drains.
// Baseline: the same datagrams received with the same layer and discarded. Both rates are
// measured from the first record to the last one that arrived.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "feed.hpp"
#include "quic/quic.hpp"
#include "quic_client.hpp"
#include "reply_line.hpp"
#include "quic_relay.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace ladderline;
using runtime::Awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t datagram_count = 50'000;
// Datagrams are unreliable: the count ends when this long passes without one.
constexpr auto quiet_end = std::chrono::milliseconds(300);

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<peers::TestCa> ca;
  peers::TestCertificate cert;
  std::vector<quic::Bytes> envelopes;

  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ladderline-bench-quic-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ca = std::make_unique<peers::TestCa>(dir);
    cert = ca->issue("relay", {"127.0.0.1"});
    setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
    envelopes.reserve(datagram_count);
    for (std::size_t i = 0; i < datagram_count; ++i) {
      // Envelope i carries sequence i + 1. For i = 101 that is sequence 102, position 1, price
      // 100.01, size 103, side ask and last value 2.
      envelopes.push_back(peers::depth_envelope(i + 1, static_cast<std::int32_t>(i % 50), 100.0 + (i % 100) * 0.01,
                                                100 + static_cast<std::int64_t>(i % 7), i % 2 ? "ask" : "bid",
                                                static_cast<std::int32_t>(i % 3)));
    }
  }
  // The CA goes first, then its directory. The error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~Setup() {
    ca.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Each relay gets the certificate and one script step sending every envelope as datagrams.
  peers::QuicRelayOptions relay_options() const {
    peers::QuicRelayOptions o;
    o.certificate = cert;
    o.script = {peers::RelayStep::datagrams(envelopes)};
    return o;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Count {
  std::size_t received = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  // Spans first to last arrival, so a single datagram gives zero and the quiet tail is excluded.
  double seconds() const { return std::chrono::duration<double>(last - first).count(); }
};

// Waits for the next item from `probe` until the quiet period passes; arms only before sleeping.
template <class Source, class Probe>
Awaitable<bool> next_or_quiet(runtime::Select& sel, Source& source, Probe probe) {
  if (probe()) co_return true;
  // The deadline is fixed once, so 300 ms is the whole wait and is not reset by each wake.
  const auto deadline = Clock::now() + quiet_end;
  for (;;) {
    // Probing again after arming takes an item that arrived between the first probe and the arm.
    sel.arm(source);
    if (probe()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await sel.wait_until(deadline);
  }
}

Awaitable<void> drain_depth(runtime::Receiver<feed::DepthUpdate>* rx, Count* count) {
  runtime::Select sel;
  while (count->received < datagram_count) {
    bool got = false;
    // Returns true on a value or on a closed channel. got tells them apart, so a closed channel
    // with nothing left ends the loop through !got.
    auto probe = [&] {
      auto r = rx->try_recv();
      if (r.value) {
        benchmark::DoNotOptimize(r.value->price);
        got = true;
      }
      return got || r.closed;
    };
    auto waiting = next_or_quiet(sel, *rx, probe);
    if (!co_await std::move(waiting) || !got) break;
    count->last = Clock::now();
    if (count->received++ == 0) count->first = count->last;
  }
}

// The URL must parse to a quic::Target. One bidirectional stream sends an empty-token auth line
// and the subscribe line; the datagrams that follow are counted and discarded.
Awaitable<void> drain_raw(std::string url, Count* count) {
  auto parsed = quic::parse_url(url);
  auto started = quic::Connection::connect(std::get<quic::Target>(parsed.value()), {std::string(quic_client::alpn)});
  if (!started) co_return;
  auto conn = std::move(started).value();
  if (!co_await conn.handshake()) co_return;
  auto control = co_await conn.open_bidi();
  if (!control) co_return;
  const std::string hello = reply_line::auth_line("") + quic_client::subscribe_line("AAPL", feed::Levels::L2);
  if (!co_await control.value().send.write_all(hello)) co_return;
  auto datagrams = conn.datagram_source();
  runtime::Select sel;
  std::deque<quic::Bytes> taken;
  while (count->received < datagram_count) {
    bool got = false;
    auto probe = [&] {
      if (taken.empty()) conn.take_datagrams(taken);
      if (!taken.empty()) {
        benchmark::DoNotOptimize(taken.front().data());
        taken.pop_front();
        got = true;
        return true;
      }
      auto d = conn.try_recv_datagram();  // one that came after the take, or the error
      // has_value means either a datagram or an error. Only a datagram sets got, so an error
      // returns true and then ends the loop.
      if (d && *d) {
        benchmark::DoNotOptimize(d->value().data());
        got = true;
      }
      return d.has_value();
    };
    auto waiting = next_or_quiet(sel, datagrams, probe);
    if (!co_await std::move(waiting) || !got) break;
    count->last = Clock::now();
    if (count->received++ == 0) count->first = count->last;
  }
  conn.close(0, "shutdown");
}

// Over all iterations of a benchmark: records received and the time they took.
struct Total {
  double received = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? received / seconds : 0; }
};
Total feed_total;
Total raw_total;

void report(benchmark::State& state, const Count& c, Total& total) {
  // Manual time is the first-to-last span, so connecting, handshaking and the quiet tail stay
  // outside the reported time.
  state.SetIterationTime(c.seconds());
  total.received += static_cast<double>(c.received);
  total.seconds += c.seconds();
  state.counters["received"] = static_cast<double>(c.received);
  state.counters["datagrams_per_s"] = c.seconds() > 0 ? static_cast<double>(c.received) / c.seconds() : 0;
}

void BM_quic_feed(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh relay per iteration replays the whole script to a new subscriber.
    peers::QuicRelay relay(setup().relay_options());
    auto shutdown = feed::shutdown_signal();
    auto sub = quic_client::subscribe(relay.url(), std::nullopt, "AAPL", shutdown.rx, feed::Luld::Off, feed::Levels::L2);
    Count count;
    runtime::block_on(drain_depth(&sub.receivers.depth_rx, &count));
    // Shutdown is signalled after counting, so stopping the feed falls outside the measured span.
    shutdown.tx.set(true);
    report(state, count, feed_total);
  }
}

void BM_quic_raw(benchmark::State& state) {
  for (auto _ : state) {
    peers::QuicRelay relay(setup().relay_options());
    Count count;
    runtime::block_on(drain_raw(relay.url(), &count));
    report(state, count, raw_total);
  }
}

// Rounds of raw then feed, so a change in the machine's load falls on both.
constexpr int rounds = 3;

// Raw and feed alternate for three rounds of three iterations, so each total pools nine runs. The
// round suffix keeps the names apart.
void register_rounds() {
  for (int i = 1; i <= rounds; ++i) {
    const auto suffix = "/round:" + std::to_string(i);
    benchmark::RegisterBenchmark(("BM_quic_raw" + suffix).c_str(), BM_quic_raw)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_quic_feed" + suffix).c_str(), BM_quic_feed)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

// Rates are pooled as total received over total seconds, not averaged per run. Raw at 400000/s and
// feed at 300000/s prints 0.750; a zero raw rate prints 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  register_rounds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("raw receive rate: %.0f datagrams/s\n", raw_total.rate());
  std::printf("full feed rate: %.0f datagrams/s\n", feed_total.rate());
  std::printf("ratio quic_feed_vs_raw: %.3f\n", raw_total.rate() > 0 ? feed_total.rate() / raw_total.rate() : 0.0);
  return 0;
}
