/*
 * Turns Contract values and request parameters into the positional field lists of outgoing
 * requests, and turns each message body from the gateway into one Incoming value. decode_incoming
 * reads the leading message id and hands the whole body to a decoder for that id. Each decoder
 * reads its fields in order with a FieldReader and passes the result to finish, which checks the
 * reader once, after all reads. On failure it builds a DecodeError that still carries the request
 * id, read from its fixed position, so the error can reach the right stream. The server version
 * `sv` selects between layouts where a field was added or removed.
 */
#include "tws/messages.hpp"

#include <fmt/format.h>

namespace ladderline::tws {

namespace {

// Protocol-level versions of the requests (not server versions).
constexpr int req_mkt_depth_version = 5;
constexpr int cancel_mkt_depth_version = 1;
constexpr int req_mkt_data_version = 11;
constexpr int cancel_mkt_data_version = 2;
constexpr int req_contract_data_version = 8;
constexpr int start_api_version = 2;

// Server-version gates that change the layouts decoded here.
constexpr int bond_issuer_id = 176;
constexpr int last_trade_date = 182;
// From this server version on, the error message has no version field, which moves the request id
// from field 2 to field 1.
constexpr int error_time = 194;

// An absent strike goes out as an empty field, not as a number such as 0.
void put_strike(FieldWriter& w, const std::optional<double>& strike) {
  if (strike) w.dbl(*strike);
  else w.empty();
}

// conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange,
// primaryExchange, currency, localSymbol, tradingClass: the same order in every request.
void put_contract(FieldWriter& w, const Contract& c) {
  // Shared by every request encoder below; the gateway reads these fields by position, so
  // reordering them shifts every later field.
  w.i32(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date_or_contract_month);
  put_strike(w, c.strike);
  w.str(c.right).str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency).str(c.local_symbol)
      .str(c.trading_class);
}

// Truncation means the body ran out of fields; otherwise a field was present but not readable as
// its type. `failed_at` names the position where reading stopped.
std::string reader_failure(int message_id, const FieldReader& r) {
  if (r.truncated())
    return fmt::format("Truncated message {} from the gateway (field {} missing)", message_id, r.failed_at());
  return fmt::format("Malformed message {} from the gateway (field {} unreadable)", message_id, r.failed_at());
}

// Reads the request id at its known position so a failure further on still reaches its stream.
std::optional<std::int32_t> peek_req_id(std::string_view body, int skip_fields) {
  // A negative count marks a message that carries no request id, such as next_valid_id and
  // managed_accounts, which pass -1.
  if (skip_fields < 0) return std::nullopt;
  FieldReader r(body);
  r.skip(skip_fields);
  auto id = r.i32();
  if (!r.ok()) return std::nullopt;
  return id;
}

template <class T>
Incoming finish(int message_id, const FieldReader& r, T&& value, std::string_view body, int req_id_index) {
  // `req_id_index` is the number of fields before the request id. For tick_price, the message id
  // and the version come first, so it is 2.
  if (r.ok()) return Incoming(std::forward<T>(value));
  return DecodeError{message_id, peek_req_id(body, req_id_index), reader_failure(message_id, r)};
}

Incoming decode_error_message(int sv, std::string_view body) {
  FieldReader r(body);
  r.skip();  // message id
  // With sv 193 the fields are message id, version, id, so the request id sits at index 2. With sv
  // 194 the version is gone and it sits at index 1.
  if (sv < error_time) r.skip();  // version
  ErrorMessage m;
  m.id = r.i32();
  m.code = r.i32();
  m.message = unescape_unicode(r.str());
  // advancedOrderRejectJson (from 166) and errorTime (from 194) are not used.
  return finish(msg::err_msg, r, std::move(m), body, sv < error_time ? 2 : 1);
}

Incoming decode_market_depth(std::string_view body, bool level2) {
  const int id = level2 ? msg::market_depth_l2 : msg::market_depth;
  FieldReader r(body);
  r.skip(2);  // message id, version
  DepthRow row;
  row.req_id = r.i32();
  row.position = r.i32();
  // Only the L2 form has a market maker, between position and operation, so every later field is
  // one further on than in the plain form.
  if (level2) row.market_maker = r.owned_str();
  row.operation = r.i32();
  row.side = r.i32();
  row.price = r.dbl();
  row.size = r.decimal();
  // isSmartDepth exists from server version 146 on; older gateways simply leave it out.
  if (level2 && r.ok() && !r.at_end()) row.smart_depth = r.boolean();
  return finish(id, r, std::move(row), body, 2);
}

Incoming decode_tick_by_tick(std::string_view body) {
  FieldReader r(body);
  // Tick-by-tick messages carry no version field, so only the message id is skipped and the
  // request id is at index 1.
  r.skip();
  TickByTick t;
  t.req_id = r.i32();
  t.tick_type = r.i32();
  t.time = r.i64();
  // Only types 1 and 2 fill the price, size and trade fields. Types 3 and 4 are read past without
  // being kept, and any other type reads nothing after the time.
  switch (t.tick_type) {
    case 1:
    case 2:
      t.price = r.dbl();
      t.size = r.decimal();
      t.attributes = r.i32();
      t.exchange = r.owned_str();
      t.special_conditions = r.owned_str();
      break;
    case 3:
      r.skip(5);  // bid, ask, bid size, ask size, mask
      break;
    case 4:
      r.skip();  // mid point
      break;
    default:
      break;
  }
  return finish(msg::tick_by_tick, r, std::move(t), body, 1);
}

Incoming decode_tick_price(std::string_view body) {
  FieldReader r(body);
  r.skip();
  // The message's own version decides the optional tail. Version 1 gives only the price, version 2
  // adds the size, and version 3 or higher also reads the attributes.
  const int version = r.i32();
  TickPrice t;
  t.req_id = r.i32();
  t.tick_type = r.i32();
  t.price = r.dbl();
  if (version >= 2) t.size = r.decimal();
  if (version >= 3) t.attributes = r.i32();
  return finish(msg::tick_price, r, std::move(t), body, 2);
}

Incoming decode_tick_size(std::string_view body) {
  FieldReader r(body);
  r.skip(2);
  TickSize t;
  t.req_id = r.i32();
  t.tick_type = r.i32();
  t.size = r.decimal();
  return finish(msg::tick_size, r, std::move(t), body, 2);
}

Incoming decode_tick_string(std::string_view body) {
  FieldReader r(body);
  r.skip(2);
  TickString t;
  t.req_id = r.i32();
  t.tick_type = r.i32();
  t.value = r.owned_str();
  return finish(msg::tick_string, r, std::move(t), body, 2);
}

// Keeps only the message id and the request id; whatever follows is not read. Callers pass 2 when
// a version field precedes the id and 1 when it does not.
Incoming decode_tick_other(std::string_view body, int message_id, int req_id_index) {
  FieldReader r(body);
  r.skip(req_id_index);
  TickOther t;
  t.message_id = message_id;
  t.req_id = r.i32();
  return finish(message_id, r, std::move(t), body, req_id_index);
}

Incoming decode_contract_data(int sv, std::string_view body) {
  FieldReader r(body);
  r.skip();
  ContractData m;
  m.req_id = r.i32();
  ContractDetails& d = m.details;
  d.symbol = r.owned_str();
  d.sec_type = r.owned_str();
  r.skip();                          // lastTradeDateOrContractMonth
  // Every skip here must match the layout exactly, since a miscount shifts all the fields read
  // after it into the wrong members.
  if (sv >= last_trade_date) r.skip();  // lastTradeDate
  r.dbl();                           // strike
  r.skip();                          // right
  d.exchange = r.owned_str();
  d.currency = r.owned_str();
  r.skip(3);  // localSymbol, marketName, tradingClass
  d.con_id = r.i32();
  d.min_tick = r.dbl();
  r.skip(3);  // multiplier, orderTypes, validExchanges
  r.i32();    // priceMagnifier
  r.i32();    // underConId
  d.long_name = unescape_unicode(r.str());
  d.primary_exchange = r.owned_str();
  r.skip();  // contractMonth
  d.industry = r.owned_str();
  d.category = r.owned_str();
  d.subcategory = r.owned_str();
  // The rest of the entry (hours, rules, size increments, ...) is not used.
  return finish(msg::contract_data, r, std::move(m), body, 1);
}

Incoming decode_next_valid_id(std::string_view body) {
  FieldReader r(body);
  r.skip(2);
  NextValidId m;
  m.order_id = r.i32();
  // -1: this message has no request id, so a decode failure has no stream to go to.
  return finish(msg::next_valid_id, r, std::move(m), body, -1);
}

Incoming decode_managed_accounts(std::string_view body) {
  FieldReader r(body);
  r.skip(2);
  ManagedAccounts m;
  std::string_view list = r.str();
  // Splits on commas and drops empty pieces, so "A,,B," yields A and B, and an empty list yields
  // no accounts.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty()) m.accounts.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return finish(msg::managed_accts, r, std::move(m), body, -1);
}

}  // namespace

// Defaults for a US stock routed by the gateway; every other Contract field keeps its default.
Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

Outgoing encode_start_api(std::int32_t client_id) {
  FieldWriter w;
  // The trailing empty field leaves the optional capabilities unset.
  w.i32(start_api_version).i32(client_id).empty();  // optional capabilities
  return {msg::start_api, w.take()};
}

Outgoing encode_req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth) {
  FieldWriter w;
  w.i32(req_mkt_depth_version).i32(req_id);
  put_contract(w, c);
  // The same smart-depth flag is also part of the cancellation, so a cancel must be encoded with
  // the value used here.
  w.i32(rows).boolean(smart_depth).empty();  // depth options
  return {msg::req_mkt_depth, w.take()};
}

Outgoing encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
  FieldWriter w;
  w.i32(cancel_mkt_depth_version).i32(req_id).boolean(smart_depth);
  return {msg::cancel_mkt_depth, w.take()};
}

Outgoing encode_req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                                 std::int32_t number_of_ticks, bool ignore_size) {
  FieldWriter w;
  // Unlike the versioned requests, tick-by-tick requests begin with the request id.
  w.i32(req_id);
  put_contract(w, c);
  w.str(tick_type).i32(number_of_ticks).boolean(ignore_size);
  return {msg::req_tick_by_tick, w.take()};
}

Outgoing encode_cancel_tick_by_tick(std::int32_t req_id) {
  FieldWriter w;
  w.i32(req_id);
  return {msg::cancel_tick_by_tick, w.take()};
}

Outgoing encode_req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks, bool snapshot,
                             bool regulatory_snapshot) {
  FieldWriter w;
  w.i32(req_mkt_data_version).i32(req_id);
  put_contract(w, c);
  // False means no delta-neutral contract fields follow, so the generic ticks come next.
  w.boolean(false);  // no delta-neutral contract
  w.str(generic_ticks).boolean(snapshot).boolean(regulatory_snapshot).empty();  // market data options
  return {msg::req_mkt_data, w.take()};
}

Outgoing encode_cancel_mkt_data(std::int32_t req_id) {
  FieldWriter w;
  w.i32(cancel_mkt_data_version).i32(req_id);
  return {msg::cancel_mkt_data, w.take()};
}

Outgoing encode_req_contract_data(int server_version, std::int32_t req_id, const Contract& c) {
  FieldWriter w;
  w.i32(req_contract_data_version).i32(req_id);
  put_contract(w, c);
  w.boolean(false)  // include expired
      .empty()      // secIdType
      .empty();     // secId
  // The issuerId field is written only for servers from this version on, whose layout includes it.
  if (server_version >= bond_issuer_id) w.empty();  // issuerId
  return {msg::req_contract_data, w.take()};
}

// The reply must hold exactly two fields, the version and the connection time; anything extra,
// missing or out of range yields nullopt.
std::optional<HandshakeReply> decode_handshake_reply(std::string_view body) {
  FieldReader r(body);
  HandshakeReply h;
  auto version = r.str();
  h.connection_time = r.owned_str();
  if (!r.ok() || !r.at_end()) return std::nullopt;
  auto v = parse_i64(version);
  if (!v || *v < 0 || *v > 100000) return std::nullopt;
  h.server_version = static_cast<int>(*v);
  return h;
}

Incoming decode_incoming(int sv, std::string_view body) {
  FieldReader head(body);
  const auto id_text = head.str();
  // Message id 0 marks an error whose message id could not be read.
  if (!head.ok()) return DecodeError{0, std::nullopt, "Truncated message from the gateway (no message id)"};
  auto id = parse_i64(id_text);
  if (!id || *id < 0 || *id > 100000)
    return DecodeError{0, std::nullopt, "Malformed message from the gateway (unreadable message id)"};
  const int message_id = static_cast<int>(*id);
  switch (message_id) {
    case msg::err_msg: return decode_error_message(sv, body);
    case msg::next_valid_id: return decode_next_valid_id(body);
    case msg::managed_accts: return decode_managed_accounts(body);
    case msg::market_depth: return decode_market_depth(body, false);
    case msg::market_depth_l2: return decode_market_depth(body, true);
    case msg::tick_by_tick: return decode_tick_by_tick(body);
    case msg::tick_price: return decode_tick_price(body);
    case msg::tick_size: return decode_tick_size(body);
    case msg::tick_string: return decode_tick_string(body);
    case msg::tick_generic:
    case msg::tick_snapshot_end:
    // These three carry a version field before the request id, hence index 2; tick_req_params has
    // none, hence index 1.
    case msg::market_data_type: return decode_tick_other(body, message_id, 2);
    case msg::tick_req_params: return decode_tick_other(body, message_id, 1);
    case msg::contract_data: return decode_contract_data(sv, body);
    case msg::contract_data_end: {
      FieldReader r(body);
      r.skip(2);
      ContractDataEnd m;
      m.req_id = r.i32();
      return finish(msg::contract_data_end, r, std::move(m), body, 2);
    }
    // Ids with no decoder here are passed on as UnknownMessage without reading their fields.
    default: return UnknownMessage{message_id};
  }
}

}  // namespace ladderline::tws
