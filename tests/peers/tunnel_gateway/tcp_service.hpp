#pragma once
// A TCP service on a loopback port for the tunnel gateway to reach: it echoes, greets, answers
// the client's end of stream and records what each connection sent. Runs on its own thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace ladderline::peers {

struct TcpServiceOptions {
  std::string greeting;                    // written as soon as a connection is accepted
  bool close_send_after_greeting = false;  // then shut down the sending direction at once
  bool echo = true;                        // write back what arrives (while sending is open)
  std::string trailer;                     // written after the client's end of stream
};

class TcpService {
 public:
  explicit TcpService(TcpServiceOptions options = {});
  ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  std::size_t connections() const;
  // What each connection had received when its client ended its sending direction, in the
  // order those ends arrived.
  std::vector<std::string> finished_inputs() const;
  bool wait_for_finished(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ladderline::peers
