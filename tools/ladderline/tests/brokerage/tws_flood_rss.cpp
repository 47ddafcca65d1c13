// tws_flood_rss [--seconds N] [--take-rate N] [--flood-rate N] [--every N]: measurement tooling,
// not a test. The brokerage feed on the quic-tunnel path (tunnel gateway peer in front of the
// TWS gateway peer, real QUIC/TLS over loopback) while the gateway floods tick-by-tick trades
// and the trades are taken at --take-rate a second (a page that draws slower than the flood).
// Prints, every --every seconds, the process's resident memory, the trades the gateway has
// written and the feed has handed on, and how far the latest trade handed on lags behind the
// moment the gateway wrote it. After the flood it disconnects as the backend does (shutdown
// signal, receivers released) and reports for a few seconds more.
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "feed.hpp"
#include "ibkr_client.hpp"
#include "quic_server.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "tunnel_client.hpp"
#include "tunnel_gateway.hpp"
#include "tws_gateway.hpp"

namespace {

using namespace ladderline;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// Takes everything until the channel closes or `stop` is set, then releases the receiver.
template <class T>
void drain(runtime::Receiver<T> rx, const std::atomic<bool>* stop) {
  while (!*stop) runtime::block_on(brokerage_test::recv_until(&rx, Clock::now() + 100ms));
}

std::uint64_t arg(int argc, char** argv, std::string_view name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) {
      std::uint64_t v = fallback;
      std::from_chars(argv[i + 1], argv[i + 1] + std::char_traits<char>::length(argv[i + 1]), v);
      return v;
    }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = arg(argc, argv, "--seconds", 60);
  const auto take_rate = arg(argc, argv, "--take-rate", 5000);
  const auto flood_rate = arg(argc, argv, "--flood-rate", 0);
  const auto every = std::max<std::uint64_t>(1, arg(argc, argv, "--every", 5));

  std::string tmpl = (std::filesystem::temp_directory_path() / "ladderline-flood-rss-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  auto ca = std::make_unique<peers::TestCa>(dir);
  const auto cert = ca->issue("gateway", {"127.0.0.1"});
  setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);

  peers::TwsGatewayOptions gw_options;
  gw_options.flood_trades = 0;
  gw_options.flood_rate = flood_rate;
  gw_options.farm_notices = false;
  peers::TwsGateway gw(gw_options);
  peers::TunnelGatewayOptions tunnel_options;
  tunnel_options.certificate = cert;
  tunnel_options.services["ibkr"] = {boost::asio::ip::make_address("127.0.0.1"), gw.port()};
  peers::TunnelGateway tunnel(tunnel_options);

  auto shutdown = feed::shutdown_signal();
  auto local = tunnel_client::start_tunnel(tunnel.url(), "tunnel-test-key", "ibkr", shutdown.rx);
  if (!local) {
    std::fprintf(stderr, "tunnel: %s\n", local.error().c_str());
    return 1;
  }
  auto options = ibkr::Settings();
  options.host = "127.0.0.1";
  options.port = local->port();
  auto subscribed = runtime::block_on(ibkr_client::subscribe(options, "FLD", shutdown.rx, feed::Levels::L2));
  if (!subscribed) {
    std::fprintf(stderr, "subscribe: %s\n", subscribed.error().message.c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::thread depth(drain<book::DepthUpdate>, std::move(subscribed->depth_rx), &stop);
  std::thread volume(drain<l2_types::RtVolumeUpdate>, std::move(subscribed->rt_volume_rx), &stop);
  std::thread company(drain<l2_types::CompanyInfo>, std::move(subscribed->company_info_rx), &stop);

  // When the gateway had written each count of trades, to tell how old a trade handed on is.
  std::mutex history_mutex;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> history;
  std::thread sampler([&] {
    while (!stop) {
      const auto n = gw.trades_flooded();
      {
        std::lock_guard lock(history_mutex);
        history.emplace_back(Clock::now(), n);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto written_at = [&](std::uint64_t seq) {
    std::lock_guard lock(history_mutex);
    for (const auto& [t, n] : history)
      if (n >= seq) return t;
    return Clock::now();
  };

  std::atomic<std::uint64_t> taken{0}, latest{0};
  std::thread taker([&, rx = std::move(subscribed->trade_rx)]() mutable {
    const auto start = Clock::now();
    while (!stop) {
      auto t = runtime::block_on(brokerage_test::recv_until(&rx, Clock::now() + 100ms));
      if (!t.value) continue;
      latest = static_cast<std::uint64_t>(t.value->size);
      const auto n = ++taken;
      if (take_rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / take_rate));
    }
    rx = {};
  });

  std::printf("elapsed_s rss_kib flooded taken latest_seq behind_trades lag_s\n");
  const auto start = Clock::now();
  auto report = [&](double elapsed) {
    const auto seq = latest.load();
    const double lag = seq == 0 ? 0.0 : std::chrono::duration<double>(Clock::now() - written_at(seq)).count();
    const auto flooded = gw.trades_flooded();
    std::printf("%.0f %ld %llu %llu %llu %llu %.2f\n", elapsed, rss_kib(), static_cast<unsigned long long>(flooded),
                static_cast<unsigned long long>(taken.load()), static_cast<unsigned long long>(seq),
                static_cast<unsigned long long>(flooded - seq), lag);
    std::fflush(stdout);
  };
  for (std::uint64_t t = 0; t <= seconds; t += every) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    report(static_cast<double>(t));
  }
  // A disconnect as the backend makes it.
  const auto taken_at_stop = taken.load();
  stop = true;
  shutdown.tx.set(true);
  taker.join();
  depth.join();
  volume.join();
  company.join();
  sampler.join();
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(every));
    std::printf("after disconnect +%llus: rss_kib %ld, trades taken since %llu, gateway still flooding: %s\n",
                static_cast<unsigned long long>(i * every), rss_kib(),
                static_cast<unsigned long long>(taken.load() - taken_at_stop),
                gw.active_subscriptions().empty() ? "no" : "yes");
  }
  ca.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
