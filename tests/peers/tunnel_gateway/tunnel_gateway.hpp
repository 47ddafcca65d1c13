#pragma once
// The remote tunnel gateway for tests, benchmarks and end-to-end runs: a QUIC server (ALPN
// "quillmere-tunnel") that checks the authentication line on a connection's first bidirectional
// stream, then serves each further bidirectional stream as one service request: it connects the
// named service over TCP, answers "connected" and pipes the bytes both ways, half-closes
// included. Replies, silence and refusals are configurable; connections can be dropped on demand.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quic/quic.hpp"
#include "quic_server.hpp"

namespace ladderline::peers {

struct TunnelGatewayOptions {
  TestCertificate certificate;
  std::string alpn = "quillmere-tunnel";
  // The key that passes; nullopt lets every key pass.
  std::optional<std::string> api_key = std::string("tunnel-test-key");
  // Reply lines (a line feed is added). nullopt: read the line and never answer.
  std::optional<std::string> auth_ok_reply = std::string(R"({"status":"ok"})");
  std::string auth_refused_reply = R"({"status":"error","message":"invalid api key"})";
  std::optional<std::string> connected_reply = std::string(R"({"status":"connected"})");
  std::string service_refused_reply = R"({"status":"error","message":"service unavailable"})";
  // Wait for the service's first bytes and send them in the same write as the connected line.
  bool bundle_first_service_bytes = false;
  // Service name -> TCP address on loopback.
  std::map<std::string, boost::asio::ip::tcp::endpoint> services;
};

class TunnelGateway {
 public:
  explicit TunnelGateway(TunnelGatewayOptions options);
  ~TunnelGateway();
  TunnelGateway(const TunnelGateway&) = delete;
  TunnelGateway& operator=(const TunnelGateway&) = delete;

  std::string url() const;
  boost::asio::ip::udp::endpoint endpoint() const;

  void set_api_key(std::optional<std::string> key);

  std::size_t connections() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lines as received, without their line feed, over all connections in arrival order.
  std::vector<std::string> auth_lines() const;
  std::vector<std::string> service_lines() const;
  bool wait_for_service_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How clients closed their connections (connections the gateway closed are absent).
  std::vector<quic::PeerClose> client_closes() const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections that have ended, for any cause.
  bool wait_for_ended(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Closes every live connection with an application error (code 1, "dropped").
  void drop_connections();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<QuicServer> server_;
};

}  // namespace ladderline::peers
