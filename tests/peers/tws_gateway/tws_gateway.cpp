/*
 * Plays the gateway end of the socket protocol for tests. It is a loopback server that answers the
 * "API\0" handshake with a negotiated server version, then reads length-prefixed, NUL-separated
 * requests, checks each against a per-version field layout and answers with frames the test
 * configured. Each request is recorded under the mutex before it is checked, and a request that
 * breaks its layout is logged and ends its session. All socket work runs on one io thread:
 * accept_loop spawns serve per connection, serve runs session and then closes, and one write_loop
 * per connection drains its outbox and makes trade floods in batches. Test-thread methods read the
 * recorded state under the mutex, wait on the condition variable that each change notifies, or
 * post work to the io thread.
 */
#include "tws_gateway.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace ladderline::peers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Server versions at which the layouts sent here change.
constexpr int kAdvancedOrderReject = 166;
constexpr int kErrorTime = 194;
constexpr int kLastTradeDate = 182;
constexpr int kIneligibilityReasons = 186;
constexpr int kSmartDepth = 146;

// Writes v as four bytes, most significant first, the length prefix of every frame: 300 gives 00
// 00 01 2C.
std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((v >> 24) & 0xFF);
  out[1] = static_cast<char>((v >> 16) & 0xFF);
  out[2] = static_cast<char>((v >> 8) & 0xFF);
  out[3] = static_cast<char>(v & 0xFF);
  return out;
}

// Inverse of be32; p must point at four readable bytes.
std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The body's size goes in front as a 4-byte big-endian prefix, so a 5-byte body becomes 9 bytes on
// the wire.
std::string framed(const std::string& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }

// Cuts at each NUL, so "a\0b\0" gives {"a","b"} and "a\0\0" gives {"a",""}: the terminator of the
// last field adds no empty field, while a body with no final NUL still keeps its last piece. An
// empty body gives an empty vector.
std::vector<std::string> split_fields(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto nul = body.find('\0', start);
    if (nul == std::string::npos) {
      out.push_back(body.substr(start));
      break;
    }
    out.push_back(body.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// Takes the whole string or nothing: "12" gives 12, while "12x", "", " 12" or a value outside
// int32 give the fallback.
std::int32_t to_int(const std::string& s, std::int32_t fallback = -1) {
  std::int32_t v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  return v;
}

// A number field of a request: a gateway reads an empty one as 0.
std::int32_t field_int(const std::string& s) { return s.empty() ? 0 : to_int(s); }

// From server version 153 the gateway writes every non-ASCII character as \uXXXX.
std::string escape_non_ascii(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
    // A sequence cut short by the end of the text uses only the bytes present; i still advances by
    // len, which ends the outer loop.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  }
  return out;
}

// Builds an error message body whose fields follow the server version: a version field "2" only
// below kErrorTime, an empty advanced-reject field from kAdvancedOrderReject on, and a fixed error
// time from kErrorTime on. So at 176 the body has six fields and at 194 it has six as well, with
// the version field traded for the time.
std::string error_body(int sv, std::int32_t id, std::int32_t code, const std::string& message) {
  std::vector<std::string> f{"4"};
  if (sv < kErrorTime) f.push_back("2");
  f.push_back(std::to_string(id));
  f.push_back(std::to_string(code));
  f.push_back(escape_non_ascii(message));
  if (sv >= kAdvancedOrderReject) f.push_back("");
  if (sv >= kErrorTime) f.push_back("1786802400123");
  return reply::fields(f);
}

// ---- request layouts by server version ----

enum class Kind {
  Literal,     // exactly `literal`
  Int,         // a decimal integer; empty reads as 0, as a gateway reads it
  IntOrEmpty,  // a decimal integer or the empty "unset" field
  Number,      // a decimal number or the empty "unset" field
  Bool,        // "0" or "1"; empty reads as false
  Text,        // anything printable
  TickType,    // Last, AllLast, BidAsk or MidPoint
  CancelMktDataVersion,  // "1" or "2": both are in live use
};

// One expected field of a request; literal is read only for Kind::Literal, and gate 0 means the
// field is present at every server version.
struct FieldSpec {
  const char* name;
  Kind kind;
  int gate = 0;  // present from this server version on
  const char* literal = nullptr;
};

// Per-request server versions at which the gated contract fields appear, in the brace order used
// by layout_of; a zero leaves that field present always.
struct ContractGates {
  int con_id = 0, multiplier = 0, primary_exchange = 0, local_symbol = 0, trading_class = 0;
};

// Appends the contract's twelve fields in wire order; only the five fields named in ContractGates
// can be absent, the rest carry gate 0.
void add_contract(std::vector<FieldSpec>& f, ContractGates g) {
  f.push_back({"conId", Kind::IntOrEmpty, g.con_id});
  f.push_back({"symbol", Kind::Text});
  f.push_back({"secType", Kind::Text});
  f.push_back({"lastTradeDateOrContractMonth", Kind::Text});
  f.push_back({"strike", Kind::Number});
  f.push_back({"right", Kind::Text});
  f.push_back({"multiplier", Kind::Text, g.multiplier});
  f.push_back({"exchange", Kind::Text});
  f.push_back({"primaryExchange", Kind::Text, g.primary_exchange});
  f.push_back({"currency", Kind::Text});
  f.push_back({"localSymbol", Kind::Text, g.local_symbol});
  f.push_back({"tradingClass", Kind::Text, g.trading_class});
}

// A request's name, the version that introduced it and its fields after the message id, each with
// its own gate.
struct RequestLayout {
  const char* name;
  int gate = 0;  // the request exists from this server version on
  std::vector<FieldSpec> fields;  // after the message id
};

// Returns nullopt for any message id without a table here, which layout_error reports as an
// unknown request.
std::optional<RequestLayout> layout_of(int message_id) {
  switch (message_id) {
    case request::kStartApi:
      return RequestLayout{
          "START_API", 0, {{"version", Kind::Literal, 0, "2"}, {"clientId", Kind::Int}, {"optionalCapabilities", Kind::Text, 72}}};
    case request::kReqMktDepth: {
      RequestLayout l{"REQ_MKT_DEPTH", 0, {{"version", Kind::Literal, 0, "5"}, {"reqId", Kind::Int}}};
      // At server version 140 this layout expects 15 fields after the id: primaryExchange (149)
      // and isSmartDepth (146) are still absent; from 149 on it expects 17.
      add_contract(l.fields, {68, 15, 149, 0, 68});
      l.fields.push_back({"numRows", Kind::Int, 19});
      l.fields.push_back({"isSmartDepth", Kind::Bool, 146});
      l.fields.push_back({"mktDepthOptions", Kind::Text, 70});
      return l;
    }
    case request::kCancelMktDepth:
      return RequestLayout{
          "CANCEL_MKT_DEPTH", 0, {{"version", Kind::Literal, 0, "1"}, {"reqId", Kind::Int}, {"isSmartDepth", Kind::Bool, 146}}};
    case request::kReqTickByTick: {
      RequestLayout l{"REQ_TICK_BY_TICK_DATA", 137, {{"reqId", Kind::Int}}};
      add_contract(l.fields, {});
      l.fields.push_back({"tickType", Kind::TickType});
      l.fields.push_back({"numberOfTicks", Kind::Int, 140});
      l.fields.push_back({"ignoreSize", Kind::Bool, 140});
      return l;
    }
    case request::kCancelTickByTick:
      return RequestLayout{"CANCEL_TICK_BY_TICK_DATA", 137, {{"reqId", Kind::Int}}};
    case request::kReqMktData: {
      RequestLayout l{"REQ_MKT_DATA", 0, {{"version", Kind::Literal, 0, "11"}, {"reqId", Kind::Int}}};
      add_contract(l.fields, {47, 15, 14, 2, 68});
      l.fields.push_back({"deltaNeutralContract", Kind::Literal, 40, "0"});  // a stock has none
      l.fields.push_back({"genericTickList", Kind::Text, 31});
      l.fields.push_back({"snapshot", Kind::Bool, 35});
      l.fields.push_back({"regulatorySnapshot", Kind::Bool, 114});
      l.fields.push_back({"mktDataOptions", Kind::Text, 70});
      return l;
    }
    case request::kCancelMktData:
      // The version field is matched by its own kind because both "1" and "2" are accepted here,
      // unlike the single literal of the other requests.
      return RequestLayout{"CANCEL_MKT_DATA", 0, {{"version", Kind::CancelMktDataVersion}, {"reqId", Kind::Int}}};
    case request::kReqContractData: {
      // Below server version 40 the request carries no reqId field, so the contract follows the
      // version directly.
      RequestLayout l{"REQ_CONTRACT_DATA", 0, {{"version", Kind::Literal, 0, "8"}, {"reqId", Kind::Int, 40}}};
      add_contract(l.fields, {37, 15, 75, 0, 68});
      l.fields.push_back({"includeExpired", Kind::Bool, 31});
      l.fields.push_back({"secIdType", Kind::Text, 45});
      l.fields.push_back({"secId", Kind::Text, 45});
      l.fields.push_back({"issuerId", Kind::Text, 176});
      return l;
    }
    default: return std::nullopt;
  }
}

// Parses as int64 only to test the form, so an integer beyond int32 still passes here even though
// to_int would give -1 for it; a leading '+' or blank fails.
bool is_integer(const std::string& s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Same whole-string rule for decimal numbers: "100.5" and "1e3" pass, "100.5x" does not.
bool is_number(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Only bytes 0x20 to 0x7E pass, so a tab, a NUL or any UTF-8 byte makes a Text field fail; the
// empty string passes.
bool printable(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// Int and IntOrEmpty take the same check; only their documented meaning differs.
bool field_matches(const FieldSpec& spec, const std::string& v) {
  switch (spec.kind) {
    case Kind::Literal: return v == spec.literal;
    case Kind::Int: return v.empty() || is_integer(v);
    case Kind::IntOrEmpty: return v.empty() || is_integer(v);
    case Kind::Number: return v.empty() || is_number(v);
    case Kind::Bool: return v.empty() || v == "0" || v == "1";
    case Kind::Text: return printable(v);
    case Kind::TickType: return v == "Last" || v == "AllLast" || v == "BidAsk" || v == "MidPoint";
    case Kind::CancelMktDataVersion: return v == "1" || v == "2";
  }
  // Reached only for a Kind value outside the enumerators.
  return false;
}

// What is wrong with a request (the fields after its message id) at this server version, if
// anything.
std::optional<std::string> layout_error(int message_id, const std::vector<std::string>& fields, int sv) {
  // Checks in a fixed order and reports the first problem only: unknown id, request newer than the
  // version, wrong field count, then the first field of the wrong form.
  auto layout = layout_of(message_id);
  if (!layout) return fmt::format("unknown request {} at server version {}", message_id, sv);
  if (sv < layout->gate)
    return fmt::format("{} at server version {}: the request needs server version {}", layout->name, sv,
                       layout->gate);
  // Keeps the fields whose gate this version has reached, in layout order, so fields[i] is
  // compared with the i-th present field.
  std::vector<const FieldSpec*> expected;
  for (const auto& spec : layout->fields)
    if (sv >= spec.gate) expected.push_back(&spec);
  // Counted with the message id, as the field tables count them.
  if (fields.size() != expected.size())
    return fmt::format("{} at server version {}: {} fields, expected {}", layout->name, sv, fields.size() + 1,
                       expected.size() + 1);
  // The reported field number is i + 1 to count the message id, matching the count message above.
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!field_matches(*expected[i], fields[i]))
      return fmt::format("{} at server version {}: field {} ({}) is '{}'", layout->name, sv, i + 1, expected[i]->name,
                         fields[i]);
  return std::nullopt;
}

// The range of server versions a client offers in its hello.
struct ClientVersions {
  int min = 0;
  int max = 0;
};

// "v<min>..<max>" or "v<n>", optionally followed by a blank and connect options.
std::optional<ClientVersions> parse_hello(const std::string& text) {
  // Versions end at the first blank: "v100..187 +X" keeps "100..187", giving min 100 and max 187;
  // "v150" gives 150..150.
  if (text.size() < 2 || text[0] != 'v') return std::nullopt;
  const std::string versions = text.substr(1, text.find(' ') == std::string::npos ? std::string::npos
                                                                                    : text.find(' ') - 1);
  const auto dots = versions.find("..");
  ClientVersions v;
  v.min = to_int(versions.substr(0, dots));
  v.max = dots == std::string::npos ? v.min : to_int(versions.substr(dots + 2));
  // to_int yields -1 for a non-number, so "vabc" or "v100..x" fail here, as does a reversed range
  // such as "v187..100".
  if (v.min < 0 || v.max < v.min) return std::nullopt;
  return v;
}

// Position of the request id among the fields after the message id, per request kind.
int req_id_index(int message_id) {
  // Used to fill RecordedRequest::req_id; -1 marks requests such as START_API that carry no
  // request id.
  switch (message_id) {
    case request::kReqMktData:
    case request::kCancelMktData:
    case request::kReqContractData:
    case request::kReqMktDepth:
    case request::kCancelMktDepth: return 1;  // after the version field
    case request::kReqTickByTick:
    case request::kCancelTickByTick: return 0;
    default: return -1;
  }
}

}  // namespace

namespace reply {

// Ends every value, the last included, with a NUL, the same form split_fields reads back.
std::string fields(const std::vector<std::string>& values) {
  std::string body;
  for (const auto& v : values) {
    body += v;
    body.push_back('\0');
  }
  return body;
}

// Each reply builder returns a function that is called once per send with the request id it
// answers and the connection's server version; everything else is captured by value when the frame
// is made.
GatewayFrame depth_row(std::int32_t position, std::int32_t operation, std::int32_t side, std::string price,
                       std::string size) {
  return [=](std::int32_t req, int) {
    return fields({"12", "1", std::to_string(req), std::to_string(position), std::to_string(operation),
                   std::to_string(side), price, size});
  };
}

// The smart-depth flag is appended only from kSmartDepth on, so a frame built once fits
// connections of any version.
GatewayFrame depth_l2_row(std::int32_t position, std::string market_maker, std::int32_t operation, std::int32_t side,
                          std::string price, std::string size, bool smart_depth) {
  return [=](std::int32_t req, int sv) {
    std::vector<std::string> f{"13",        "1",  std::to_string(req),  std::to_string(position), market_maker,
                               std::to_string(operation), std::to_string(side), price, size};
    // Older servers send one field fewer here.
    if (sv >= kSmartDepth) f.push_back(smart_depth ? "1" : "0");
    return fields(f);
  };
}

// A connection-level error carries id -1 instead of the request id it is sent for.
GatewayFrame error(std::int32_t code, std::string message, bool for_connection) {
  return [=](std::int32_t req, int sv) { return error_body(sv, for_connection ? -1 : req, code, message); };
}

// Builds one tick-by-tick trade; this body ignores the server version and has the same form as
// each frame of a flood.
GatewayFrame trade(std::int64_t unix_seconds, std::string price, std::string size, std::string exchange) {
  return [=](std::int32_t req, int) {
    return fields({"99", std::to_string(req), "2", std::to_string(unix_seconds), price, size, "0", exchange, ""});
  };
}

// Like the other tick replies below, the fields are fixed and the server version is ignored.
GatewayFrame tick_price(std::int32_t tick_type, std::string price, std::string size) {
  return [=](std::int32_t req, int) {
    return fields({"1", "6", std::to_string(req), std::to_string(tick_type), price, size, "0"});
  };
}

GatewayFrame tick_size(std::int32_t tick_type, std::string size) {
  return [=](std::int32_t req, int) { return fields({"2", "6", std::to_string(req), std::to_string(tick_type), size}); };
}

GatewayFrame tick_string(std::int32_t tick_type, std::string value) {
  return [=](std::int32_t req, int) {
    return fields({"46", "6", std::to_string(req), std::to_string(tick_type), value});
  };
}

GatewayFrame tick_generic(std::int32_t tick_type, std::string value) {
  return [=](std::int32_t req, int) {
    return fields({"45", "6", std::to_string(req), std::to_string(tick_type), value});
  };
}

// Same values for every request; only the request id changes.
GatewayFrame tick_req_params() {
  return [](std::int32_t req, int) { return fields({"81", std::to_string(req), "0.01", "9c0001", "3"}); };
}

GatewayFrame market_data_type(std::int32_t type) {
  return [=](std::int32_t req, int) { return fields({"58", "1", std::to_string(req), std::to_string(type)}); };
}

// Builds one contract-details message for a stock, with fixed exchanges, order types and trading
// hours around the entry's symbol, names and contract id.
GatewayFrame contract_data(ContractEntry e) {
  return [=](std::int32_t req, int sv) {
    std::vector<std::string> f{"10", std::to_string(req), e.symbol, "STK", ""};
    // An extra empty field follows the contract month from kLastTradeDate on.
    if (sv >= kLastTradeDate) f.push_back("");
    std::vector<std::string> rest{"0",  // strike
                                  "",   // right
                                  "SMART", "USD", e.symbol, "NMS", "NMS", std::to_string(e.con_id), "0.01",
                                  "",  // multiplier
                                  "ACTIVETIM,AD,ADJUST,LMT,MKT", "SMART,AMEX,NYSE,ARCA,ISLAND", "1", "0",
                                  escape_non_ascii(e.long_name), e.primary_exchange,
                                  "",  // contract month
                                  e.industry, e.category, e.subcategory, "US/Eastern",
                                  "20260302:0400-20260302:2000;20260303:0400-20260303:2000",
                                  "20260302:0930-20260302:1600;20260303:0930-20260303:1600",
                                  "", "",  // ev rule, ev multiplier
                                  "1", "ISIN", "US0000000000",
                                  "1",     // agg group
                                  "", "",  // under symbol, under sec type
                                  "26,26", "", "COMMON", "0.0001", "0.0001", "100"};
    f.insert(f.end(), rest.begin(), rest.end());
    // The ineligibility-reasons count, present from kIneligibilityReasons on.
    if (sv >= kIneligibilityReasons) f.push_back("0");
    return fields(f);
  };
}

// Closes a run of contract_data replies for the same request id.
GatewayFrame contract_data_end() {
  return [](std::int32_t req, int) { return fields({"52", "1", std::to_string(req)}); };
}

// Returns the body unchanged for any request and version; send_frame still adds the length prefix,
// unlike send_bytes.
GatewayFrame raw(std::string body) {
  return [body = std::move(body)](std::int32_t, int) { return body; };
}

}  // namespace reply

// Shared by the TwsGateway and every coroutine through shared_from_this, so it outlives the object
// while the io thread still runs. The mutex guards only the test-visible records; conns, each Conn
// and its flood are touched on the io thread alone.
struct TwsGateway::Impl : std::enable_shared_from_this<Impl> {
  // One accepted socket and its write state; owned by shared_ptr held by conns, serve, session and
  // write_loop, so it lives until the last of them ends.
  struct Conn {
    // Assigned from accepted, starting at 1; the key of conns and the connection field of every
    // recorded request.
    int number = 0;
    tcp::socket socket;
    // -1 until a START_API request sets it.
    std::int32_t client_id = -1;
    std::deque<std::string> outbox;
    // True while a write_loop coroutine runs for this connection, so at most one writer drains the
    // outbox and frames keep their order.
    bool writing = false;
    bool open = true;
    // Set when the session ends during a write, so write_loop closes the socket once the queue is
    // out.
    bool close_after_write = false;
    int server_version = 0;  // as answered in the handshake
    // A stream of generated trades for one tick-by-tick request: next is the next sequence number,
    // last the final one or 0, rate the frames per second or 0 for no pacing.
    struct Flood {
      std::int32_t req_id = 0;
      std::uint64_t next = 1;
      std::uint64_t last = 0;  // 0: endless
      std::uint64_t rate = 0;
      std::chrono::steady_clock::time_point start;
    };
    std::optional<Flood> flood;
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  };

  TwsGatewayOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards every field from recorded to closed_numbers; each change under it is followed by
  // changed.notify_all() for the wait_for methods.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> hello_texts;
  std::vector<int> answered;
  std::vector<std::string> layout_problems;
  // Client ids that make START_API fail with error 326; seeded from the options and changed by
  // take/release_client_id.
  std::set<std::int32_t> taken;
  int accepted = 0;
  int closed = 0;
  std::uint64_t flooded = 0;
  // Numbers of connections whose session has ended, used by active_subscriptions to drop their
  // requests.
  std::set<int> closed_numbers;
  std::map<int, std::shared_ptr<Conn>> conns;  // io thread only

  // ---- io thread ----
  void queue(const std::shared_ptr<Conn>& c, std::string bytes) {
    // Bytes for a closed connection are dropped silently.
    if (!c->open) return;
    c->outbox.push_back(std::move(bytes));
    kick(c);
  }

  // Starts a writer only if none runs; a running writer picks up the new bytes on its next turn.
  void kick(const std::shared_ptr<Conn>& c) {
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io, write_loop(shared_from_this(), c), asio::detached);
    }
  }

  // The next frames of the connection's flood, made only when the socket has taken the last
  // ones, so a flood holds no more than one batch in memory; empty while the pace says wait.
  std::string flood_batch(Conn& c) {
    // Starts from at most 256 frames per batch, limited by what remains and by the pace.
    auto& f = *c.flood;
    std::uint64_t n = 256;
    // With last 10 and next 8, three frames remain.
    if (f.last != 0) n = std::min(n, f.last - f.next + 1);
    // Frames due by now are elapsed × rate; next - 1 have gone out. At rate 1000, 0.5 s in with
    // next 301, 500 are due and 300 sent, so 200 go; if ahead of the pace, none.
    if (f.rate != 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - f.start).count();
      const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(f.rate));
      n = std::min(n, due >= f.next - 1 ? due - (f.next - 1) : 0);
    }
    // Every frame in one batch gets the same wall-clock second.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string bytes;
    for (std::uint64_t i = 0; i < n; ++i, ++f.next) {
      const std::uint64_t seq = f.next;
      // The price cycles through 100.00 to 106.99 from the sequence number (seq 123 gives 104.23)
      // and the size is the sequence number itself, so a reader can check order and gaps.
      bytes += framed(reply::fields({"99", std::to_string(f.req_id), "2", std::to_string(now),
                                     fmt::format("{}.{:02}", 100 + seq % 7, seq % 100), std::to_string(seq), "0",
                                     "FLOOD", ""}));
    }
    // Counted when made, not when written to the socket.
    if (n > 0) {
      {
        std::lock_guard lock(mutex);
        flooded += n;
      }
      changed.notify_all();
    }
    // A finite flood ends after its last frame; an endless one only ends by cancel or close.
    if (f.last != 0 && f.next > f.last) c.flood.reset();
    return bytes;
  }

  // Sends queued frames first and asks for flood frames only when the outbox is empty, so replies
  // are never held behind a flood. Exits on a write error, on close, or when there is nothing
  // queued and no flood.
  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    asio::steady_timer pace(self->io);
    while (c->open) {
      if (c->outbox.empty()) {
        if (!c->flood) break;
        std::string batch = self->flood_batch(*c);
        // Ahead of the pace: wait 1 ms and look again rather than ending the writer.
        if (batch.empty()) {
          pace.expires_after(std::chrono::milliseconds(1));
          error_code ignored;
          co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          continue;
        }
        c->outbox.push_back(std::move(batch));
      }
      std::string bytes = std::move(c->outbox.front());
      c->outbox.pop_front();
      error_code ec;
      co_await asio::async_write(c->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Cleared before the deferred close so a later queue on this connection sees no writer.
    c->writing = false;
    if (c->close_after_write) self->close_conn(c);
  }

  // Idempotent; closing fails the session's pending read, which is how both drop_connection and
  // the destructor end a session.
  void close_conn(const std::shared_ptr<Conn>& c) {
    if (!c->open) return;
    c->open = false;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  }

  // Frames a reply body and queues it; order of calls is order on the wire.
  void send_frame(const std::shared_ptr<Conn>& c, const std::string& body) { queue(c, framed(body)); }

  // Appends under the mutex and wakes every waiter, who re-check their own predicate.
  void record(RecordedRequest r) {
    {
      std::lock_guard lock(mutex);
      recorded.push_back(std::move(r));
    }
    changed.notify_all();
  }

  // True only when all n bytes arrived; an end of stream or any socket error gives false.
  static asio::awaitable<bool> read_exact(tcp::socket& s, void* data, std::size_t n) {
    error_code ec;
    co_await asio::async_read(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Reads one length-prefixed body; nullopt on a short read or a length above 0xFFFFFF, and the
  // callers end the session on nullopt.
  static asio::awaitable<std::optional<std::string>> read_frame(tcp::socket& s) {
    unsigned char head[4];
    // Never a co_await in a condition (runtime.hpp, rule 2).
    const bool have_head = co_await read_exact(s, head, 4);
    if (!have_head) co_return std::nullopt;
    std::uint32_t len = read_be32(head);
    if (len > 0xFFFFFF) co_return std::nullopt;
    std::string body(len, '\0');
    if (len > 0) {
      const bool have_body = co_await read_exact(s, body.data(), len);
      if (!have_body) co_return std::nullopt;
    }
    co_return body;
  }

  // Runs one session to its end, then closes the socket and marks the connection closed for the
  // test thread.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    auto session = self->session(c);
    co_await std::move(session);
    // What the session queued last (an error 326) still goes out before the close.
    if (c->writing) c->close_after_write = true;
    else self->close_conn(c);
    // Once erased, send, send_bytes and drop_connection find nothing for this number.
    self->conns.erase(c->number);
    {
      std::lock_guard lock(self->mutex);
      ++self->closed;
      self->closed_numbers.insert(c->number);
    }
    self->changed.notify_all();
  }

  // The handshake must come in order: the 4 bytes "API\0", then one frame holding the hello text;
  // anything else ends the session without a reply.
  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    char api[4];
    const bool have_api = co_await read_exact(c->socket, api, 4);
    if (!have_api || std::string_view(api, 4) != std::string_view("API\0", 4)) co_return;
    auto hello = co_await read_frame(c->socket);
    if (!hello) co_return;
    {
      std::lock_guard lock(mutex);
      hello_texts.push_back(*hello);
    }
    changed.notify_all();
    // The hello is already recorded, so a test can inspect it even though the client gets no
    // answer.
    if (options.close_after_hello) co_return;
    if (options.silent) {
      // Holds the connection open without a word until the client gives up.
      std::array<char, 256> sink;
      error_code ec;
      for (;;) {
        co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    // A forced version is answered as is, without parsing the hello or checking the client's
    // range.
    int sv = options.forced_server_version.value_or(0);
    if (!options.forced_server_version) {
      auto client = parse_hello(*hello);
      if (!client) co_return;
      // The answer is the lower of the two highest versions: a client offering 100..187 to a
      // server at 176 gets 176, one offering 180..190 gets none.
      sv = std::min(options.server_version, client->max);
      // Nothing both sides speak: refused without an answer.
      if (sv < client->min) co_return;
    }
    // Kept so frames sent later through send use this connection's layouts.
    c->server_version = sv;
    {
      std::lock_guard lock(mutex);
      answered.push_back(sv);
    }
    // The handshake answer: the chosen version followed by a fixed connection time.
    send_frame(c, reply::fields({std::to_string(sv), "20260302 09:30:00 US/Eastern"}));

    // One request per frame until the client closes or a read fails.
    for (;;) {
      auto body = co_await read_frame(c->socket);
      if (!body) co_return;
      auto f = split_fields(*body);
      // Only an empty body splits into nothing; it is skipped unrecorded.
      if (f.empty()) continue;
      RecordedRequest r;
      r.connection = c->number;
      r.client_id = c->client_id;
      // A non-numeric message id becomes -1, is recorded and then fails layout_error as unknown.
      r.message_id = to_int(f[0]);
      r.fields.assign(f.begin() + 1, f.end());
      // A request too short to reach its id field keeps the default req_id; an empty id field
      // reads as 0.
      if (int idx = req_id_index(r.message_id); idx >= 0 && idx < static_cast<int>(r.fields.size()))
        r.req_id = field_int(r.fields[idx]);
      // clientId is the second field after the message id, after the version.
      if (r.message_id == request::kStartApi) {
        c->client_id = r.fields.size() > 1 ? field_int(r.fields[1]) : -1;
        r.client_id = c->client_id;
      }
      // Recording comes before the layout check, so even a request that ends the session shows up
      // in requests().
      record(r);
      // A connection dropped while this frame was in flight stops here, recorded but unanswered.
      if (!c->open) co_return;
      // A layout problem ends the session, so one malformed request closes the connection.
      if (auto problem = layout_error(r.message_id, r.fields, sv)) {
        {
          std::lock_guard lock(mutex);
          layout_problems.push_back(std::move(*problem));
        }
        changed.notify_all();
        co_return;
      }

      // Built-in replies come first; on_request replies follow them for every request.
      switch (r.message_id) {
        case request::kStartApi: {
          bool in_use;
          {
            std::lock_guard lock(mutex);
            in_use = taken.count(c->client_id) > 0;
          }
          // refuse_with wins over the client-id check; either way the error frame is queued and
          // serve defers the close until it is written.
          if (options.refuse_with) {
            send_frame(c, error_body(sv, -1, options.refuse_with->first, options.refuse_with->second));
            co_return;
          }
          if (in_use) {
            send_frame(c, error_body(sv, -1, 326,
                                     "Unable to connect as the client id is already in use. Retry with a unique "
                                     "client id."));
            co_return;
          }
          // The accounts message goes before or after the next valid id, as the option asks, so
          // both orders can be tested.
          if (!options.accounts_after_ready) send_frame(c, reply::fields({"15", "1", options.accounts}));
          send_frame(c, reply::fields({"9", "1", std::to_string(options.next_valid_id)}));
          if (options.accounts_after_ready) send_frame(c, reply::fields({"15", "1", options.accounts}));
          if (options.farm_notices) {
            send_frame(c, error_body(sv, -1, 2104, "Market data farm connection is OK:usfarm"));
            send_frame(c, error_body(sv, -1, 2106, "HMDS data farm connection is OK:ushmds"));
            send_frame(c, error_body(sv, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
          }
          break;
        }
        case request::kReqMktDepth:
          // Each configured frame is built for this request's id and the session's version.
          for (auto& frame : options.on_market_depth) send_frame(c, frame(r.req_id, sv));
          break;
        case request::kReqTickByTick:
          for (auto& frame : options.on_tick_by_tick) send_frame(c, frame(r.req_id, sv));
          if (options.flood_trades) {
            // Replaces any running flood, starting again at sequence 1 with the pace measured from
            // now; kick starts a writer if none runs.
            c->flood = Conn::Flood{r.req_id, 1, *options.flood_trades, options.flood_rate,
                                   std::chrono::steady_clock::now()};
            kick(c);
          }
          break;
        case request::kCancelTickByTick:
          // Only a cancel with the flood's request id stops it.
          if (c->flood && c->flood->req_id == r.req_id) c->flood.reset();
          break;
        case request::kReqMktData:
          for (auto& frame : options.on_market_data) send_frame(c, frame(r.req_id, sv));
          break;
        case request::kReqContractData:
          for (auto& frame : options.on_contract_details) send_frame(c, frame(r.req_id, sv));
          break;
        default: break;
      }
      // The hook sees every request that passed the layout check, START_API included.
      if (options.on_request)
        for (auto& frame : options.on_request(r)) send_frame(c, frame(r.req_id, sv));
    }
  }

  // Accepts until the acceptor is closed; each connection gets its number under the mutex and its
  // own serve coroutine.
  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<Conn>(std::move(s));
      {
        std::lock_guard lock(mutex);
        c->number = ++accepted;
      }
      changed.notify_all();
      // Registered before serve starts, so a send posted after the count is visible finds it.
      conns[c->number] = c;
      asio::co_spawn(io, serve(self, c), asio::detached);
    }
  }

  // Runs f on the io thread, the only thread that may touch conns and each Conn.
  template <class F>
  void on_io(F f) {
    asio::post(io, std::move(f));
  }
};

TwsGateway::TwsGateway(TwsGatewayOptions options, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->taken = impl_->options.taken_client_ids;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// Shutdown is posted because the acceptor and connections belong to the io thread; closing the
// acceptor ends accept_loop and closing each socket fails its session's read, after which serve
// and the writers finish.
TwsGateway::~TwsGateway() {
  impl_->on_io([impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [n, c] : impl->conns) impl->close_conn(c);
  });
  // The loop runs out of work once every session has seen its socket closed.
  impl_->thread.join();
}

// Reads the acceptor's bound endpoint directly from the calling thread.
std::uint16_t TwsGateway::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TwsGateway::address() const { return fmt::format("127.0.0.1:{}", port()); }

// Affects only START_API requests read after this call; sessions already started are not touched.
void TwsGateway::take_client_id(std::int32_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->taken.insert(id);
}

void TwsGateway::release_client_id(std::int32_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->taken.erase(id);
}

// Returns a copy, in the order the io thread recorded the requests across all connections.
std::vector<RecordedRequest> TwsGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Filters the same record by message id, keeping order.
std::vector<RecordedRequest> TwsGateway::requests_of(int message_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.message_id == message_id) out.push_back(r);
  return out;
}

// Returns true once at least count requests with this id are recorded, false if limit passes
// first; the predicate is checked at once and after each notify.
bool TwsGateway::wait_for_requests(int message_id, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->recorded)
      if (r.message_id == message_id) ++n;
    return n >= count;
  });
}

// A market depth, tick-by-tick or market data request counts as active unless its connection has
// ended or a matching cancel with the same request id exists on the same connection anywhere in
// the record. Contract data requests are never included.
std::vector<RecordedRequest> TwsGateway::active_subscriptions() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  auto cancelled = [&](const RecordedRequest& sub, int cancel_id) {
    for (const auto& r : impl_->recorded)
      if (r.connection == sub.connection && r.message_id == cancel_id && r.req_id == sub.req_id) return true;
    return false;
  };
  for (const auto& r : impl_->recorded) {
    if (impl_->closed_numbers.count(r.connection)) continue;
    if ((r.message_id == request::kReqMktDepth && !cancelled(r, request::kCancelMktDepth)) ||
        (r.message_id == request::kReqTickByTick && !cancelled(r, request::kCancelTickByTick)) ||
        (r.message_id == request::kReqMktData && !cancelled(r, request::kCancelMktData)))
      out.push_back(r);
  }
  return out;
}

// The frame is built on the io thread for the request's id and the version its connection
// negotiated; nothing happens if that connection is gone by then.
void TwsGateway::send(const RecordedRequest& to, const GatewayFrame& frame) {
  impl_->on_io([impl = impl_, to, frame] {
    auto it = impl->conns.find(to.connection);
    if (it == impl->conns.end()) return;
    impl->send_frame(it->second, frame(to.req_id, it->second->server_version));
  });
}

// Queues the bytes exactly as given, with no length prefix, so tests can send partial or malformed
// frames.
void TwsGateway::send_bytes(int connection, std::string bytes) {
  impl_->on_io([impl = impl_, connection, bytes = std::move(bytes)]() mutable {
    auto it = impl->conns.find(connection);
    if (it == impl->conns.end()) return;
    impl->queue(it->second, std::move(bytes));
  });
}

// Closes the socket, which ends the session through its failed read; the closed count rises when
// serve finishes.
void TwsGateway::drop_connection(int connection) {
  impl_->on_io([impl = impl_, connection] {
    auto it = impl->conns.find(connection);
    if (it != impl->conns.end()) impl->close_conn(it->second);
  });
}

// Counts frames made by flood_batch, which may still be queued rather than written.
std::uint64_t TwsGateway::trades_flooded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->flooded;
}

// Returns false if fewer than count frames were made within limit.
bool TwsGateway::wait_for_flooded(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->flooded >= count; });
}

// Counts every accepted socket, including those refused during the handshake.
int TwsGateway::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int TwsGateway::connections_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

// Waits for finished sessions, counted by serve after each session returns.
bool TwsGateway::wait_for_closed(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed >= count; });
}

// Every hello text read, in arrival order, including those that got no answer.
std::vector<std::string> TwsGateway::hellos() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hello_texts;
}

// One entry per answered handshake, in order, so refused hellos add none.
std::vector<int> TwsGateway::answered_versions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->answered;
}

// One message per session ended by a bad request layout.
std::vector<std::string> TwsGateway::layout_errors() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->layout_problems;
}

}  // namespace ladderline::peers
