// Connection control against a real relay (the market simulator over WebSocket on loopback).
#include <ladderline/version.hpp>

#include "backend_fixture.hpp"
#include "log.hpp"
#include "loopback_certificates.hpp"
#include "quic_server.hpp"

namespace ladderline_gui {
namespace {

using namespace std::chrono_literals;

using testing::Backend;
namespace log = ladderline::log;

// Disconnect must work as a full reset even when nothing is connected: each of the two calls logs
// its own disconnect line, and together they leave the state unconnected, the volume and VWAP at
// zero and the slots empty, without sending anything to the host.
TEST_F(Backend, DisconnectWithNothingConnectedStillTearsDown) {
  // Volume and VWAP are seeded with nonzero values so that a reset to 0.0 can be told apart from a
  // field that was never written.
  rt::block_on(write_field(state_->total_volume, 5.0));
  rt::block_on(write_field(state_->vwap, 6.0));
  // Capture starts only now, so the count of two covers just the two disconnect calls below.
  log::Capture logs;
  rt::block_on(disconnect_inner(state_));
  rt::block_on(disconnect_inner(state_));
  EXPECT_EQ(logs.matching("INFO ladderline_gui: LULD WS disconnected").size(), 2u);
  EXPECT_FALSE(get(state_->connected));
  EXPECT_EQ(get(state_->total_volume), 0.0);
  EXPECT_EQ(get(state_->vwap), 0.0);
  EXPECT_TRUE(slots_empty());
  EXPECT_TRUE(host_->events().empty());
}

// connect returns nullopt on success and an error text on failure. The first connection-status
// names the symbol, the row count and the protocol text, and the window title pairs the symbol
// with the GUI version after an em dash.
TEST_F(Backend, AConnectOverWebSocketPublishesTheMarket) {
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  EXPECT_EQ(host_->raw("connection-status").at(0),
            R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":"ws"})");
  EXPECT_EQ(host_->main()->titles(), std::vector<std::string>{std::string("AAPL \u2014 Ladderline v") +
                                                              ladderline::gui_version});
  EXPECT_TRUE(get(state_->connected));
  ASSERT_TRUE(sim_.wait_active(1, 5s, "AAPL"));
  // With no API key set, the request target has no query string.
  EXPECT_EQ(sim_.active().at(0).request_target, "/api/ws/l2");

  ASSERT_TRUE(host_->wait_for("depth-update"));
  ASSERT_TRUE(host_->wait_for("company-info"));
  ASSERT_TRUE(host_->wait_for("depth-status"));
  // The three waits finish first, so the last depth update reflects a running feed and not a
  // partial start.
  const auto ladder = host_->named("depth-update").back();
  EXPECT_FALSE(ladder["bids"].empty());
  EXPECT_FALSE(ladder["asks"].empty());
  EXPECT_LT(ladder["best_bid"].get<double>(), ladder["best_ask"].get<double>());
  EXPECT_EQ(get(state_->company_info)->long_name, "APPLE INC");
  // Without the LULD switch the LULD forwarder runs but does not announce itself.
  EXPECT_EQ(host_->count("luld-connection-status"), 0u);
}

// Log capture begins after the AAPL connect, so the disconnect line it sees can only come from the
// MSFT connect tearing AAPL down. The book and symbol already read MSFT when connect returns.
TEST_F(Backend, AReconnectStopsTheOldConnectionBeforeTheNewOneStarts) {
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_TRUE(host_->wait_for("depth-update"));
  ASSERT_TRUE(sim_.wait_active(1, 5s, "AAPL"));

  log::Capture logs;
  ASSERT_EQ(connect("MSFT"), std::nullopt);
  EXPECT_TRUE(logs.contains("INFO ladderline_gui: LULD WS disconnected"));
  EXPECT_EQ(host_->raw("connection-status").back(),
            R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"protocol":"ws"})");
  EXPECT_EQ(host_->main()->titles().back(), std::string("MSFT \u2014 Ladderline v") + ladderline::gui_version);
  EXPECT_EQ(get(state_->book).symbol, "MSFT");
  EXPECT_EQ(get(state_->symbol), "MSFT");
  ASSERT_TRUE(sim_.wait_active(1, 10s, "MSFT"));
  // The new ladder is MSFT's (around 411), not a mix with AAPL's (around 189).
  const auto before = host_->count("depth-update");
  // Waiting for two updates past the current count makes the checked ladder a later one. A best
  // bid above 300 separates MSFT's level from AAPL's.
  ASSERT_TRUE(host_->wait_for("depth-update", before + 2));
  EXPECT_GT(host_->named("depth-update").back()["best_bid"].get<double>(), 300.0);
}

// Each coroutine receives the fixture as a parameter, which is copied into the coroutine frame,
// rather than through a lambda capture tied to a temporary. Either symbol may win the race, so the
// test reads the winner from state and checks that the host and simulator agree with it.
TEST_F(Backend, TwoConnectsAtOnceLeaveExactlyOneConnection) {
  auto a = rt::spawn(
      [](testing::Backend* t) -> rt::Awaitable<void> { (void)co_await connect_inner(t->host_, t->state_, "AAPL"); }(this));
  auto b = rt::spawn(
      [](testing::Backend* t) -> rt::Awaitable<void> { (void)co_await connect_inner(t->host_, t->state_, "MSFT"); }(this));
  rt::block_on(a.join());
  rt::block_on(b.join());
  const auto symbol = get(state_->symbol);
  ASSERT_TRUE(symbol);
  EXPECT_TRUE(get(state_->connected));
  ASSERT_TRUE(sim_.wait_active(1, 10s, *symbol));
  // The later connect may supersede the earlier before it has begun: one or two were shown.
  EXPECT_GE(host_->count("connection-status"), 1u);
  EXPECT_LE(host_->count("connection-status"), 2u);
  EXPECT_EQ(host_->named("connection-status").back()["symbol"], *symbol);
}

// Only the exact text "quic" picks QUIC. Case differences, surrounding blanks, an empty string and
// "quic-tunnel " with a trailing blank all fall through to WebSocket. The connection-status echoes
// the protocol text exactly as it was set.
TEST_F(Backend, OnlyTheExactProtocolTextsLeaveTheWebSocketPath) {
  for (const char* protocol : {"ws", "", "QUIC", " quic", "quic-tunnel "}) {
    set_protocol(protocol);
    const auto before = sim_.history().size();
    ASSERT_EQ(connect("AAPL"), std::nullopt) << protocol;
    EXPECT_EQ(nth_subscription(before + 1).transport, "ws") << protocol;
    EXPECT_TRUE(sim_.wait_active(1, 5s, "AAPL")) << protocol;
    EXPECT_EQ(host_->named("connection-status").back()["protocol"], protocol);
  }

  // With exact "quic" the log names the QUIC URL. The simulator then has no active subscription,
  // which shows the earlier WebSocket subscription was stopped.
  set_protocol("quic");
  log::Capture logs;
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  EXPECT_TRUE(logs.contains("INFO ladderline_gui: L2 GUI: connecting via QUIC to quic://127.0.0.1:9 for AAPL"));
  EXPECT_TRUE(get(state_->connected));
  EXPECT_TRUE(sim_.wait_active(0, 10s));
}

// The API key becomes a single api_key query parameter. No key adds none, and an empty key adds
// "api_key=". An existing query is joined with '&', and the key is percent-encoded, so "a&b c"
// becomes a%26b%20c rather than being split into extra parameters.
TEST_F(Backend, TheWebSocketUrlCarriesTheKeyAsOneQueryValue) {
  struct Case {
    std::string remote_suffix;
    std::optional<std::string> key;
    std::string target;
  };
  const Case cases[] = {
      {"", std::nullopt, "/api/ws/l2"},
      {"", "k3y", "/api/ws/l2?api_key=k3y"},
      {"", "", "/api/ws/l2?api_key="},
      {"?v=2", "a&b c", "/api/ws/l2?v=2&api_key=a%26b%20c"},
  };
  const std::string remote = sim_.ws_url();
  // made counts the connects, so nth_subscription(++made) picks the record of each connect in
  // turn, with the first one at 1.
  std::size_t made = 0;
  for (const auto& c : cases) {
    // Settings are changed only under their own lock. The new values are passed as coroutine
    // parameters so that they stay valid across the co_await.
    rt::block_on([](std::shared_ptr<AppState> s, std::string r, std::optional<std::string> k) -> rt::Awaitable<void> {
      auto g = co_await s->settings.lock();
      g->remote = std::move(r);
      g->api_key = std::move(k);
    }(state_, remote + c.remote_suffix, c.key));
    ASSERT_EQ(connect("AAPL"), std::nullopt);
    EXPECT_EQ(nth_subscription(++made).request_target, c.target);
  }
}

// When luld_enabled is set before the connect, a LULD connection-status is announced, luld_active
// is set, and the band arrives with limit_up above limit_down and a null indicator. Disconnect
// clears luld_active again.
TEST_F(Backend, TheLuldSwitchSubscribesTheBandAndAnnouncesIt) {
  rt::block_on(write_field(state_->luld_enabled, true));
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_TRUE(host_->wait_for("luld-update"));
  EXPECT_EQ(host_->raw("luld-connection-status").at(0), R"({"connected":true})");
  EXPECT_TRUE(get(state_->luld_active));
  const auto band = host_->named("luld-update").at(0);
  EXPECT_EQ(band["symbol"], "AAPL");
  EXPECT_GT(band["limit_up"].get<double>(), band["limit_down"].get<double>());
  EXPECT_TRUE(band["indicator"].is_null());
  ASSERT_TRUE(sim_.wait_active(1, 5s));
  EXPECT_TRUE(sim_.active().at(0).luld);

  rt::block_on(disconnect_inner(state_));
  EXPECT_FALSE(get(state_->luld_active));
}

TEST_F(Backend, AFailedTunnelStartLeavesTheOldConnectionStoppedAndEndsEachAttemptShown) {
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  ASSERT_TRUE(sim_.wait_active(1, 5s, "AAPL"));
  // clear() drops the recorded events, but the window titles are kept: AAPL's connected title is
  // still the first one checked at the end.
  host_->clear();

  struct Case {
    std::optional<std::string> key;
    std::string host;
    std::string error;
  };
  // The key is checked before the host: the second case has a host and an empty key and still gets
  // the key error. An empty host fails only once a key is present.
  const Case cases[] = {
      {std::nullopt, "", "API key is required for quic-tunnel mode"},
      {"", "gw:4001", "API key is required for quic-tunnel mode"},
      {"k", "", "Tunnel IBKR Host is required for quic-tunnel mode"},
  };
  set_protocol("quic-tunnel");
  for (const auto& c : cases) {
    rt::block_on([](std::shared_ptr<AppState> s, std::optional<std::string> k, std::string h) -> rt::Awaitable<void> {
      auto g = co_await s->settings.lock();
      g->api_key = std::move(k);
      g->tunnel_ibkr_host = std::move(h);
    }(state_, c.key, c.host));
    EXPECT_EQ(connect("TSLA"), c.error);
  }
  // A host of one blank passes the check; the tunnel URL is a relay, which refuses the tunnel's
  // sessions, so the brokerage connect fails.
  ladderline::testing::TempDir dir;
  ladderline::peers::TestCa ca(dir.path());
  const auto cert = ca.issue("relay", {"127.0.0.1"});
  auto relay = testing::relay_options();
  relay.websocket = false;
  relay.quic = true;
  relay.cert_chain_file = cert.cert_file;
  relay.private_key_file = cert.key_file;
  market_sim::Simulator quic_relay(relay);
  rt::block_on([](std::shared_ptr<AppState> s, std::string url) -> rt::Awaitable<void> {
    auto g = co_await s->settings.lock();
    g->tunnel_ibkr_host = " ";
    g->tunnel_quic_url = std::move(url);
  }(state_, quic_relay.quic_url()));
  // The single-blank host passes validation, so this failure comes from the brokerage connect
  // itself and carries the tunnel prefix.
  const auto error = connect("TSLA");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("IBKR connect via tunnel failed: ", 0), 0u) << *error;

  // After a failed attempt, the old connection is stopped and the state is left at the new symbol,
  // marked not connected and restart_failed, with no company info and the depth refresh flag
  // cleared.
  EXPECT_TRUE(sim_.wait_active(0, 10s));
  EXPECT_EQ(get(state_->symbol), "TSLA");
  EXPECT_EQ(get(state_->book).symbol, "TSLA");
  EXPECT_FALSE(get(state_->connected));
  EXPECT_FALSE(get(state_->company_info));
  EXPECT_TRUE(holds_fresh_shutdown());
  EXPECT_TRUE(slots_empty());
  EXPECT_FALSE(state_->depth_refresh.load());
  EXPECT_TRUE(get(state_->restart_failed));
  // Every attempt was shown as under way (TSLA's empty book, not live), and every failure ends it.
  const std::string gone = R"({"connected":false,"symbol":"TSLA","ibkr_rows":10,"protocol":null})";
  EXPECT_EQ(host_->raw("connection-status"), std::vector<std::string>(4, gone));
  EXPECT_EQ(host_->raw("feed-status"), std::vector<std::string>(4, R"({"symbol":"TSLA","live":false})"));
  EXPECT_EQ(host_->main()->titles(), (std::vector<std::string>{connected_title("AAPL"), disconnected_title(),
                                                               disconnected_title(), disconnected_title(),
                                                               disconnected_title()}));
}

// With no main window, no title is set, but the connection-status is still sent exactly once.
TEST_F(Backend, WithoutAMainWindowNoTitleIsSet) {
  host_->remove_main_window();
  ASSERT_EQ(connect("AAPL"), std::nullopt);
  EXPECT_TRUE(host_->main()->titles().empty());
  EXPECT_EQ(host_->count("connection-status"), 1u);
}

}  // namespace
}  // namespace ladderline_gui

namespace ladderline_gui {
namespace {

using namespace std::chrono_literals;

// The same relay over QUIC: a certificate from a throw-away authority the client trusts.
class QuicBackend : public ::testing::Test {
 public:
  // Built once per suite: a directory named with the process id, a test authority and a relay
  // certificate for 127.0.0.1. SSL_CERT_FILE is pointed at the authority's file so that the client
  // trusts the relay. The objects are heap-held statics, released in reverse order in
  // TearDownTestSuite, and the directory is removed only after the certificate objects are
  // deleted.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("ladderline-backend-quic-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ca_ = new ladderline::peers::TestCa(*dir_);
    cert_ = new ladderline::peers::TestCertificate(ca_->issue("relay", {"127.0.0.1"}));
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // Each test gets its own QUIC-only simulator and settings that choose "quic", the simulator's
  // URL and a key.
  void SetUp() override {
    auto o = testing::relay_options();
    o.websocket = false;
    o.quic = true;
    o.cert_chain_file = cert_->cert_file;
    o.private_key_file = cert_->key_file;
    sim_ = std::make_unique<market_sim::Simulator>(o);
    AppSettings settings;
    settings.protocol = "quic";
    settings.quic_url = sim_->quic_url();
    settings.api_key = "k";
    state_ = std::make_shared<AppState>(settings, 10, 10, false);
  }
  // TearDown runs before the members are destroyed, so the connection ends while the simulator
  // still exists.
  void TearDown() override { rt::block_on(disconnect_inner(state_)); }

  static std::filesystem::path* dir_;
  static ladderline::peers::TestCa* ca_;
  static ladderline::peers::TestCertificate* cert_;
  std::unique_ptr<market_sim::Simulator> sim_;
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  std::shared_ptr<AppState> state_;
};
// These stay null until SetUpTestSuite runs.
std::filesystem::path* QuicBackend::dir_ = nullptr;
ladderline::peers::TestCa* QuicBackend::ca_ = nullptr;
ladderline::peers::TestCertificate* QuicBackend::cert_ = nullptr;

// Reading the book from state shows all 12 rows per side. The NVDA subscription is marked as quic
// transport with LULD on, and the disconnect leaves the simulator with no active subscription.
TEST_F(QuicBackend, AConnectOverQuicPublishesTheMarketWithItsBand) {
  rt::block_on(write_field(state_->luld_enabled, true));
  ASSERT_EQ(rt::block_on(connect_inner(host_, state_, "NVDA")), std::nullopt);
  EXPECT_EQ(host_->raw("connection-status").at(0),
            R"({"connected":true,"symbol":"NVDA","ibkr_rows":10,"protocol":"quic"})");
  ASSERT_TRUE(host_->wait_for("depth-update", 2));
  ASSERT_TRUE(host_->wait_for("luld-update"));
  ASSERT_TRUE(host_->wait_for("company-info"));
  // The opening snapshot (too big for a datagram) came on a stream: every row is in the book.
  const auto book = rt::block_on(read_field(state_->book));
  EXPECT_EQ(book.bids.size(), 12u);
  EXPECT_EQ(book.asks.size(), 12u);
  const auto ladder = host_->named("depth-update").back();
  EXPECT_LT(ladder["best_bid"].get<double>(), ladder["best_ask"].get<double>());
  ASSERT_TRUE(sim_->wait_active(1, 5s, "NVDA"));
  EXPECT_EQ(sim_->active().at(0).transport, "quic");
  EXPECT_TRUE(sim_->active().at(0).luld);

  rt::block_on(disconnect_inner(state_));
  EXPECT_TRUE(sim_->wait_active(0, 10s));
}

}  // namespace
}  // namespace ladderline_gui
