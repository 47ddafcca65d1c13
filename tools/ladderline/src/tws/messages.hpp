#pragma once
// Messages of the TWS / IB Gateway API that this client sends and understands, for the
// negotiated server versions min_server_version..max_client_version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/wire.hpp"

namespace ladderline::tws {

// Oldest server version whose layouts are implemented (the contract-details layout without
// its version field starts here).
inline constexpr int min_server_version = 164;

namespace msg {
// Outgoing.
inline constexpr int req_mkt_data = 1;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int req_contract_data = 9;
inline constexpr int req_mkt_depth = 10;
inline constexpr int cancel_mkt_depth = 11;
inline constexpr int start_api = 71;
inline constexpr int req_tick_by_tick = 97;
inline constexpr int cancel_tick_by_tick = 98;
// Incoming.
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int err_msg = 4;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int market_depth = 12;
inline constexpr int market_depth_l2 = 13;
inline constexpr int managed_accts = 15;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int contract_data_end = 52;
inline constexpr int tick_snapshot_end = 57;
inline constexpr int market_data_type = 58;
inline constexpr int tick_req_params = 81;
inline constexpr int tick_by_tick = 99;
}  // namespace msg

// Tick types used by the market-data stream.
inline constexpr int tick_volume = 8;
inline constexpr int tick_rt_volume = 48;

struct Contract {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  std::optional<double> strike;  // absent: sent as an empty field
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

// STK / SMART / USD for the symbol; every other field unset.
Contract stock_contract(std::string symbol);

// ---- outgoing message bodies (the fields after the message id) ----
struct Outgoing {
  int message_id;
  std::string fields;
};
Outgoing encode_start_api(std::int32_t client_id);
Outgoing encode_req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth);
Outgoing encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
Outgoing encode_req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                                 std::int32_t number_of_ticks, bool ignore_size);
Outgoing encode_cancel_tick_by_tick(std::int32_t req_id);
Outgoing encode_req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks, bool snapshot,
                             bool regulatory_snapshot);
Outgoing encode_cancel_mkt_data(std::int32_t req_id);
// Every other request's gates lie at or below min_server_version; contract details' issuerId
// comes only from server version 176 on.
Outgoing encode_req_contract_data(int server_version, std::int32_t req_id, const Contract& c);

// ---- incoming messages ----
struct HandshakeReply {
  int server_version = 0;
  std::string connection_time;
};
// The first frame after the hello: exactly the server version and the connection time.
std::optional<HandshakeReply> decode_handshake_reply(std::string_view body);

struct ErrorMessage {
  std::int32_t id = -1;  // request id, or -1 for messages about the connection
  std::int32_t code = 0;
  std::string message;
};
// Informational messages that accompany a request or the connection, not failures.
constexpr bool is_notice_code(std::int32_t code) { return code >= 2100 && code <= 2199; }

struct NextValidId {
  std::int32_t order_id = 0;
};
struct ManagedAccounts {
  std::vector<std::string> accounts;
};
struct DepthRow {
  std::int32_t req_id = 0;
  std::int32_t position = 0;
  std::optional<std::string> market_maker;  // present for MARKET_DEPTH_L2 rows
  std::int32_t operation = 0;
  std::int32_t side = 0;
  double price = 0.0;
  double size = 0.0;
  bool smart_depth = false;
};
struct TickByTick {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
  std::int64_t time = 0;       // unix seconds
  // Last / AllLast only.
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;
  std::string exchange;
  std::string special_conditions;
};
struct TickPrice {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;
};
struct TickSize {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  double size = 0.0;
};
struct TickString {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  std::string value;
};
// Market-data traffic this client does not look into (generic ticks, request parameters,
// data type, end of snapshot).
struct TickOther {
  std::int32_t req_id = 0;
  int message_id = 0;
};
struct ContractDetails {
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  std::int32_t con_id = 0;
  double min_tick = 0.0;
  std::string long_name;
  std::string primary_exchange;
  std::string industry;
  std::string category;
  std::string subcategory;
};
struct ContractData {
  std::int32_t req_id = 0;
  ContractDetails details;
};
struct ContractDataEnd {
  std::int32_t req_id = 0;
};
struct UnknownMessage {
  int message_id = 0;
};
// A frame that could not be decoded; `req_id` when it could still be read, so the failure can
// reach the request it belongs to.
struct DecodeError {
  int message_id = 0;
  std::optional<std::int32_t> req_id;
  std::string text;
};

using Incoming = std::variant<ErrorMessage, NextValidId, ManagedAccounts, DepthRow, TickByTick, TickPrice, TickSize,
                              TickString, TickOther, ContractData, ContractDataEnd, UnknownMessage, DecodeError>;

// Decodes one frame body received after the handshake. Never throws on any input.
Incoming decode_incoming(int server_version, std::string_view body);

}  // namespace ladderline::tws
