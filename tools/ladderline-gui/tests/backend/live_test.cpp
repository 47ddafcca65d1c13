// Live or not: the page is told whether the connection's feed is subscribed, and a connect under
// way is superseded at once by the next connect.
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "backend_fixture.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "ws_relay.hpp"

namespace ladderline_gui {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
namespace log = ladderline::log;

std::string feed_status(const std::string& symbol, bool live) {
  return fmt::format(R"({{"symbol":"{}","live":{}}})", symbol, live ? "true" : "false");
}

void set_remote(Backend& t, std::string remote) {
  rt::block_on([](std::shared_ptr<AppState> s, std::string r) -> rt::Awaitable<void> {
    auto g = co_await s->settings.lock();
    g->remote = std::move(r);
  }(t.state_, std::move(remote)));
}

// A relay where nothing listens: the connection runs (Disconnect stays available) but is never
// shown live while the feed keeps retrying.
TEST_F(Backend, ARelayWhereNothingListensIsNeverShownLive) {
  boost::asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }
  set_remote(*this, fmt::format("ws://127.0.0.1:{}/api/ws/l2", closed_port));
  log::Capture logs;
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":"ws"})"});
  // Each depth tick compares the flag; dozens of them have passed by the second attempt.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (logs.matching("L2 WS connect failed").size() < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(logs.matching("L2 WS connect failed").size(), 2u);
  EXPECT_EQ(host_->raw("feed-status"), std::vector<std::string>{feed_status("AAPL", false)});
  EXPECT_TRUE(get(state_->connected));
}

// A relay that sends nothing for the symbol, drops the connection and comes back: live once
// subscribed, not live within a few depth ticks of the drop (the book kept), live again once the
// feed has subscribed again.
TEST_F(Backend, ARelayThatDropsTheConnectionIsShownNotLiveUntilItIsBack) {
  ladderline::peers::WsRelayServer relay;
  set_remote(*this, relay.url("/api/ws/l2"));
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  auto first = relay.wait_connection(0, 10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(host_->wait_for("feed-status", 2));
  EXPECT_EQ(host_->raw("feed-status"), (std::vector<std::string>{feed_status("AAPL", false), feed_status("AAPL", true)}));

  first->drop();
  ASSERT_TRUE(host_->wait_for("feed-status", 3));
  EXPECT_EQ(host_->raw("feed-status").back(), feed_status("AAPL", false));
  EXPECT_TRUE(get(state_->connected)) << "the connection runs on, retrying";
  EXPECT_EQ(get(state_->book).symbol, "AAPL");

  // The client reconnects after its fixed delay.
  ASSERT_TRUE(relay.wait_connection(1, 20s));
  ASSERT_TRUE(host_->wait_for("feed-status", 4, 20s));
  EXPECT_EQ(host_->raw("feed-status").back(), feed_status("AAPL", true));
  EXPECT_EQ(host_->count("connection-status"), 1u) << "connection-status keeps its own emission points";
}

// The page hears of the new symbol, not live, before anything else of the new connection.
TEST_F(Backend, EveryConnectFirstShowsTheNewSymbolNotLive) {
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_TRUE(host_->wait_for_payload("feed-status", [](const auto& p) { return p["live"] == true; }));
  ASSERT_TRUE(host_->wait_for("depth-update"));
  host_->clear();
  ASSERT_EQ(connect("ZZZZ"), std::nullopt);
  ASSERT_TRUE(host_->wait_for_payload("feed-status", [](const auto& p) { return p["live"] == true; }));
  // The old connection's LULD forwarder says it has stopped; everything of the new one comes after.
  std::vector<testing::RecordedEvent> events;
  for (auto& e : host_->events())
    if (e.name.rfind("luld-", 0) != 0) events.push_back(std::move(e));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "feed-status");
  EXPECT_EQ(events[0].json, feed_status("ZZZZ", false));
  EXPECT_EQ(events[1].name, "connection-status");
}

// A new connect while a tunnel connect cannot reach its gateway: the tunnel attempt ends at once
// and the new connection is the one that runs.
TEST_F(Backend, AConnectSupersedesATunnelConnectUnderWay) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  rt::block_on([](std::shared_ptr<AppState> s, std::string url) -> rt::Awaitable<void> {
    auto g = co_await s->settings.lock();
    g->protocol = "quic-tunnel";
    g->api_key = "k";
    g->tunnel_ibkr_host = "gw:4001";
    g->tunnel_quic_url = std::move(url);
  }(state_, fmt::format("quic://127.0.0.1:{}", silent.local_endpoint().port())));

  log::Capture logs;
  auto tunnel = std::async(std::launch::async, [this] { return connect("TSLA"); });
  ASSERT_TRUE(logs.wait_for("Tunnel connecting to"));
  EXPECT_TRUE(connect_under_way(*state_));
  // A page that starts now sees a connection it can stop, not yet live.
  const auto page_state = nlohmann::json::parse(
      rt::block_on(run_command("get_state", nlohmann::json::object(), host_, state_, host_->main())).value);
  EXPECT_EQ(page_state["connected"], true);
  EXPECT_EQ(page_state["live"], false);
  EXPECT_EQ(page_state["symbol"], "TSLA");
  EXPECT_FALSE(get(state_->connected));
  set_protocol("ws");
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_EQ(tunnel.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(tunnel.get(), std::nullopt) << "a superseded connect answers without an error";
  EXPECT_TRUE(logs.wait_for("Tunnel accept loop shutting down"));
  EXPECT_FALSE(connect_under_way(*state_));
  EXPECT_TRUE(get(state_->connected));
  ASSERT_TRUE(sim_.wait_active(1, 10s, "AAPL"));
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":"ws"})"});
  // The attempt cut short may already have begun the next, which the same stop ends.
  EXPECT_LE(logs.matching("Connecting to IBKR at ").size(), 2u);
}

}  // namespace
}  // namespace ladderline_gui
