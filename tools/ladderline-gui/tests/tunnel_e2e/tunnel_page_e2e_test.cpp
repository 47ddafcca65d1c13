// The brokerage path in process with the real page: the shell and backend connect with the
// protocol "quic-tunnel" through the tunnel gateway (QUIC/TLS, throw-away CA) to the TWS gateway
// stand-in, and the page draws what the brokerage sent. Read back through the DOM.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "app_config.hpp"
#include "quic_server.hpp"
#include "setup.hpp"
#include "tunnel_gateway.hpp"
#include "tws_gateway.hpp"
#include "webview/testing/harness.hpp"
#include "../e2e/program_scratch.hpp"

namespace ladderline_gui {
namespace {

namespace fs = std::filesystem;
namespace peers = ladderline::peers;
using ladderline::webview::testing::Harness;
using namespace std::chrono_literals;

constexpr const char* kKey = "tunnel-e2e-key";

using Scratch = ProgramScratch;

Scratch& scratch() {
  static Scratch s{"ladderline-tunnel-e2e-", "gateway"};
  return s;
}

// A small fixed market: three levels a side, volume ticks, the company entry. What comes before
// the page listens is not replayed to it, so the test sends a live depth change and the trade
// once the page is up, as a moving market would.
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
    case peers::request::kReqMktData:
      out.push_back(reply::tick_size(8, "12345"));
      out.push_back(reply::tick_string(48, "101.00;200;1772461805000;1234500;100.75;false"));
      break;
    case peers::request::kReqContractData:
      out.push_back(reply::contract_data({"AAPL", "APPLE INC", "Technology", "Computers", "Computers", 265598}));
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

std::string text_of(Harness& h, const std::string& id) {
  return h.eval_text("return document.getElementById('" + id + "').textContent.trim();");
}

TEST(TunnelEndToEnd, TheBrokerageFeedDrawsLadderTapeAndCompanyInThePage) {
  auto& s = scratch();
  peers::TwsGateway tws(tws_options());
  peers::TunnelGatewayOptions go;
  go.certificate = s.cert;
  go.api_key = kKey;
  go.services["ibkr"] = {boost::asio::ip::make_address("127.0.0.1"), tws.port()};
  peers::TunnelGateway gateway(std::move(go));

  StartupValues v;
  v.settings.protocol = "quic-tunnel";
  v.settings.api_key = kKey;
  v.settings.tunnel_quic_url = gateway.url();
  v.settings.tunnel_ibkr_host = "gw.internal:4001";
  // Nothing listens there: the page must be fed by the tunnel alone.
  v.settings.remote = "ws://127.0.0.1:9";
  v.settings.quic_url = "quic://127.0.0.1:9";
  v.symbol = " aapl ";
  v.depth = 10;
  Harness h(build_context(), handle_command,
            [v](ladderline::webview::AppHandle app) { setup_app_state(app, v); });
  h.wait_loaded();

  // Once the page has its state (and so its listeners), a live change of the best bid's size
  // redraws the whole book the brokerage sent: three levels a side, best prices on top.
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('connect-btn').textContent === 'Disconnect';", 15s));
  ASSERT_TRUE(tws.wait_for_requests(peers::request::kReqMktDepth, 1));
  tws.send(tws.requests_of(peers::request::kReqMktDepth).at(0),
           peers::reply::depth_l2_row(0, "ARCA", 1, 1, "100.50", "500"));
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('book-body').textContent.includes('500');"));
  EXPECT_EQ(h.eval("return document.querySelectorAll('#book-body tr').length;").get<int>(), 3);
  EXPECT_EQ(h.eval("return parseFloat(document.getElementById('tob-bid').textContent);").get<double>(), 100.5);
  EXPECT_EQ(h.eval("return parseFloat(document.getElementById('tob-ask').textContent);").get<double>(), 101.25);
  const auto book = h.eval_text("return document.getElementById('book-body').textContent;");
  for (const char* price : {"100.50", "99.50", "98.50", "101.25", "102.25", "103.25"})
    EXPECT_NE(book.find(price), std::string::npos) << price << " missing from the ladder: " << book;

  // A trade printed now reaches the tape; the company line is there.
  ASSERT_TRUE(tws.wait_for_requests(peers::request::kReqTickByTick, 1));
  tws.send(tws.requests_of(peers::request::kReqTickByTick).at(0),
           peers::reply::trade(1772461805, "101.00", "200", "NYSE"));
  ASSERT_TRUE(h.wait_for_js("return document.querySelectorAll('#tas-body tr').length === 1;"));
  const auto tape = h.eval_text("return document.querySelector('#tas-body tr').textContent;");
  EXPECT_NE(tape.find("14:30:05"), std::string::npos) << tape;
  EXPECT_NE(tape.find("101"), std::string::npos) << tape;
  EXPECT_NE(tape.find("200"), std::string::npos) << tape;
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('company-info').textContent.includes('APPLE INC');"));
  EXPECT_NE(text_of(h, "company-info").find("Technology"), std::string::npos) << text_of(h, "company-info");

  // It came through the tunnel: one authenticated connection asking for the "ibkr" service.
  EXPECT_EQ(gateway.connections(), 1u);
  EXPECT_EQ(gateway.service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});
  EXPECT_EQ(tws.connections_accepted(), 1);
  h.snapshot_png(Harness::artifact_path("e2e-tunnel-ladder.png"));

  // Disconnect from the page's own button closes the brokerage connection and the tunnel's.
  h.eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(tws.wait_for_closed(1));
  ASSERT_TRUE(gateway.wait_for_client_closes(1));
  EXPECT_EQ(gateway.client_closes().at(0).reason, "shutdown");
  EXPECT_TRUE(h.violations().empty());
}

// A tunnel that cannot reach its gateway: the window says it is connecting, keeps Disconnect, and
// the Disconnect ends the attempt with everything it opened; the old ladder never reads live.
TEST(TunnelEndToEnd, DisconnectEndsAConnectThatCannotReachItsGateway) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  StartupValues v;
  v.settings.protocol = "quic-tunnel";
  v.settings.api_key = kKey;
  v.settings.tunnel_quic_url = "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  v.settings.tunnel_ibkr_host = "gw.internal:4001";
  v.depth = 10;
  Harness h(build_context(), handle_command,
            [v](ladderline::webview::AppHandle app) { setup_app_state(app, v); });
  h.wait_loaded();
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  const std::size_t sockets_before = open_sockets();

  h.eval("document.getElementById('symbol-input').value = 'aapl'; document.getElementById('connect-btn').click();");
  const char* state =
      "return [document.getElementById('status-text').textContent, document.getElementById('status-dot').className,"
      "  document.getElementById('connect-btn').textContent, document.getElementById('connect-btn').disabled].join('|');";
  ASSERT_TRUE(h.wait_for_js(std::string("return (function () {") + state +
                            "})() === 'Connecting\u2026|disconnected|Disconnect|false';"));
  h.snapshot_png(Harness::artifact_path("e2e-tunnel-connecting.png"));

  // Generous bound: uninterrupted, the attempt would take ten QUIC handshake bounds.
  h.eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h.wait_for_js(std::string("return (function () {") + state +
                                "})() === 'Disconnected|disconnected|Connect|false';",
                            20s));
  EXPECT_TRUE(h.pump_until([&] { return open_sockets() == sockets_before; }, 10s)) << open_sockets();
  EXPECT_TRUE(h.violations().empty());
}

}  // namespace
}  // namespace ladderline_gui
