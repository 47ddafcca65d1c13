// Bulk throughput through the tunnel: a TCP client writes a block of bytes into the tunnel's
// loopback port and reads it back; the tunnel carries it on a QUIC stream to the gateway, which
// pipes it to a TCP echo service and back. Baseline: the same QUIC layer carrying the same bytes
// on one stream to an echo handler, without the TCP legs. Each pass uses a new TCP connection
// (or stream) over a QUIC connection that is already up, so handshakes are not measured.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "feed.hpp"
#include "quic/quic.hpp"
#include "quic_server.hpp"
#include "runtime/runtime.hpp"
#include "tcp_service.hpp"
#include "tunnel_client.hpp"
#include "tunnel_gateway.hpp"

namespace {

using namespace ladderline;
using boost::asio::ip::tcp;
using runtime::Awaitable;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// 512 chunks of 64 KiB make up each 32 MiB pass.
constexpr std::size_t block_bytes = 32u * 1024 * 1024;
constexpr std::size_t chunk_bytes = 64 * 1024;
// Completion errors come back in a tuple instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<peers::TestCa> ca;
  peers::TestCertificate cert;
  std::vector<std::uint8_t> chunk;

  // Same certificate setup as the QUIC bench. The chunk holds byte i*31+7 cut to 8 bits; for
  // example, i = 9 gives 30.
  Setup() : chunk(chunk_bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ladderline-bench-tunnel-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ca = std::make_unique<peers::TestCa>(dir);
    cert = ca->issue("gateway", {"127.0.0.1"});
    setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  ~Setup() {
    ca.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Total {
  double bytes = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
};
Total tunnel_total;
Total quic_total;

// Reported time is the caller's wall-clock span, so 32 MiB in 0.5 s reports 64 MiB/s. A block that
// comes back short marks the run as an error.
void report(benchmark::State& state, std::size_t received, double seconds, Total& total) {
  state.SetIterationTime(seconds);
  total.bytes += static_cast<double>(received);
  total.seconds += seconds;
  state.counters["MiB_per_s"] = seconds > 0 ? static_cast<double>(received) / seconds / (1024 * 1024) : 0;
  if (received != block_bytes) state.SkipWithError("the block did not come back whole");
}

// ---- through the tunnel ----

Awaitable<void> tcp_write_block(std::shared_ptr<tcp::socket> socket) {
  // A write error stops the loop without the half-close. Once all 512 chunks are out,
  // shutdown_send sends end of stream so the echoed stream can end too.
  const auto& chunk = setup().chunk;
  for (std::size_t sent = 0; sent < block_bytes; sent += chunk.size()) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(chunk), use_tuple);
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

// Returns 0 on a failed connect. Otherwise it reads until any error, end of stream included, so
// the result is the bytes echoed back: 32 MiB when the pass is whole.
Awaitable<std::size_t> tcp_round_trip(tcp::endpoint to) {
  auto strand = co_await asio::this_coro::executor;
  // Shared with the writer coroutine, whose copy keeps the socket alive until that coroutine
  // finishes.
  auto socket = std::make_shared<tcp::socket>(strand);
  if (auto [ec] = co_await socket->async_connect(to, use_tuple); ec) co_return 0;
  // Same strand as this reader: the socket never sees two threads.
  asio::co_spawn(strand, tcp_write_block(socket), asio::detached);
  std::vector<std::uint8_t> buf(chunk_bytes);
  std::size_t received = 0;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    received += n;
    benchmark::DoNotOptimize(buf.data());
  }
  co_return received;
}

// A TCP echo service sits behind a gateway that maps one service name to it. The tunnel client for
// that name returns the loopback endpoint, or an error that skips the benchmark.
void BM_tunnel(benchmark::State& state) {
  peers::TcpService service;
  peers::TunnelGatewayOptions options;
  options.certificate = setup().cert;
  options.services["ibkr"] = service.endpoint();
  peers::TunnelGateway gateway(options);
  auto shutdown = feed::shutdown_signal();
  auto started = tunnel_client::start_tunnel(gateway.url(), *options.api_key, "ibkr", shutdown.rx);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  const tcp::endpoint address = started.value();
  runtime::block_on(tcp_round_trip(address));  // makes the shared connection
  for (auto _ : state) {
    // Each timed pass covers a new TCP connect plus the full round trip over the shared
    // connection.
    const auto t0 = Clock::now();
    const std::size_t received = runtime::block_on(tcp_round_trip(address));
    report(state, received, std::chrono::duration<double>(Clock::now() - t0).count(), tunnel_total);
  }
  shutdown.tx.set(true);
}

// ---- the QUIC layer alone ----

Awaitable<void> echo_stream(quic::BidiStream stream) {
  // Writes back exactly the n bytes read. It stops on a read error, a zero-length read or a failed
  // write, then finishes the send side either way.
  std::vector<std::uint8_t> buf(chunk_bytes);
  for (;;) {
    auto n = co_await stream.recv.read_some(std::span<std::uint8_t>(buf));
    if (!n || n.value() == 0) break;
    if (!co_await stream.send.write_all(std::span<const std::uint8_t>(buf.data(), n.value()))) break;
  }
  (void)co_await stream.send.finish();
}

// Each accepted stream gets its own coroutine, so the accept loop keeps going; the loop ends when
// accepting fails.
Awaitable<void> echo_connection(quic::Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn.accept_bidi();
    if (!stream) break;
    asio::co_spawn(ex, echo_stream(std::move(stream).value()), asio::detached);
  }
}

// Works like tcp_write_block. finish ends the stream, so echo_stream reads zero and finishes its
// side, which in turn ends the reader.
Awaitable<void> quic_write_block(quic::SendStream send) {
  const auto& chunk = setup().chunk;
  for (std::size_t sent = 0; sent < block_bytes; sent += chunk.size()) {
    if (!co_await send.write_all(std::span<const std::uint8_t>(chunk))) co_return;
  }
  (void)co_await send.finish();
}

Awaitable<std::size_t> quic_round_trip(quic::Connection conn) {
  // Opens a new stream per pass over the established connection. The send half moves to the
  // writer, and the receive half stays here.
  auto opened = co_await conn.open_bidi();
  if (!opened) co_return 0;
  quic::BidiStream stream = std::move(opened).value();
  auto strand = co_await asio::this_coro::executor;
  asio::co_spawn(strand, quic_write_block(std::move(stream.send)), asio::detached);
  std::vector<std::uint8_t> buf(chunk_bytes);
  std::size_t received = 0;
  for (;;) {
    auto n = co_await stream.recv.read_some(std::span<std::uint8_t>(buf));
    if (!n || n.value() == 0) break;
    received += n.value();
    benchmark::DoNotOptimize(buf.data());
  }
  co_return received;
}

Awaitable<quic::Result<quic::Connection>> connect_echo(quic::Target target) {
  // Uses the server's ALPN. A connect error is returned as is, while a handshake error is wrapped
  // in quic::Error.
  auto started = quic::Connection::connect(target, quic::ClientConfig{std::string(tunnel_client::alpn)});
  if (!started) co_return started;
  auto conn = std::move(started).value();
  if (auto hs = co_await conn.handshake(); !hs) co_return quic::Error{hs.error()};
  co_return conn;
}

void BM_quic(benchmark::State& state) {
  peers::QuicServerOptions options;
  options.alpn = std::string(tunnel_client::alpn);
  options.cert_file = setup().cert.cert_file;
  options.key_file = setup().cert.key_file;
  peers::QuicServer server(options, [](quic::Connection conn) -> Awaitable<void> { return echo_connection(conn); });
  // Connected and handshaken once, before timing, so each pass measures streams only.
  auto conn = runtime::block_on(connect_echo(quic::Target{server.endpoint(), "127.0.0.1"}));
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::size_t received = runtime::block_on(quic_round_trip(conn.value()));
    report(state, received, std::chrono::duration<double>(Clock::now() - t0).count(), quic_total);
  }
  conn.value().close(0, "shutdown");
}

// BM_quic is registered first and so runs first. Each gets four passes, timed by the span that
// report receives.
BENCHMARK(BM_quic)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tunnel)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  constexpr double mib = 1024.0 * 1024.0;
  std::printf("QUIC stream echo rate: %.1f MiB/s\n", quic_total.rate() / mib);
  std::printf("tunnel echo rate: %.1f MiB/s\n", tunnel_total.rate() / mib);
  // Tunnel rate over QUIC rate: 200 against 800 MiB/s prints 0.250. A zero QUIC rate prints 0.
  std::printf("ratio tunnel_vs_quic: %.3f\n", quic_total.rate() > 0 ? tunnel_total.rate() / quic_total.rate() : 0.0);
  return 0;
}
