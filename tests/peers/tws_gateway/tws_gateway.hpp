#pragma once
// A TWS / IB Gateway stand-in on 127.0.0.1 for tests and the demo: the server side of the
// socket API's text protocol (handshake, START_API, client ids in use, the market-depth,
// tick-by-tick, market-data and contract-details requests and their cancellations), with
// scripted answers and a record of everything the clients sent.
//
// Written from the wire facts alone and apart from the client's encoders and decoders, so that
// a layout mistake on one side shows up against the other.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ladderline::peers {

// One message the gateway sends: its complete body (every field NUL-terminated, message id
// first), built for the request it answers and the negotiated server version.
using GatewayFrame = std::function<std::string(std::int32_t req_id, int server_version)>;

struct ContractEntry {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::int32_t con_id = 0;
  std::string primary_exchange = "NASDAQ";
};

namespace reply {
// Numbers are given as the text that goes on the wire, so tests can send any spelling.
GatewayFrame depth_row(std::int32_t position, std::int32_t operation, std::int32_t side, std::string price,
                       std::string size);  // MARKET_DEPTH, no market maker
GatewayFrame depth_l2_row(std::int32_t position, std::string market_maker, std::int32_t operation, std::int32_t side,
                          std::string price, std::string size, bool smart_depth = true);  // MARKET_DEPTH_L2
// ERR_MSG about the request (id -1 when `for_connection`), in the server version's layout.
GatewayFrame error(std::int32_t code, std::string message, bool for_connection = false);
GatewayFrame trade(std::int64_t unix_seconds, std::string price, std::string size, std::string exchange);
GatewayFrame tick_price(std::int32_t tick_type, std::string price, std::string size);
GatewayFrame tick_size(std::int32_t tick_type, std::string size);
GatewayFrame tick_string(std::int32_t tick_type, std::string value);
GatewayFrame tick_generic(std::int32_t tick_type, std::string value);
GatewayFrame tick_req_params();
GatewayFrame market_data_type(std::int32_t type);
GatewayFrame contract_data(ContractEntry entry);
GatewayFrame contract_data_end();
// A body sent exactly as given, for malformed-message tests.
GatewayFrame raw(std::string body);
// Builds a body from fields (each gets its NUL).
std::string fields(const std::vector<std::string>& values);
}  // namespace reply

// Message ids of the requests the clients send.
namespace request {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kStartApi = 71;
inline constexpr int kReqTickByTick = 97;
inline constexpr int kCancelTickByTick = 98;
}  // namespace request

struct RecordedRequest {
  int connection = 0;            // 1 for the first connection accepted
  std::int32_t client_id = -1;   // from the connection's START_API
  int message_id = 0;
  std::vector<std::string> fields;  // the fields after the message id
  std::int32_t req_id = -1;         // the request id it carries, when it has one
};

struct TwsGatewayOptions {
  // The gateway's own maximum: it answers min(this, the client's advertised maximum) and refuses
  // (closes at once) a client whose minimum lies above that.
  int server_version = 200;
  // Answers exactly this version whatever the client advertised (a gateway that breaks the
  // negotiation).
  std::optional<int> forced_server_version;
  // Sends MANAGED_ACCTS after NEXT_VALID_ID instead of before it.
  bool accounts_after_ready = false;
  // Client ids refused with error 326, after which the connection is closed.
  std::set<std::int32_t> taken_client_ids;
  // Refuses every START_API with this error (code, text), then closes.
  std::optional<std::pair<std::int32_t, std::string>> refuse_with;
  // Closes every connection as soon as the client's hello has arrived.
  bool close_after_hello = false;
  // Never answers the hello.
  bool silent = false;
  std::string accounts = "DU1234567";
  std::int32_t next_valid_id = 1;
  // Farm notices (2104, 2106, 2158, id -1) after the API is ready.
  bool farm_notices = true;
  // Answers sent right after each request arrives, in order.
  std::vector<GatewayFrame> on_market_depth;
  std::vector<GatewayFrame> on_tick_by_tick;
  std::vector<GatewayFrame> on_market_data;
  std::vector<GatewayFrame> on_contract_details;
  // Flood mode: every tick-by-tick request is answered, after the answers above, with this many
  // AllLast trades (0: until the request is cancelled or the connection closes), numbered 1, 2,
  // ... in their size field, as fast as the connection takes them or at `flood_rate` a second
  // (0: no pacing). Only the connection's latest such request is flooded.
  std::optional<std::uint64_t> flood_trades;
  std::uint64_t flood_rate = 0;
  // Called for every request after the fixed answers above; what it returns is sent too.
  std::function<std::vector<GatewayFrame>(const RecordedRequest&)> on_request;
};

class TwsGateway {
 public:
  // Listens on 127.0.0.1:`port` (0: a port the system chooses) and serves on its own thread.
  explicit TwsGateway(TwsGatewayOptions options = {}, std::uint16_t port = 0);
  ~TwsGateway();
  TwsGateway(const TwsGateway&) = delete;
  TwsGateway& operator=(const TwsGateway&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  void take_client_id(std::int32_t id);
  void release_client_id(std::int32_t id);

  // Every request received (START_API and cancellations included), in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_of(int message_id) const;
  // Waits until `count` requests with this message id have arrived; false on timeout.
  bool wait_for_requests(int message_id, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Subscriptions (depth, tick-by-tick, market data) not yet cancelled on connections still open.
  std::vector<RecordedRequest> active_subscriptions() const;

  // Sends a frame on the connection of `to`, for its request id.
  void send(const RecordedRequest& to, const GatewayFrame& frame);
  // Sends raw bytes on a connection (framing tests).
  void send_bytes(int connection, std::string bytes);
  // Closes a connection from the gateway's side.
  void drop_connection(int connection);

  // Flood-mode trades written to the sockets so far, over every connection.
  std::uint64_t trades_flooded() const;
  bool wait_for_flooded(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  int connections_accepted() const;
  int connections_closed() const;
  // Waits until `count` connections have been closed (by either side); false on timeout.
  bool wait_for_closed(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The client versions each connection advertised ("v100..200").
  std::vector<std::string> hellos() const;
  // The server version answered on each connection, in order.
  std::vector<int> answered_versions() const;
  // Every request whose layout did not match the answered server version (field count, fixed
  // fields); the gateway closes such a connection, as a real one drops a frame it cannot parse.
  std::vector<std::string> layout_errors() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ladderline::peers
