#pragma once
// Server side of our QUIC layer for the test peers (relay, tunnel gateway, market simulator):
// one UDP socket on a loopback port, TLS 1.3 with a certificate from files, one ALPN name.
// Each connection is handed to a coroutine that runs on the server's own thread and uses the
// same quic::Connection API as the client (accept_bidi, open_uni, send_datagrams, close, ...).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quic/quic.hpp"
#include "runtime/runtime.hpp"

namespace ladderline::peers {

struct TestCertificate {
  std::string cert_file;  // server certificate, then the CA
  std::string key_file;
};

// A throw-away certificate authority in a folder (ca.pem), issuing server certificates for
// chosen names: DNS names and IP literals (v4 or v6) become the matching SAN entries.
class TestCa {
 public:
  explicit TestCa(std::filesystem::path dir, std::string common_name = "ladderline test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  TestCertificate issue(const std::string& stem, const std::vector<std::string>& names) const;

 private:
  struct Keys;
  std::filesystem::path dir_;
  std::string ca_file_;
  std::unique_ptr<Keys> keys_;
};

struct QuicServerOptions {
  std::string alpn;
  std::string cert_file;
  std::string key_file;
  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  // Bidirectional streams a client may open; 0 holds a client that wants one.
  std::uint64_t client_bidi_streams = 100;
  // What a client may send on a stream it opened before the server has read it (by default the
  // QUIC layer's own stream window).
  std::uint64_t client_stream_window = 1'250'000;
};

class QuicServer {
 public:
  using Handler = std::function<runtime::Awaitable<void>(quic::Connection)>;

  // Binds port 0 of the address and starts serving; throws std::runtime_error on failure.
  QuicServer(QuicServerOptions options, Handler handler);
  // Closes every connection (code 0), lets the handlers finish, then stops.
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;
  // "quic://127.0.0.1:<port>" (or [v6]).
  std::string url() const;
  std::size_t connections_accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ladderline::peers
