// The whole program in process: the real shell and page, the backend's set-up hook and command
// handler, and the market simulator as the relay over WebSocket and QUIC on loopback. The page
// is driven and read back through its DOM.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <ladderline/version.hpp>

#include "app_config.hpp"
#include "quic_server.hpp"
#include "setup.hpp"
#include "simulator.hpp"
#include "ws_relay.hpp"
#include "webview/testing/harness.hpp"
#include "program_scratch.hpp"

namespace ladderline_gui {
namespace {

namespace fs = std::filesystem;
using ladderline::webview::testing::Harness;
using namespace std::chrono_literals;

using Scratch = ProgramScratch;

Scratch& scratch() {
  static Scratch s{"ladderline-e2e-", "relay"};
  return s;
}

std::unique_ptr<market_sim::Simulator> relay() {
  market_sim::SimOptions o;
  o.steps_per_second = 40;
  o.quic = true;
  o.cert_chain_file = scratch().cert.cert_file;
  o.private_key_file = scratch().cert.key_file;
  return std::make_unique<market_sim::Simulator>(o);
}

StartupValues startup(std::string protocol, const market_sim::Simulator& sim, std::optional<std::string> symbol) {
  StartupValues v;
  v.settings.remote = sim.ws_url();
  v.settings.protocol = std::move(protocol);
  v.settings.quic_url = sim.quic_url();
  v.settings.tunnel_quic_url = sim.quic_url();
  v.symbol = std::move(symbol);
  v.depth = 10;
  return v;
}

std::unique_ptr<Harness> program(StartupValues values) {
  auto h = std::make_unique<Harness>(
      build_context(), handle_command,
      [values = std::move(values)](ladderline::webview::AppHandle app) { setup_app_state(app, values); });
  h->wait_loaded();
  return h;
}

constexpr const char* ladder_rows = "return document.querySelectorAll('#book-body tr').length;";
constexpr const char* best_bid = "return parseFloat(document.getElementById('tob-bid').textContent);";

std::string title(Harness& h) { return gtk_window_get_title(h.window()); }

TEST(EndToEnd, WebSocketFeedDrawsTheLadderThenDisconnectAndReconnect) {
  auto sim = relay();
  auto h = program(startup("ws", *sim, " aapl "));

  // The start-up symbol was connected: the page draws a moving ladder of AAPL.
  ASSERT_TRUE(h->wait_for_js("return document.querySelectorAll('#book-body tr').length > 5;", 15s));
  ASSERT_TRUE(sim->wait_active(1, 5s, "AAPL"));
  EXPECT_EQ(h->eval_text("return document.getElementById('connect-btn').textContent;"), "Disconnect");
  EXPECT_EQ(h->eval_text("return document.getElementById('status-text').textContent;"), "AAPL");
  EXPECT_NEAR(h->eval(best_bid).get<double>(), 189.5, 5.0);
  ASSERT_TRUE(h->wait_for_js("return document.querySelectorAll('#tas-body tr').length > 0;", 15s));
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('company-info').textContent.includes('APPLE INC');"));
  const std::string version = ladderline::gui_version;
  ASSERT_TRUE(h->pump_until([&] { return title(*h) == "AAPL \u2014 Ladderline v" + version; }));
  const auto updates = h->eval_text("return document.getElementById('update-count').textContent;");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('update-count').textContent !== '" + updates + "';"));
  h->snapshot_png(Harness::artifact_path("e2e-ws-ladder.png"));

  // Disconnect from the page's own button.
  h->eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(h->pump_until([&] { return title(*h) == "Ladderline v" + version; }));
  ASSERT_TRUE(sim->wait_active(0, 10s));
  const auto quiet = h->eval_text("return document.getElementById('update-count').textContent;");

  // Reconnect to another symbol: its own ladder replaces the old one.
  h->eval("const s = document.getElementById('symbol-input'); s.value = 'msft';"
          "document.getElementById('connect-btn').click();");
  ASSERT_TRUE(sim->wait_active(1, 10s, "MSFT"));
  ASSERT_TRUE(h->wait_for_js("return parseFloat(document.getElementById('tob-bid').textContent) > 300;", 15s));
  // The "connection-status" of the new connection names its transport.
  EXPECT_EQ(h->eval_text("return document.getElementById('status-text').textContent;"), "WebSocket");
  EXPECT_NE(h->eval_text("return document.getElementById('update-count').textContent;"), quiet);
  ASSERT_TRUE(h->pump_until([&] { return title(*h) == "MSFT \u2014 Ladderline v" + version; }));
  EXPECT_GT(h->eval(ladder_rows).get<int>(), 5);
  EXPECT_TRUE(h->violations().empty());

  // A connection left running would outlive the window and keep the program's state alive.
  h->eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(sim->wait_active(0, 10s));
}

// Save with settings that cannot start: the feed stops and the page says so at once, and the
// Save of the working settings brings the feed back.
TEST(EndToEnd, ASaveThatCannotReconnectShowsDisconnectedAndTheNextSaveReconnects) {
  auto sim = relay();
  auto h = program(startup("ws", *sim, "AAPL"));
  const std::string version = ladderline::gui_version;
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Disconnect';", 15s));
  ASSERT_TRUE(sim->wait_active(1, 5s, "AAPL"));

  const auto save = [&](const char* protocol) {
    h->eval("document.getElementById('settings-btn').click();");
    ASSERT_TRUE(h->wait_for_js("return !document.getElementById('settings-overlay').classList.contains('hidden');"));
    h->eval(std::string("document.getElementById('settings-apikey').value = '';"
                        "document.getElementById('settings-protocol').value = '") +
            protocol + "'; document.getElementById('settings-save').click();");
  };
  save("quic-tunnel");
  ASSERT_TRUE(h->pump_until([&] { return !h->dialogs().empty(); }));
  EXPECT_EQ(h->dialogs(), std::vector<std::string>{"Failed to save settings: API key is required for quic-tunnel mode"});
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  EXPECT_EQ(h->eval("return [document.getElementById('status-text').textContent,"
                    " document.getElementById('status-dot').className];"),
            nlohmann::json({"Disconnected", "disconnected"}));
  ASSERT_TRUE(h->pump_until([&] { return title(*h) == "Ladderline v" + version; }));
  ASSERT_TRUE(sim->wait_active(0, 10s));

  save("ws");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('settings-overlay').classList.contains('hidden');"));
  ASSERT_TRUE(sim->wait_active(1, 10s, "AAPL"));
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Disconnect';"));
  // Live once the feed has subscribed again.
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('status-text').textContent === 'WebSocket';"));
  ASSERT_TRUE(h->pump_until([&] { return title(*h) == "AAPL \u2014 Ladderline v" + version; }));
  const auto updates = h->eval_text("return document.getElementById('update-count').textContent;");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('update-count').textContent !== '" + updates + "';"));
  EXPECT_EQ(h->dialogs().size(), 1u);

  // Closing the window does not disconnect: a feed left running would keep the state past the test.
  h->eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(sim->wait_active(0, 10s));
}

// What the page shows of one connection, as one text: status, dot, button, dimmed, ladder rows.
constexpr const char* shown_state =
    "return [document.getElementById('status-text').textContent, document.getElementById('status-dot').className,"
    "  document.getElementById('connect-btn').textContent,"
    "  document.getElementById('main-content').classList.contains('stale'),"
    "  document.querySelectorAll('#book-body tr').length].join('|');";

bool shows(Harness& h, const std::string& state) {
  return h.wait_for_js(std::string("return (function () {") + shown_state + "})() === " +
                           nlohmann::json(state).dump() + ";",
                       20s);
}

// Live only while the feed is subscribed, against real relays: one that sends nothing for the new
// symbol, drops the connection and comes back, and one where nothing listens.
TEST(EndToEnd, TheWindowIsLiveOnlyWhileItsFeedIsSubscribed) {
  auto sim = relay();
  auto h = program(startup("ws", *sim, "AAPL"));
  ASSERT_TRUE(h->wait_for_js("return document.querySelectorAll('#book-body tr').length > 5;", 15s));
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('status-dot').className === 'connected';"));

  ladderline::peers::WsRelayServer silent;
  const auto save_remote = [&](const std::string& remote) {
    h->eval("document.getElementById('settings-btn').click();");
    ASSERT_TRUE(h->wait_for_js("return !document.getElementById('settings-overlay').classList.contains('hidden');"));
    h->eval("document.getElementById('settings-remote').value = " + nlohmann::json(remote).dump() +
            "; document.getElementById('settings-protocol').value = 'ws';"
            " document.getElementById('settings-save').click();");
    ASSERT_TRUE(h->wait_for_js("return document.getElementById('settings-overlay').classList.contains('hidden');"));
  };
  // A reconnect of the same symbol keeps its book; the relay that sends nothing leaves it as it was.
  save_remote(silent.url("/api/ws/l2"));
  ASSERT_TRUE(silent.wait_connection(0, 10s));
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('status-text').textContent === 'WebSocket';", 20s));
  EXPECT_GT(h->eval(ladder_rows).get<int>(), 5);

  // Another symbol, which this relay never sends: the old book goes at once and nothing replaces it.
  h->eval("const s = document.getElementById('symbol-input'); s.value = 'zzzz';"
          " s.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));");
  ASSERT_TRUE(silent.wait_connection(1, 10s));
  ASSERT_TRUE(shows(*h, "WebSocket|connected|Disconnect|false|0"));
  EXPECT_EQ(h->eval("return [document.getElementById('tob-bid').textContent, document.getElementById('company-info')"
                    ".textContent, document.getElementById('tas-body').rows.length,"
                    " document.getElementById('update-count').textContent];"),
            nlohmann::json({"--", "", 0, "Updates: 0"}));

  // The relay drops the connection: not live within a few depth ticks, live again once back.
  silent.wait_connection(1, 1s)->drop();
  ASSERT_TRUE(shows(*h, "Reconnecting\u2026|disconnected|Disconnect|true|0"));
  ASSERT_TRUE(silent.wait_connection(2, 20s));
  ASSERT_TRUE(shows(*h, "WebSocket|connected|Disconnect|false|0"));

  // A relay where nothing listens: connecting, never live, and Disconnect stops the retries.
  std::uint16_t closed_port = 0;
  {
    ladderline::peers::WsRelayServer gone;
    closed_port = gone.port();
  }
  save_remote("ws://127.0.0.1:" + std::to_string(closed_port) + "/api/ws/l2");
  ASSERT_TRUE(shows(*h, "Connecting\u2026|disconnected|Disconnect|true|0"));
  h->eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(shows(*h, "Disconnected|disconnected|Connect|false|0"));
  EXPECT_TRUE(h->violations().empty());
}

TEST(EndToEnd, QuicFeedDrawsTheLadderWithItsLuldBand) {
  auto sim = relay();
  auto values = startup("quic", *sim, "NVDA");
  values.luld_enabled = true;
  auto h = program(std::move(values));

  ASSERT_TRUE(h->wait_for_js("return document.querySelectorAll('#book-body tr').length > 5;", 15s));
  ASSERT_TRUE(sim->wait_active(1, 5s, "NVDA"));
  EXPECT_EQ(sim->active().at(0).transport, "quic");
  EXPECT_NEAR(h->eval(best_bid).get<double>(), 121.8, 5.0);
  // The band the relay sent, shown in the LULD bar.
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('luld-up').textContent !== '--';", 15s));
  const double up = std::stod(h->eval_text("return document.getElementById('luld-up').textContent;"));
  EXPECT_NEAR(up, 121.8 * 1.05, 2.0);
  h->snapshot_png(Harness::artifact_path("e2e-quic-ladder.png"));

  h->eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h->wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(sim->wait_active(0, 10s));
}

}  // namespace
}  // namespace ladderline_gui
