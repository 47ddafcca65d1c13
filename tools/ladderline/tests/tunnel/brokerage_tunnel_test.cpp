// The brokerage connect through the real tunnel: a tunnel session that fails reaches the
// brokerage handshake as a closed connection, so the client-id fallback runs its ten attempts;
// a gateway that stays silent behind a working tunnel still ends the connect at the bound.
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed.hpp"
#include "ibkr.hpp"
#include "ibkr_client.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "tunnel_client.hpp"
#include "tunnel_fixture.hpp"
#include "tws_gateway.hpp"

namespace ladderline {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LoopbackCertificates;
using namespace std::chrono_literals;

const auto* const certificates_env = (LoopbackCertificates::install(), &LoopbackCertificates::get());

static_assert(tunnel_client::quic_handshake_limit == std::chrono::nanoseconds(NGTCP2_DEFAULT_HANDSHAKE_TIMEOUT));

// The connect lines of ibkr::connect for one address, without their time stamps.
std::vector<std::string> connect_lines(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& line : cap.lines()) {
    auto at = line.find("ladderline::ibkr: ");
    if (at == std::string::npos) continue;
    auto message = line.substr(at + std::string_view("ladderline::ibkr: ").size());
    if (message.starts_with("Connect") || message.starts_with("Client ID")) out.push_back(message);
  }
  return out;
}

std::vector<std::string> ten_attempts(const std::string& address) {
  std::vector<std::string> out;
  for (int n = 0; n < 10; ++n) {
    out.push_back(fmt::format("Connecting to IBKR at {} (client_id={}{})", address, 1100 + n,
                              n == 0 ? std::string() : fmt::format(", retry {}/10", n + 1)));
    if (n < 9) out.push_back(fmt::format("Client ID {} in use, trying {}", 1100 + n, 1101 + n));
  }
  return out;
}

TEST(BrokerageThroughTunnel, AFailedTunnelSessionIsAnEarlyEofAndTheNextIdIsTried) {
  constexpr auto reply_timeout = 300ms;
  struct Case {
    const char* name;
    bool auth_answered;
    bool service_known;
    bool gateway_silent;  // the TWS gateway behind a working tunnel never answers
    bool ten_attempts;
    std::string error;  // part of the connect error
  } cases[] = {
      {"auth reply never comes", false, true, false, true, "early eof"},
      {"service refused", true, false, false, true, "early eof"},
      {"gateway silent behind the tunnel", true, true, true, false, "Gateway handshake timed out"},
  };
  for (const auto& c : cases) {
    peers::TwsGatewayOptions tws_options;
    tws_options.silent = c.gateway_silent;
    peers::TwsGateway tws(tws_options);
    auto options = testing::gateway_options({boost::asio::ip::make_address("127.0.0.1"), tws.port()});
    if (!c.auth_answered) options.auth_ok_reply.reset();
    if (!c.service_known) options.services.clear();
    peers::TunnelGateway gateway(options);

    auto shutdown = feed::shutdown_signal();
    auto listener = tunnel_client::start_tunnel(gateway.url(), "tunnel-test-key", "ibkr", shutdown.rx,
                                                {reply_timeout, nullptr});
    ASSERT_TRUE(listener) << c.name;
    auto args = ibkr::Settings();
    args.host = "127.0.0.1";
    args.port = listener.value().port();
    const std::string address = tunnel_client::format_address(listener.value());
    // Scaled down like the reply bound, and still longer than a session's worst case.
    tws::ConnectOptions bounds;
    bounds.handshake_timeout = tunnel_client::session_setup_limit(reply_timeout) + 1s;

    log::Capture cap;
    auto result = runtime::block_on(ibkr::connect(args, bounds));
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().message, HasSubstr(c.error)) << c.name;
    const auto lines = connect_lines(cap);
    if (c.ten_attempts) {
      EXPECT_THAT(lines, ElementsAreArray(ten_attempts(address))) << c.name;
    } else {
      EXPECT_THAT(lines, ElementsAreArray({fmt::format("Connecting to IBKR at {} (client_id=1100)", address)}))
          << c.name;
    }
    EXPECT_EQ(tws.connections_accepted(), c.auth_answered && c.service_known ? 1 : 0) << c.name;
    shutdown.tx.set(true);
  }
}

template <class T>
runtime::Awaitable<std::optional<T>> recv_until(runtime::Receiver<T>* rx, runtime::Clock::time_point deadline) {
  runtime::Select sel;
  for (;;) {
    sel.arm(*rx);
    auto r = rx->try_recv();
    if (r.value || r.closed || runtime::Clock::now() >= deadline) co_return std::move(r.value);
    co_await sel.wait_until(deadline);
  }
}

template <class T>
std::optional<T> recv_within(runtime::Receiver<T>& rx, std::chrono::milliseconds limit = 30s) {
  return runtime::block_on(recv_until(&rx, runtime::Clock::now() + limit));
}

// Through the tunnel, with nothing taken: a depth flood holds the brokerage reader once its
// channel and queue are full, the rest waits in the socket and the tunnel, and it all arrives
// whole and in order once taken; the trades that shared the socket keep their order and end with
// the latest.
TEST(BrokerageThroughTunnel, AHeldDepthFloodLosesNothingAndTradesKeepTheLatest) {
  constexpr int kRows = 30000;
  constexpr std::uint64_t kTrades = 20000;
  peers::TwsGatewayOptions tws_options;
  tws_options.farm_notices = false;
  for (int i = 1; i <= kRows; ++i)
    tws_options.on_market_depth.push_back(peers::reply::depth_l2_row(i % 10, "ARCA", 1, 1, "10.00", std::to_string(i)));
  tws_options.flood_trades = kTrades;
  peers::TwsGateway tws(tws_options);
  peers::TunnelGateway gateway(testing::gateway_options({boost::asio::ip::make_address("127.0.0.1"), tws.port()}));
  auto shutdown = feed::shutdown_signal();
  auto listener = tunnel_client::start_tunnel(gateway.url(), "tunnel-test-key", "ibkr", shutdown.rx);
  ASSERT_TRUE(listener);
  auto args = ibkr::Settings();
  args.host = "127.0.0.1";
  args.port = listener.value().port();
  auto feed = runtime::block_on(ibkr_client::subscribe(args, "FLD", shutdown.rx, feed::Levels::L2));
  ASSERT_TRUE(feed) << feed.error().message;

  ASSERT_TRUE(tws.wait_for_requests(peers::request::kReqTickByTick, 1));
  // The depth channel full: its task holds a row and the client's depth queue fills behind it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (feed->depth_rx.size() < feed::depth_capacity) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "depth channel at " << feed->depth_rx.size();
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 1; i <= kRows; ++i) {
    auto row = recv_within(feed->depth_rx);
    ASSERT_TRUE(row) << "row " << i;
    ASSERT_EQ(row->size, i);
  }
  ASSERT_TRUE(tws.wait_for_flooded(kTrades, 60s));
  tws.send(tws.requests_of(peers::request::kReqMktDepth).at(0), peers::reply::depth_l2_row(0, "ARCA", 0, 1, "10", "7"));
  auto marker = recv_within(feed->depth_rx);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->size, 7);
  std::vector<std::int64_t> seqs;
  while (seqs.empty() || seqs.back() != static_cast<std::int64_t>(kTrades)) {
    auto t = recv_within(feed->trade_rx);
    ASSERT_TRUE(t) << "after " << seqs.size() << " trades";
    seqs.push_back(t->size);
  }
  EXPECT_LE(seqs.size(), feed::trade_capacity + 1 + ibkr::trade_backlog);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]) << i;
  shutdown.tx.set(true);
}

}  // namespace
}  // namespace ladderline
