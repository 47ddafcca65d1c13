#pragma once
// Shared set-up of the tunnel tests: the loopback certificates, a gateway with a loopback TCP
// service behind it, and a plain blocking TCP client with a receive bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_certificates.hpp"
#include "quic_server.hpp"
#include "tcp_service.hpp"
#include "tunnel_gateway.hpp"

namespace ladderline::testing {

using boost::asio::ip::tcp;

inline constexpr auto receive_limit = std::chrono::seconds(10);

// Blocking loopback TCP client; every receive gives up after `receive_limit`.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(receive_limit).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  explicit Client(const tcp::endpoint& to) : Client() {
    if (!connect(to)) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(const tcp::endpoint& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // "127.0.0.1:<port>", as the tunnel names its peer.
  std::string local_address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Up to n bytes; fewer when the stream ends, fails or stays silent first.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  struct Rest {
    std::string data;
    bool ended = false;  // an orderly end of stream (not an error or the receive bound)
  };
  Rest read_to_end() {
    Rest r;
    char buf[4096];
    for (;;) {
      const auto got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) {
        r.ended = true;
        return r;
      }
      if (got < 0) return r;
      r.data.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
};

// The listener is closed some moment after its loop ends; nothing signals it, so connect again
// (bounded) until the port refuses.
inline bool refused_within(const tcp::endpoint& to, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Client c;
    if (!c.connect(to)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline peers::TunnelGatewayOptions gateway_options(const tcp::endpoint& service) {
  peers::TunnelGatewayOptions o;
  o.certificate = LoopbackCertificates::get().loopback();
  o.services["ibkr"] = service;
  return o;
}

}  // namespace ladderline::testing
