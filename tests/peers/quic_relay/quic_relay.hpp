#pragma once
// The market-data relay's QUIC side, for tests and benchmarks: ALPN "quillmere-l2", reads the
// authentication line from the first bidirectional stream, answers it as configured, records
// every control line, and once the client has subscribed plays a script of datagrams and uni
// streams on every connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/quic.hpp"
#include "quic_server.hpp"

namespace ladderline::peers {

struct RelayStep {
  enum class Kind {
    Datagrams,  // each payload as one datagram
    Stream,     // one uni stream: 4-byte big-endian length, then the payload
    RawStream,  // one uni stream carrying exactly these bytes
    OpenStream, // one uni stream carrying these bytes and never finished while the connection lasts
    More,       // more bytes on a stream an OpenStream step left open, and then maybe its end
    Pause,      // nothing for a while
    Close,      // application close with code and reason
  };
  Kind kind = Kind::Datagrams;
  std::vector<quic::Bytes> payloads;  // Datagrams: all; the stream kinds: the first
  std::uint64_t code = 0;
  std::string reason;
  std::size_t held = 0;  // More: which open stream, counted from 0 in the order they were opened
  bool finish = false;   // More: finish the stream after the bytes
  std::chrono::milliseconds pause{0};

  static RelayStep datagrams(std::vector<quic::Bytes> payloads);
  static RelayStep datagram(quic::Bytes payload);
  static RelayStep stream(quic::Bytes payload);
  static RelayStep raw_stream(quic::Bytes bytes);
  static RelayStep open_stream(quic::Bytes bytes);
  static RelayStep more(std::size_t held, quic::Bytes bytes, bool finish);
  static RelayStep wait(std::chrono::milliseconds pause);
  static RelayStep close(std::uint64_t code, std::string reason);
};

struct QuicRelayOptions {
  TestCertificate certificate;
  std::string alpn = "quillmere-l2";
  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  std::uint64_t client_bidi_streams = 100;
  // Set: the client may send only this much on the control stream ahead of the relay's reading.
  std::optional<std::uint64_t> control_window;
  // Control lines after the authentication line that the relay reads; it reads nothing after
  // them (with a small control window, the client's next line then never gets through).
  std::size_t read_lines = SIZE_MAX;
  // Written after the authentication line; nullopt: never answer.
  std::optional<std::string> auth_reply = std::string("{\"status\":\"ok\"}\n");
  // Control lines after the authentication line that the script waits for.
  std::size_t lines_before_script = 1;
  std::vector<RelayStep> script;
  // Connections that play the script, the first ones; the later ones are only held open.
  std::size_t scripted_connections = SIZE_MAX;
};

// How a client closed its connection (recorded per connection, in order).
struct ClientClose {
  bool seen = false;
  quic::PeerClose close;
};

class QuicRelay {
 public:
  explicit QuicRelay(QuicRelayOptions options);
  ~QuicRelay();

  std::string url() const;
  boost::asio::ip::udp::endpoint endpoint() const;

  // Every control line of every connection, each with its line feed, in arrival order.
  std::vector<std::string> lines() const;
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Ended connections: how each client closed (connections closed by the relay are absent).
  std::vector<quic::PeerClose> client_closes() const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Script runs that reached their end.
  std::size_t scripts_done() const;
  bool wait_for_scripts_done(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<QuicServer> server_;
};

// A relay envelope as a uni stream carries it: its 4-byte big-endian length, then the envelope.
quic::Bytes framed(const quic::Bytes& payload);

// A MessagePack relay envelope of a depth message, for scripts and benchmarks.
quic::Bytes depth_envelope(std::uint64_t seq, std::int32_t position, double price, std::int64_t size,
                           const std::string& side = "bid", std::int32_t operation = 0,
                           const std::string& exchange = "NSDQ", const std::string& symbol = "AAPL");

}  // namespace ladderline::peers
