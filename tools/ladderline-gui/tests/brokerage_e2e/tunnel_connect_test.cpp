// The quic-tunnel connect of the backend against real peers on loopback: the tunnel gateway
// (QUIC/TLS with a throw-away CA) in front of the TWS gateway stand-in, events recorded.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../backend/recording_host.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "quic_server.hpp"
#include "tunnel_gateway.hpp"
#include "tws_gateway.hpp"
#include "../e2e/program_scratch.hpp"

namespace ladderline_gui {
namespace {

namespace fs = std::filesystem;
namespace peers = ladderline::peers;
namespace log = ladderline::log;
using namespace std::chrono_literals;
using testing::RecordingHost;

constexpr const char* kKey = "tunnel-test-key";
constexpr const char* kHostSetting = "gw.internal:4001";

class Certificates : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ladderline-brokerage-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ca_ = std::make_unique<peers::TestCa>(dir_ / "ca");
    cert_ = ca_->issue("gateway", {"127.0.0.1"});
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  void TearDown() override {
    ca_.reset();
    fs::remove_all(dir_);
  }
  static inline peers::TestCertificate cert_;

 private:
  fs::path dir_;
  std::unique_ptr<peers::TestCa> ca_;
};
const auto* const certificates = ::testing::AddGlobalTestEnvironment(new Certificates);

// A small fixed market: three levels a side, one trade, volume ticks, two contract entries.
std::vector<peers::GatewayFrame> answers(const peers::RecordedRequest& r) {
  namespace reply = peers::reply;
  std::vector<peers::GatewayFrame> out;
  switch (r.message_id) {
    case peers::request::kReqMktDepth:
      for (int i = 0; i < 3; ++i) {
        out.push_back(reply::depth_l2_row(i, "ARCA", 0, 1, std::to_string(100 - i) + ".50", "300"));
        out.push_back(reply::depth_l2_row(i, "NSDQ", 0, 0, std::to_string(101 + i) + ".25", "400"));
      }
      break;
    case peers::request::kReqTickByTick:
      out.push_back(reply::trade(1772461805, "101.00", "200", "NYSE"));
      break;
    case peers::request::kReqMktData:
      out.push_back(reply::tick_size(8, "12345"));
      out.push_back(reply::tick_string(48, "101.00;200;1772461805000;1234500;100.75;false"));
      break;
    case peers::request::kReqContractData:
      out.push_back(reply::contract_data({"AAPL", "APPLE INC", "Technology", "Computers", "Computers", 265598}));
      out.push_back(reply::contract_data({"AAPL", "APPLE INC OLD", "Other", "Other", "Other", 1}));
      out.push_back(reply::contract_data_end());
      break;
    default:
      break;
  }
  return out;
}

peers::TwsGatewayOptions tws_options() {
  peers::TwsGatewayOptions o;
  o.on_request = answers;
  return o;
}

class TunnelConnect : public ::testing::Test {
 public:
  TunnelConnect() {
    peers::TunnelGatewayOptions o;
    o.certificate = Certificates::cert_;
    o.api_key = kKey;
    o.services["ibkr"] = {boost::asio::ip::make_address("127.0.0.1"), tws_.port()};
    gateway_ = std::make_unique<peers::TunnelGateway>(std::move(o));

    AppSettings settings;
    settings.protocol = "quic-tunnel";
    settings.api_key = kKey;
    settings.tunnel_quic_url = gateway_->url();
    settings.tunnel_ibkr_host = kHostSetting;
    settings.remote = "ws://127.0.0.1:9";
    settings.quic_url = "quic://127.0.0.1:9";
    // The command line's rows differ from the 10 the brokerage always asks for.
    state_ = std::make_shared<AppState>(settings, 10, 25, false);
  }
  void TearDown() override { rt::block_on(disconnect_inner(state_)); }

  ConnectError connect(std::string symbol) { return rt::block_on(connect_inner(host_, state_, std::move(symbol))); }
  void edit(std::optional<std::string> key, std::string host, std::string url) {
    rt::block_on([](std::shared_ptr<AppState> s, std::optional<std::string> k, std::string h,
                    std::string u) -> rt::Awaitable<void> {
      auto g = co_await s->settings.lock();
      g->api_key = std::move(k);
      g->tunnel_ibkr_host = std::move(h);
      g->tunnel_quic_url = std::move(u);
    }(state_, std::move(key), std::move(host), std::move(url)));
  }
  template <class T>
  T get(rt::Mutex<T>& field) {
    return rt::block_on(read_field(field));
  }

  peers::TwsGateway tws_{tws_options()};
  std::unique_ptr<peers::TunnelGateway> gateway_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<AppState> state_;
};

TEST_F(TunnelConnect, TheBrokerageFeedReachesThePageThroughTheTunnel) {
  log::Capture logs;
  ASSERT_EQ(connect("AAPL"), std::nullopt);

  const auto started = logs.matching("INFO ladderline_gui: L2 GUI: tunnel started on ");
  ASSERT_EQ(started.size(), 1u);
  const std::regex line(R"(L2 GUI: tunnel started on 127\.0\.0\.1:(\d+) -> (\S+) -> (\S+)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started[0], m, line)) << started[0];
  EXPECT_NE(m[1].str(), "0");
  EXPECT_EQ(m[2].str(), gateway_->url());
  EXPECT_EQ(m[3].str(), kHostSetting);

  EXPECT_EQ(host_->raw("connection-status").at(0),
            R"({"connected":true,"symbol":"AAPL","ibkr_rows":25,"protocol":"quic-tunnel"})");
  EXPECT_TRUE(get(state_->connected));

  // One authenticated QUIC connection, one service request for "ibkr" whatever the host setting.
  ASSERT_TRUE(gateway_->wait_for_service_lines(1));
  EXPECT_EQ(gateway_->connections(), 1u);
  EXPECT_EQ(gateway_->auth_lines(), std::vector<std::string>{R"({"action":"auth","api_key":"tunnel-test-key"})"});
  EXPECT_EQ(gateway_->service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});

  // The brokerage defaults, not the command line: client id 1100 and 10 depth rows.
  ASSERT_TRUE(tws_.wait_for_requests(peers::request::kReqMktDepth, 1));
  const auto start_api = tws_.requests_of(peers::request::kStartApi);
  ASSERT_EQ(start_api.size(), 1u);
  EXPECT_EQ(start_api[0].client_id, 1100);
  const auto depth_req = tws_.requests_of(peers::request::kReqMktDepth).at(0);
  EXPECT_NE(std::find(depth_req.fields.begin(), depth_req.fields.end(), "AAPL"), depth_req.fields.end());
  EXPECT_NE(std::find(depth_req.fields.begin(), depth_req.fields.end(), "10"), depth_req.fields.end());

  ASSERT_TRUE(host_->wait_for("trade-update"));
  ASSERT_TRUE(host_->wait_for("company-info"));
  // A ladder is drawn when the book changes or a redraw is asked for, and the RT Volume figures
  // can arrive after the book's last change: ask for redraws until a ladder carries them.
  const auto has_volume = [](const auto& p) {
    return p["total_volume"].template get<double>() > 0 && p["vwap"].template get<double>() > 0;
  };
  std::optional<nlohmann::ordered_json> found;
  for (int i = 0; i < 50 && !found; ++i) {
    state_->depth_refresh = true;
    found = host_->wait_for_payload("depth-update", has_volume, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(found);
  const auto& ladder = *found;
  EXPECT_EQ(ladder["best_bid"].get<double>(), 100.5);
  EXPECT_EQ(ladder["best_ask"].get<double>(), 101.25);
  EXPECT_EQ(ladder["bids"].size(), 3u);
  EXPECT_EQ(ladder["asks"].size(), 3u);
  EXPECT_EQ(ladder["total_volume"].get<double>(), 1234500.0);
  EXPECT_EQ(ladder["vwap"].get<double>(), 100.75);
  EXPECT_EQ(host_->raw("trade-update").at(0), R"({"time":"14:30:05","price":101,"size":200,"exchange":"NYSE"})");
  EXPECT_EQ(host_->raw("company-info").at(0),
            R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers"})");
  // The placeholder status channel closed with the connect: no status event on this path.
  EXPECT_EQ(host_->count("depth-status"), 0u);

  // A disconnect cancels the subscriptions and closes the tunnel's connection as a shutdown.
  rt::block_on(disconnect_inner(state_));
  ASSERT_TRUE(tws_.wait_for_closed(1));
  EXPECT_TRUE(tws_.active_subscriptions().empty());
  ASSERT_TRUE(gateway_->wait_for_client_closes(1));
  EXPECT_EQ(gateway_->client_closes().at(0).code, 0u);
  EXPECT_EQ(gateway_->client_closes().at(0).reason, "shutdown");
}

// The brokerage feed is live from its start, and not once the gateway's connection goes.
TEST_F(TunnelConnect, TheBrokerageFeedIsLiveUntilItsConnectionGoes) {
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_TRUE(host_->wait_for_payload("feed-status", [](const auto& p) { return p["live"] == true; }));
  EXPECT_EQ(host_->raw("feed-status"),
            (std::vector<std::string>{R"({"symbol":"AAPL","live":false})", R"({"symbol":"AAPL","live":true})"}));
  ASSERT_TRUE(tws_.wait_for_requests(peers::request::kReqMktDepth, 1));

  tws_.drop_connection(tws_.requests_of(peers::request::kReqMktDepth).at(0).connection);
  const auto gone = host_->wait_for_payload("connection-status", [](const auto& p) { return p["connected"] == false; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->dump(), R"({"connected":false,"symbol":"AAPL","ibkr_rows":25,"protocol":null})");
  EXPECT_FALSE(get(state_->connected));
}

TEST_F(TunnelConnect, WithTheLuldSwitchOnTheLuldForwarderEndsWithItsPlaceholder) {
  rt::block_on(write_field(state_->luld_enabled, true));
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_TRUE(host_->wait_for("luld-connection-status", 2));
  EXPECT_EQ(host_->raw("luld-connection-status"),
            (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
  EXPECT_EQ(host_->count("luld-update"), 0u);
  // The brokerage feed itself goes on.
  ASSERT_TRUE(host_->wait_for("depth-update"));
  EXPECT_TRUE(get(state_->connected));
}

// The next socket of this process fails for as long as it lives.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = ::dup(0);
    ::close(next);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(TunnelConnect, AFailedStartGivesItsTextAndConnectsNothing) {
  struct Case {
    std::optional<std::string> key;
    std::string host;
    std::string error;
  };
  // The key is checked first, and only an exactly empty text fails a check.
  const Case cases[] = {
      {std::nullopt, "", "API key is required for quic-tunnel mode"},
      {"", kHostSetting, "API key is required for quic-tunnel mode"},
      {" ", "", "Tunnel IBKR Host is required for quic-tunnel mode"},
  };
  for (const auto& c : cases) {
    edit(c.key, c.host, gateway_->url());
    log::Capture logs;
    EXPECT_EQ(connect("TSLA"), c.error);
    EXPECT_TRUE(logs.matching("tunnel started").empty()) << c.error;
  }

  edit(kKey, " ", gateway_->url());
  {
    NoFreeDescriptor exhausted;
    EXPECT_EQ(connect("TSLA"), "Failed to start tunnel: Failed to bind tunnel listener");
  }

  EXPECT_EQ(gateway_->connections(), 0u);
  EXPECT_EQ(tws_.connections_accepted(), 0);
  EXPECT_EQ(get(state_->symbol), "TSLA");
  EXPECT_FALSE(get(state_->connected));
  // Each attempt was shown as under way and each failure ends it: nothing else reaches the page.
  const std::string gone = R"({"connected":false,"symbol":"TSLA","ibkr_rows":25,"protocol":null})";
  EXPECT_EQ(host_->raw("connection-status"), std::vector<std::string>(4, gone));
  EXPECT_EQ(host_->raw("feed-status"), std::vector<std::string>(4, R"({"symbol":"TSLA","live":false})"));
  EXPECT_EQ(host_->events().size(), 8u);
}

TEST_F(TunnelConnect, ARefusedTunnelKeyFailsTheBrokerageConnectAndLeavesTheListenerUp) {
  gateway_->set_api_key("another-key");
  log::Capture logs;
  const auto error = connect("AAPL");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("IBKR connect via tunnel failed: ", 0), 0u) << *error;
  // Each of the ten client ids was tried through the tunnel; none reached the brokerage.
  EXPECT_EQ(gateway_->auth_lines().size(), 10u);
  EXPECT_EQ(tws_.connections_accepted(), 0);
  EXPECT_FALSE(get(state_->connected));
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":25,"protocol":null})"});

  const auto started = logs.matching("L2 GUI: tunnel started on 127.0.0.1:");
  ASSERT_EQ(started.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started[0], m, std::regex(R"(127\.0\.0\.1:(\d+))")));
  const boost::asio::ip::tcp::endpoint listener(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(std::stoi(m[1].str())));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(listener, ec);
  EXPECT_FALSE(ec) << ec.message();
  probe.close();

  // The next disconnect ends the accept loop; the port is closed some moment later.
  rt::block_on(disconnect_inner(state_));
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    boost::asio::ip::tcp::socket again(io);
    again.connect(listener, ec);
    refused = ec == boost::asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

// A tunnel that cannot reach its gateway, with the program's own bounds: every tunnel session
// fails on the QUIC handshake, the brokerage handshake ends early each time, and all ten client
// ids are tried before the connect fails. Both cases run at once; each takes ten handshake bounds.
TEST(TunnelConnectUnreachable, TenClientIdsAreTriedBeforeTheEarlyEofIsReported) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t closed_port = 0;
  {
    boost::asio::ip::udp::socket gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }
  const std::string urls[] = {fmt::format("quic://127.0.0.1:{}", silent.local_endpoint().port()),
                              fmt::format("quic://127.0.0.1:{}", closed_port)};

  log::Capture logs;
  std::vector<std::shared_ptr<AppState>> states;
  std::vector<std::future<ConnectError>> connects;
  for (const auto& url : urls) {
    AppSettings settings;
    settings.protocol = "quic-tunnel";
    settings.api_key = kKey;
    settings.tunnel_quic_url = url;
    settings.tunnel_ibkr_host = kHostSetting;
    states.push_back(std::make_shared<AppState>(settings, 10, 10, false));
    connects.push_back(std::async(std::launch::async, [host = std::make_shared<RecordingHost>(), state = states.back()] {
      return rt::block_on(connect_inner(host, state, "AAPL"));
    }));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const auto error = connects[i].get();
    ASSERT_TRUE(error) << urls[i];
    EXPECT_EQ(*error, "IBKR connect via tunnel failed: Gateway closed the connection during the handshake (early eof)")
        << urls[i];
    EXPECT_FALSE(rt::block_on(read_field(states[i]->connected))) << urls[i];

    const auto started = logs.matching(" -> " + urls[i] + " -> ");
    ASSERT_EQ(started.size(), 1u) << urls[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(started[0], m, std::regex(R"(tunnel started on (127\.0\.0\.1:\d+))")));
    std::vector<std::string> attempts;
    for (int n = 0; n < 10; ++n)
      attempts.push_back(fmt::format("INFO ladderline::ibkr: Connecting to IBKR at {} (client_id={}{})", m[1].str(),
                                     1100 + n, n == 0 ? std::string() : fmt::format(", retry {}/10", n + 1)));
    std::vector<std::string> seen;
    for (const auto& line : logs.matching("Connecting to IBKR at " + m[1].str() + " "))
      seen.push_back(line.substr(line.find("INFO ")));
    EXPECT_EQ(seen, attempts) << urls[i];
  }
  for (int id = 1100; id < 1109; ++id)
    EXPECT_EQ(logs.matching(fmt::format("WARN ladderline::ibkr: Client ID {} in use, trying {}", id, id + 1)).size(),
              2u)
        << id;
  EXPECT_TRUE(logs.matching("Client ID 1109 in use").empty());
  EXPECT_TRUE(logs.matching("Gateway handshake timed out").empty());
  for (auto& state : states) rt::block_on(disconnect_inner(state));
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A connect through a tunnel that cannot reach its gateway would try for ten handshake bounds; a
// Disconnect ends it at once, with its tunnel, its brokerage socket and its retries.
TEST(TunnelConnectCancel, DisconnectEndsTheAttemptUnderWayAndLeavesNothingRunning) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::size_t sockets_before = open_sockets();

  AppSettings settings;
  settings.protocol = "quic-tunnel";
  settings.api_key = kKey;
  settings.tunnel_quic_url = fmt::format("quic://127.0.0.1:{}", silent.local_endpoint().port());
  settings.tunnel_ibkr_host = kHostSetting;
  auto state = std::make_shared<AppState>(settings, 10, 10, false);
  auto host = std::make_shared<RecordingHost>();
  auto run = [host, state](std::string name, nlohmann::json args) {
    return rt::block_on(run_command(std::move(name), std::move(args), host, state, host->main()));
  };

  log::Capture logs;
  auto connecting = std::async(std::launch::async, run, "connect", nlohmann::json{{"symbol", "AAPL"}, {"depth", 10}});
  ASSERT_TRUE(logs.wait_for("INFO ladderline::tunnel_client: Tunnel connecting to "));
  // The window says a connect is under way: the new symbol, not live.
  EXPECT_EQ(host->raw("feed-status"), std::vector<std::string>{R"({"symbol":"AAPL","live":false})"});
  EXPECT_EQ(host->count("connection-status"), 0u);

  auto disconnecting = std::async(std::launch::async, run, "disconnect", nlohmann::json::object());
  // Generous bounds: uninterrupted, the connect would go on for ten QUIC handshake bounds.
  ASSERT_EQ(disconnecting.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(disconnecting.get().ok);
  const auto connect_answer = connecting.get();
  EXPECT_TRUE(connect_answer.ok) << connect_answer.value;

  EXPECT_EQ(host->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})"});
  EXPECT_EQ(host->main()->titles(), std::vector<std::string>{disconnected_title()});
  EXPECT_FALSE(rt::block_on(read_field(state->connected)));
  EXPECT_FALSE(connect_under_way(*state));
  EXPECT_TRUE(logs.wait_for("INFO ladderline::tunnel_client: Tunnel accept loop shutting down"));
  // The tunnel's listener, its session, the QUIC attempt and the brokerage socket are all closed.
  EXPECT_TRUE(eventually([&] { return open_sockets() == sockets_before; })) << open_sockets() << " open";
  // The attempt cut short may already have begun the next, which the same stop ends.
  EXPECT_LE(logs.matching("Connecting to IBKR at ").size(), 2u);
  EXPECT_TRUE(logs.matching("IBKR connect via tunnel failed").empty());
}

}  // namespace
}  // namespace ladderline_gui
