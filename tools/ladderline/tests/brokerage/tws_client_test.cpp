// The TWS client against the gateway peer over loopback: handshake, refusals, sharing, routing,
// cancellation on release and malformed gateway messages.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "tws/client.hpp"
#include "tws_gateway.hpp"

namespace {

namespace tws = ladderline::tws;
namespace peers = ladderline::peers;
namespace reply = ladderline::peers::reply;
using namespace brokerage_test;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// Each pass builds a fresh gateway, so the two orders of the account list and the ready signal are
// checked on separate connections.
TEST(TwsClient, HandshakeAdvertisesTextVersionsAndStartsTheApi) {
  // The accounts may come before or after the ready signal; either way they are kept.
  for (bool accounts_after_ready : {false, true}) {
    peers::TwsGatewayOptions opts;
    opts.accounts = "DU1234567,DU7654321";
    opts.accounts_after_ready = accounts_after_ready;
    // Gives the lookup below an end frame, so it finishes instead of waiting on a list that never
    // ends.
    opts.on_contract_details = {reply::contract_data_end()};
    peers::TwsGateway gw(opts);
    // The client id 1234 comes back as the second field of the recorded START_API request.
    auto client = connect_client(gw.address(), 1234);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->server_version(), 200);
    // Answered after the accounts on the same connection, so they have been read by then.
    ASSERT_TRUE(runtime::block_on((*client)->contract_details(tws::stock_contract("AAPL"))));
    // The accounts arrive as one comma-separated string and are compared as a list split at the
    // commas, in the gateway's order.
    EXPECT_EQ((*client)->accounts(), (std::vector<std::string>{"DU1234567", "DU7654321"})) << accounts_after_ready;
    // One hello per connection, recorded as the version range the client advertised.
    EXPECT_EQ(gw.hellos(), std::vector<std::string>{"v100..200"});
    auto starts = gw.requests_of(peers::request::kStartApi);
    ASSERT_EQ(starts.size(), 1u);
    // Only one START_API may be sent per connection; its second field echoes the client id passed
    // to connect_client.
    EXPECT_EQ(starts[0].fields, (std::vector<std::string>{"2", "1234", ""}));
  }
}

// Every request the client makes, with its cancellation, at the gateway versions the client
// speaks: the gateway answers min(its maximum, 200) and checks each layout against that.
TEST(TwsClient, EveryRequestHasTheLayoutOfTheAnsweredVersion) {
  // 200 is the client's own maximum; the lower values make the gateway answer below it, so each
  // request is laid out for an older version.
  for (int sv : {164, 170, 176, 200}) {
    peers::TwsGatewayOptions opts;
    opts.server_version = sv;
    opts.on_contract_details = {reply::contract_data({"AAPL", "APPLE INC", "Technology", "Computers", "Computers", 1}),
                                reply::contract_data_end()};
    peers::TwsGateway gw(opts);
    auto client = connect_client(gw.address(), 1);
    ASSERT_TRUE(client) << sv << ": " << client.error().message;
    EXPECT_EQ((*client)->server_version(), sv);
    // A single entry shows one connection was made and answered with exactly the configured
    // version.
    EXPECT_EQ(gw.answered_versions(), std::vector<int>{sv});
    const auto contract = tws::stock_contract("AAPL");
    {
      auto smart = (*client)->market_depth(contract, 10, tws::Client::DepthRouting::Smart);
      auto plain = (*client)->market_depth(contract, 5, tws::Client::DepthRouting::Exchange);
      auto trades = (*client)->tick_by_tick(contract, "AllLast", 0, false);
      auto data = (*client)->market_data(contract, "233", tws::Client::Snapshot::No, tws::Client::RegulatorySnapshot::No);
      // Each call returns a result that is false on refusal, so a layout the gateway rejects shows
      // up here or in layout_errors.
      ASSERT_TRUE(smart && plain && trades && data) << sv;
      auto details = runtime::block_on((*client)->contract_details(contract));
      ASSERT_TRUE(details) << sv << ": " << details.error().message;
      EXPECT_EQ(details->at(0).long_name, "APPLE INC") << sv;
    }
    // Two depth cancellations are expected because two depth subscriptions, smart and exchange
    // routed, were released.
    ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelMktData, 1)) << sv;
    ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelMktDepth, 2)) << sv;
    ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelTickByTick, 1)) << sv;
    // An empty list means every request and cancellation sent at this version matched the layout
    // the gateway checks.
    EXPECT_EQ(gw.layout_errors(), std::vector<std::string>{}) << sv;
    // From version 176 the contract request carries one more field; 17 recorded fields below 176,
    // 18 from it on.
    EXPECT_EQ(gw.requests_of(peers::request::kReqContractData).at(0).fields.size(), sv >= 176 ? 18u : 17u) << sv;
    EXPECT_TRUE((*client)->connected()) << sv;
  }
}

// The gateway side of the version exchange and of the layout check, spoken by hand.
class RawSession {
 public:
  // io_ is declared before socket_, so it is already constructed when the socket is bound to it
  // here.
  explicit RawSession(std::uint16_t port) : socket_(io_) {
    // The overload without an error code throws on failure, so a gateway that is not listening
    // fails the test at construction.
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Encodes the request with its message id as a text field, the same framing the client uses, so
  // the gateway sees what the client would send.
  void send(const tws::Outgoing& out) { send(tws::encode_frame(tws::IdEncoding::TextField, out.message_id, out.fields)); }
  // The next frame's body, or nullopt once the gateway has closed.
  std::optional<std::string> frame() {
    // Each frame starts with a four-byte big-endian length; for example head bytes 00 00 01 02
    // give a body of 258 bytes.
    unsigned char head[4];
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(head), ec);
    // Any read error, end of stream included, is taken as the gateway having closed.
    if (ec) return std::nullopt;
    // head[0] is widened to size_t before the shift by 24 because a promoted int would overflow
    // for values of 128 and above; the smaller shifts fit in an int.
    std::string body((std::size_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3], '\0');
    boost::asio::read(socket_, boost::asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return body;
  }
  // Reads until the gateway closes.
  bool closed() {
    // Discards every frame until a read fails, so this blocks for as long as the gateway keeps the
    // connection open.
    while (frame()) {
    }
    // Only reached after the connection has ended, so the result is always true.
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

TEST(TwsGatewayPeer, AnswersTheVersionAGatewayWould) {
  struct Case {
    int own_max;
    int client_min, client_max;
    // The expected answer is the smaller of the gateway's maximum and the client's; for example
    // 170 against v100..200 gives 170, and 200 against v100..176 gives 176.
    std::optional<int> answer;  // nullopt: refused, closed without an answer
  } cases[] = {
      {200, 100, 200, 200}, {170, 100, 200, 170}, {200, 100, 176, 176},
      {200, 176, 176, 176}, {150, 164, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    peers::TwsGatewayOptions opts;
    opts.server_version = c.own_max;
    peers::TwsGateway gw(opts);
    RawSession session(gw.port());
    // The hello is sent by hand with the given range instead of the client's default one.
    session.send(tws::encode_hello(c.client_min, c.client_max));
    auto reply = session.frame();
    const std::string name = fmt::format("{} vs v{}..{}", c.own_max, c.client_min, c.client_max);
    if (!c.answer) {
      // A refusal closes the socket without any answer frame, so frame() yields nullopt.
      EXPECT_FALSE(reply) << name;
      continue;
    }
    ASSERT_TRUE(reply) << name;
    auto handshake = tws::decode_handshake_reply(*reply);
    ASSERT_TRUE(handshake) << name;
    EXPECT_EQ(handshake->server_version, *c.answer) << name;
  }
}

// Splits the NUL-terminated fields of a request; for example "1\0AAPL\0" gives {"1", "AAPL"}. Text
// after the last NUL is not returned.
std::vector<std::string> fields_of(const tws::Outgoing& out) {
  std::vector<std::string> f;
  std::string cur;
  for (char ch : out.fields) {
    // std::exchange hands over the collected field and leaves cur empty for the next one.
    if (ch == '\0') f.push_back(std::exchange(cur, {}));
    else cur.push_back(ch);
  }
  return f;
}

// Rebuilds the field text from the list while keeping the message id, so edited requests stay well
// framed.
tws::Outgoing with_fields(tws::Outgoing out, const std::vector<std::string>& f) {
  out.fields.clear();
  // Adding the char '\0' to the string appends a real NUL byte, which a string literal would not
  // do.
  for (const auto& v : f) out.fields += v + '\0';
  return out;
}

// The request with the field at `index` (after the message id) replaced.
tws::Outgoing with_field(tws::Outgoing out, int index, std::string value) {
  auto f = fields_of(out);
  // at() throws for an index beyond the fields, which fails the test instead of writing past the
  // end.
  f.at(static_cast<std::size_t>(index)) = std::move(value);
  return with_fields(std::move(out), f);
}

// Every case is sent to a gateway at version 170; the error text numbers fields from 1, so
// with_field index 13 is reported as field 14.
TEST(TwsGatewayPeer, RefusesARequestLaidOutForAnotherVersion) {
  const auto aapl = tws::stock_contract("AAPL");
  struct Case {
    const char* name;
    tws::Outgoing request;
    std::string error;
  } cases[] = {
      {"issuerId before 176", tws::encode_req_contract_data(176, 1, aapl),
       "REQ_CONTRACT_DATA at server version 170: 19 fields, expected 18"},
      {"depth version", with_field(tws::encode_req_mkt_depth(1, aapl, 10, true), 0, "4"),
       "REQ_MKT_DEPTH at server version 170: field 1 (version) is '4'"},
      {"tick type", with_field(tws::encode_req_tick_by_tick(1, aapl, "AllLast", 0, false), 13, "Trades"),
       "REQ_TICK_BY_TICK_DATA at server version 170: field 14 (tickType) is 'Trades'"},
      {"smart depth flag", with_field(tws::encode_cancel_mkt_depth(1, true), 2, "yes"),
       "CANCEL_MKT_DEPTH at server version 170: field 3 (isSmartDepth) is 'yes'"},
      {"unknown request", tws::Outgoing{55, "1\0"s}, "unknown request 55 at server version 170"},
  };
  for (const auto& c : cases) {
    peers::TwsGatewayOptions opts;
    opts.server_version = 170;
    peers::TwsGateway gw(opts);
    RawSession session(gw.port());
    session.send(tws::encode_hello());
    // The handshake answer is read before START_API, as the client does, so the request below is
    // read after the exchange has finished.
    ASSERT_TRUE(session.frame()) << c.name;
    session.send(tws::encode_start_api(1));
    session.send(c.request);
    // A refused layout makes the gateway close the connection, which ends the drain.
    EXPECT_TRUE(session.closed()) << c.name;
    // Exactly one error is expected: the gateway stops reading after the first refusal.
    EXPECT_EQ(gw.layout_errors(), std::vector<std::string>{c.error}) << c.name;
  }
}

// A gateway reads an empty number as 0 and an empty flag as false, as other clients send them;
// a wrong field count or order is still refused.
TEST(TwsGatewayPeer, ReadsEmptyNumbersAndFlagsAsAGatewayDoes) {
  const auto aapl = tws::stock_contract("AAPL");
  // Drops the last field, to produce a request one field short.
  auto without_last = [](tws::Outgoing out) {
    auto f = fields_of(out);
    f.pop_back();
    return with_fields(std::move(out), f);
  };
  // Swaps two fields, to produce a request whose field count is right but whose order is wrong.
  auto swapped = [](tws::Outgoing out, int a, int b) {
    auto f = fields_of(out);
    std::swap(f.at(static_cast<std::size_t>(a)), f.at(static_cast<std::size_t>(b)));
    return with_fields(std::move(out), f);
  };
  // Contract request for version 200 with request id 4 and index 14 emptied; the swap case below
  // reports that field as includeExpired.
  const auto contract_data = with_field(tws::encode_req_contract_data(200, 4, aapl), 14, "");
  struct Case {
    const char* name;
    tws::Outgoing request;
    // The gateway's error text counts one field more than fields_of yields: the 18-entry list
    // below is accepted at 200, while one field short is reported as 18 of 19.
    std::string error;  // empty: accepted
    // -1 is never compared: only accepted cases read req_id, and each of them sets it.
    std::int32_t req_id = -1;
  } cases[] = {
      {"contract details, includeExpired empty", contract_data, "", 4},
      {"contract details as another client sends it",
       with_fields(tws::Outgoing{peers::request::kReqContractData, {}},
                   {"8", "4", "", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "", "", "", "", ""}),
       "", 4},
      {"depth, isSmartDepth empty", with_field(tws::encode_req_mkt_depth(2, aapl, 10, true), 15, ""), "", 2},
      {"depth, numRows empty", with_field(tws::encode_req_mkt_depth(2, aapl, 10, true), 14, ""), "", 2},
      {"tick-by-tick, numberOfTicks and ignoreSize empty",
       with_field(with_field(tws::encode_req_tick_by_tick(3, aapl, "AllLast", 0, false), 14, ""), 15, ""), "", 3},
      {"market data, snapshot flags empty",
       with_field(with_field(tws::encode_req_mkt_data(5, aapl, "233", false, false), 16, ""), 17, ""), "", 5},
      {"cancel, reqId empty", with_field(tws::encode_cancel_tick_by_tick(7), 0, ""), "", 0},
      {"contract details, a field short", without_last(contract_data),
       "REQ_CONTRACT_DATA at server version 200: 18 fields, expected 19"},
      {"contract details, includeExpired and secIdType swapped",
       swapped(with_field(contract_data, 15, "ISIN"), 14, 15),
       "REQ_CONTRACT_DATA at server version 200: field 15 (includeExpired) is 'ISIN'"},
      {"depth, the literal version empty", with_field(tws::encode_req_mkt_depth(2, aapl, 10, true), 0, ""),
       "REQ_MKT_DEPTH at server version 200: field 1 (version) is ''"},
  };
  for (const auto& c : cases) {
    peers::TwsGatewayOptions opts;
    opts.farm_notices = false;
    peers::TwsGateway gw(opts);
    RawSession session(gw.port());
    session.send(tws::encode_hello());
    ASSERT_TRUE(session.frame()) << c.name;
    session.send(tws::encode_start_api(1));
    session.send(c.request);
    // Refused cases end the same way as in the previous test: the connection closes with one
    // error.
    if (!c.error.empty()) {
      EXPECT_TRUE(session.closed()) << c.name;
      EXPECT_EQ(gw.layout_errors(), std::vector<std::string>{c.error}) << c.name;
      continue;
    }
    // Requests are read in order and a refused one closes the connection: a later one that
    // arrives shows the first was taken.
    session.send(tws::encode_cancel_tick_by_tick(99));
    // When the case is itself a tick-by-tick cancel, the marker is the second such request, so two
    // are awaited.
    ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelTickByTick, c.request.message_id ==
                                                                             peers::request::kCancelTickByTick
                                                                         ? 2
                                                                         : 1))
        << c.name;
    EXPECT_EQ(gw.layout_errors(), std::vector<std::string>{}) << c.name;
    const auto recorded = gw.requests();
    // Expected order: START_API at index 0, the case request at 1, the marker at 2.
    ASSERT_GE(recorded.size(), 3u) << c.name;
    EXPECT_EQ(recorded[1].message_id, c.request.message_id) << c.name;
    // For accepted requests with empty numbers, the recorded id shows the gateway read the empty
    // field as 0.
    EXPECT_EQ(recorded[1].req_id, c.req_id) << c.name;
  }
}

TEST(TwsClient, ConnectFailuresCarryTheirReason) {
  struct Case {
    const char* name;
    peers::TwsGatewayOptions options;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  peers::TwsGatewayOptions taken;
  taken.taken_client_ids = {7};
  peers::TwsGatewayOptions closes;
  closes.close_after_hello = true;
  peers::TwsGatewayOptions silent;
  silent.silent = true;
  peers::TwsGatewayOptions old_server;
  old_server.server_version = 150;
  peers::TwsGatewayOptions other_refusal;
  // The gateway refuses with this code and text during connect; the client must report that text,
  // not the end of stream that follows.
  other_refusal.refuse_with = std::make_pair(1300, "TWS socket port reset; the connection is being dropped");
  peers::TwsGatewayOptions binary_server;
  // Forces an answer of 201 regardless of the range the client asks for, above the client's
  // maximum of 200.
  binary_server.forced_server_version = 201;
  std::vector<Case> cases{
      {"client id in use", taken, {"326", "already in use"}, {}},
      {"closed during handshake", closes, {"early eof"}, {"326", "already in use"}},
      {"other refusal, then closed", other_refusal,
       {"TWS error 1300: TWS socket port reset; the connection is being dropped"}, {"early eof"}},
      {"no answer", silent, {"timed out"}, {"326", "already in use", "early eof"}},
      {"too old", old_server, {"Unsupported gateway server version 150"}, {}},
      {"beyond the text protocol", binary_server, {"Unsupported gateway server version 201"}, {}},
  };
  for (auto& c : cases) {
    peers::TwsGateway gw(c.options);
    // Only the silent gateway needs the bound; the others answer, and a busy machine must not
    // turn their answer into a time-out.
    const auto bound = c.options.silent ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000);
    // Every case connects with client id 7, which the first case has marked as taken.
    auto client = connect_client(gw.address(), 7, tws::ConnectOptions{bound});
    ASSERT_FALSE(client) << c.name;
    // The error message is checked for each expected substring and against each one that would
    // point to another cause.
    for (const auto& s : c.contains) EXPECT_THAT(client.error().message, HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(client.error().message, Not(HasSubstr(s))) << c.name;
    // A refused attempt leaves no connection behind at the gateway.
    EXPECT_TRUE(gw.wait_for_closed(1)) << c.name;
  }

  // closed_port gives a loopback port that was bound and then released, so connecting there is
  // refused at the TCP level.
  auto refused = connect_client("127.0.0.1:" + std::to_string(closed_port()), 7);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("Failed to connect to the gateway"));
  // A plain connect failure must not mention the texts of handshake failures.
  EXPECT_FALSE(refused.error().message.find("326") != std::string::npos ||
               refused.error().message.find("early eof") != std::string::npos)
      << refused.error().message;

  // An address without a port cannot be connected, and that yields an error result instead of an
  // exception.
  EXPECT_FALSE(connect_client("no-port", 7));
}

TEST(TwsClient, SharedClientClosesWithItsLastReference) {
  peers::TwsGateway gw;
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  // The client is held through shared_ptr; the connection must stay open while any copy is alive.
  std::shared_ptr<tws::Client> first = std::move(*client);
  std::shared_ptr<tws::Client> second = first;
  first.reset();
  // A 200 ms wait that times out shows that dropping one of two references did not close the
  // connection.
  EXPECT_FALSE(gw.wait_for_closed(1, 200ms));
  EXPECT_TRUE(second->connected());
  second.reset();
  // Releasing the last reference closes the connection at the gateway.
  EXPECT_TRUE(gw.wait_for_closed(1));
}

TEST(TwsClient, AnswersReachTheirOwnStreamAndReleaseCancels) {
  peers::TwsGateway gw;
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  auto contract = tws::stock_contract("MSFT");
  auto depth = (*client)->market_depth(contract, 10, tws::Client::DepthRouting::Smart);
  auto trades = (*client)->tick_by_tick(contract, "AllLast", 0, false);
  auto data = (*client)->market_data(contract, "233", tws::Client::Snapshot::No, tws::Client::RegulatorySnapshot::No);
  ASSERT_TRUE(depth && trades && data);
  // Market data is requested last; the at(0) calls below would throw if the depth and tick
  // requests were not recorded by then.
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kReqMktData, 1));
  auto depth_req = gw.requests_of(peers::request::kReqMktDepth).at(0);
  auto trade_req = gw.requests_of(peers::request::kReqTickByTick).at(0);
  auto data_req = gw.requests_of(peers::request::kReqMktData).at(0);
  EXPECT_EQ(depth_req.req_id, depth->request_id());
  EXPECT_EQ(trade_req.req_id, trades->request_id());
  EXPECT_EQ(data_req.req_id, data->request_id());
  // Distinct request ids are what let each answer be routed to one stream only.
  EXPECT_NE(depth_req.req_id, trade_req.req_id);
  EXPECT_NE(trade_req.req_id, data_req.req_id);

  // Sent in the opposite order of the requests, each lands on its own stream only.
  gw.send(data_req, reply::tick_size(8, "12.5"));
  gw.send(trade_req, reply::trade(1772460189, "101.5", "200", "ARCA"));
  gw.send(depth_req, reply::depth_l2_row(0, "ARCA", 0, 1, "100.25", "300"));
  // Code 2152 arrives on the stream as a Notice and 354 as a StreamError, as the checks below
  // expect; neither ends the stream, so both are read after the row.
  gw.send(depth_req, reply::error(2152, "Exchanges - Depth: IEX; "));
  gw.send(depth_req, reply::error(354, "Requested market data is not subscribed."));

  auto row = next_within(*depth);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<tws::DepthRow>(*row).market_maker, "ARCA");
  auto notice = next_within(*depth);
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::get<tws::Notice>(*notice).code, 2152);
  auto error = next_within(*depth);
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<tws::StreamError>(*error).text(), "TWS error 354: Requested market data is not subscribed.");
  auto trade = next_within(*trades);
  ASSERT_TRUE(trade);
  EXPECT_EQ(std::get<tws::TickByTick>(*trade).exchange, "ARCA");
  auto volume = next_within(*data);
  ASSERT_TRUE(volume);
  EXPECT_EQ(std::get<tws::TickSize>(*volume).tick_type, 8);

  const auto depth_id = std::to_string(depth->request_id());
  const auto trade_id = std::to_string(trades->request_id());
  const auto data_id = std::to_string(data->request_id());
  // Assigning an empty subscription releases the old one, which sends its cancellation with the
  // request id taken above.
  depth = tws::DepthSubscription();
  trades = tws::TickByTickSubscription();
  data = tws::MarketDataSubscription();
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelMktData, 1));
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelMktDepth, 1));
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kCancelTickByTick, 1));
  // Expected cancel layouts: depth carries "1", the id and "1"; tick-by-tick only the id; market
  // data "2" and the id.
  EXPECT_EQ(gw.requests_of(peers::request::kCancelMktDepth)[0].fields, (std::vector<std::string>{"1", depth_id, "1"}));
  EXPECT_EQ(gw.requests_of(peers::request::kCancelTickByTick)[0].fields, (std::vector<std::string>{trade_id}));
  EXPECT_EQ(gw.requests_of(peers::request::kCancelMktData)[0].fields, (std::vector<std::string>{"2", data_id}));
  // After all three cancellations the gateway tracks no live subscription.
  EXPECT_TRUE(gw.active_subscriptions().empty());

  // A cancellation queued just before the last reference goes still reaches the gateway.
  auto late = (*client)->market_depth(contract, 5, tws::Client::DepthRouting::Smart);
  ASSERT_TRUE(late);
  late = tws::DepthSubscription();
  // client is a result holding the shared_ptr; reset() here drops the test's reference to the
  // Client itself, right after the late release.
  client->reset();
  ASSERT_TRUE(gw.wait_for_closed(1));
  // Two depth cancellations in total: the first subscription's and the late one's, sent before the
  // connection closed.
  EXPECT_EQ(gw.requests_of(peers::request::kCancelMktDepth).size(), 2u);
}

TEST(TwsClient, ContractDetailsCollectEveryEntry) {
  peers::TwsGatewayOptions opts;
  opts.on_request = [](const peers::RecordedRequest& r) -> std::vector<peers::GatewayFrame> {
    if (r.message_id != peers::request::kReqContractData) return {};
    // Index 3 of the recorded fields holds the symbol, as in the hand-built contract request of
    // the earlier test.
    const std::string symbol = r.fields.at(3);
    if (symbol == "NONE") return {reply::error(200, "No security definition has been found for the request")};
    if (symbol == "EMPTY") return {reply::contract_data_end()};
    return {reply::contract_data({symbol, "APPLE INC", "Technology", "Computers", "Computers", 265598}),
            reply::error(2158, "Sec-def data farm connection is OK:secdefnj"),
            reply::contract_data({symbol, "APPLE INC (OTHER)", "Other", "Other", "Other", 1}),
            reply::contract_data_end()};
  };
  // opts is reused and only its version changes; each pass starts a new gateway.
  for (int sv : {176, 200}) {
    opts.server_version = sv;
    peers::TwsGateway gw(opts);
    auto client = connect_client(gw.address(), 1);
    ASSERT_TRUE(client);
    auto found = runtime::block_on((*client)->contract_details(tws::stock_contract("AAPL")));
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 2u) << sv;
    EXPECT_EQ((*found)[0].long_name, "APPLE INC") << sv;
    EXPECT_EQ((*found)[0].industry, "Technology") << sv;
    EXPECT_EQ((*found)[0].category, "Computers") << sv;
    EXPECT_EQ((*found)[1].long_name, "APPLE INC (OTHER)") << sv;

    auto none = runtime::block_on((*client)->contract_details(tws::stock_contract("NONE")));
    ASSERT_FALSE(none);
    // A gateway error in place of any entry turns the whole lookup into a failure carrying the
    // error's code and text.
    EXPECT_EQ(none.error().message, "TWS error 200: No security definition has been found for the request");
    auto empty = runtime::block_on((*client)->contract_details(tws::stock_contract("EMPTY")));
    ASSERT_TRUE(empty);
    // An end frame with no entries is a success with an empty list, not an error.
    EXPECT_TRUE(empty->empty());
  }
}

// Past the bound the entries are dropped and the first kept; a list still ends with its end, and
// one that never ends fails only when the connection goes. The connection stays usable.
TEST(TwsClient, ContractDetailsAreBounded) {
  peers::TwsGatewayOptions opts;
  opts.on_request = [](const peers::RecordedRequest& r) -> std::vector<peers::GatewayFrame> {
    if (r.message_id != peers::request::kReqContractData) return {};
    const std::string symbol = r.fields.at(3);
    // FULL sends exactly max_contract_details entries; LONG and ENDLESS send one more.
    const std::size_t count = symbol == "FULL" ? tws::max_contract_details : tws::max_contract_details + 1;
    // The first entry is named FIRST and the rest ENTRY 1 to ENTRY count-1, so the name of the
    // last kept entry shows where the cut fell.
    std::vector<peers::GatewayFrame> out{reply::contract_data({symbol, "FIRST", "I", "C", "S", 1})};
    for (std::size_t i = 1; i < count; ++i)
      out.push_back(reply::contract_data({symbol, fmt::format("ENTRY {}", i), "I", "C", "S", 1}));
    // ENDLESS gets no end frame, so its lookup can only end with the connection.
    if (symbol != "ENDLESS") out.push_back(reply::contract_data_end());
    return out;
  };
  peers::TwsGateway gw(opts);
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  for (const char* symbol : {"FULL", "LONG"}) {
    auto found = runtime::block_on((*client)->contract_details(tws::stock_contract(symbol)));
    ASSERT_TRUE(found) << symbol << ": " << found.error().message;
    ASSERT_EQ(found->size(), tws::max_contract_details) << symbol;
    EXPECT_EQ(found->front().long_name, "FIRST") << symbol;
    // For LONG, count is max+1 and ENTRY max is dropped, so the last kept entry is ENTRY max-1,
    // the same as FULL's last.
    EXPECT_EQ(found->back().long_name, fmt::format("ENTRY {}", tws::max_contract_details - 1)) << symbol;
  }
  EXPECT_TRUE((*client)->connected());

  // The third contract request is ENDLESS after FULL and LONG; the connection is dropped only once
  // it has been recorded.
  std::thread dropper([&] {
    gw.wait_for_requests(peers::request::kReqContractData, 3);
    gw.drop_connection(1);
  });
  auto endless = runtime::block_on((*client)->contract_details(tws::stock_contract("ENDLESS")));
  dropper.join();
  ASSERT_FALSE(endless);
  // The unfinished lookup fails with the connection-closed message instead of returning what was
  // collected.
  EXPECT_EQ(endless.error().message, "Connection to the gateway is closed");
}

// -1 marks no item and -2 an item that is not a depth row, so neither can be mistaken for the
// positive sizes these tests send.
double depth_size(const std::optional<tws::DepthItem>& item) {
  if (!item) return -1;
  auto* row = std::get_if<tws::DepthRow>(&*item);
  return row ? row->size : -2;
}

// A stream that keeps the latest items never holds the connection's reader: depth sent after a
// trade flood that nobody reads arrives at once, and the trades left are the last ones, in order.
TEST(TwsClient, AFloodOnAKeepLatestStreamNeverHoldsTheOthers) {
  // With 20000 trades into a queue of 200, 19800 are dropped and the queue keeps trades 19801 to
  // 20000.
  constexpr std::uint64_t kFlood = 20000;
  constexpr std::size_t kKeep = 200;
  peers::TwsGatewayOptions opts;
  opts.flood_trades = kFlood;
  peers::TwsGateway gw(opts);
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  const auto ibm = tws::stock_contract("IBM");
  auto depth = (*client)->market_depth(ibm, 10, tws::Client::DepthRouting::Smart);
  // KeepLatest discards the oldest queued items when full instead of waiting, so the reader never
  // stops on this stream.
  auto trades = (*client)->tick_by_tick(ibm, "AllLast", 0, false,
                                        {kKeep, tws::StreamBound::WhenFull::KeepLatest});
  ASSERT_TRUE(depth && trades);
  // The flood is waited for before the depth row is sent, so the row is behind all 20000 trades on
  // the socket.
  ASSERT_TRUE(gw.wait_for_flooded(kFlood, 60s));
  gw.send(gw.requests_of(peers::request::kReqMktDepth).at(0), reply::depth_l2_row(0, "ARCA", 0, 1, "10.00", "77"));
  EXPECT_EQ(depth_size(next_within(*depth, nullptr, 60s)), 77);

  const auto stats = trades->stats();
  EXPECT_EQ(stats.queued, kKeep);
  EXPECT_EQ(stats.high_water, kKeep);
  EXPECT_EQ(stats.dropped, kFlood - kKeep);
  // The test expects each flooded trade's size to carry its sequence number, so the sizes show the
  // kept trades are the last ones, in order.
  for (std::uint64_t seq = kFlood - kKeep + 1; seq <= kFlood; ++seq) {
    auto item = next_within(*trades);
    ASSERT_TRUE(item && std::holds_alternative<tws::TickByTick>(*item)) << seq;
    ASSERT_EQ(std::get<tws::TickByTick>(*item).size, static_cast<double>(seq));
  }
  // Reading all 200 empties the queue; nothing else was pending on it.
  EXPECT_EQ(trades->stats().queued, 0u);
}

// A full stream that holds the reader keeps its queue at the bound while the socket holds the
// rest: nothing of any stream is lost or overtakes, and once the consumer takes again everything
// arrives in the gateway's order, the other streams' answers and a pending request's included.
TEST(TwsClient, AFullHoldReaderStreamLosesNothingAndReordersNothing) {
  constexpr int kRows = 3000;
  constexpr std::size_t kCap = 100;
  peers::TwsGatewayOptions opts;
  for (int i = 1; i <= kRows; ++i)
    opts.on_market_depth.push_back(reply::depth_l2_row(i % 10, "ARCA", 1, i % 2, "10.00", std::to_string(i)));
  opts.on_market_depth.push_back(reply::error(2152, "Exchanges - Depth: IEX"));
  opts.on_tick_by_tick.push_back(reply::trade(1772461800, "10.01", "5", "NSDQ"));
  opts.on_contract_details = {reply::contract_data({"IBM", "INTL BUSINESS MACHINES", "Tech", "Computers", "", 8314}),
                              reply::contract_data_end()};
  peers::TwsGateway gw(opts);
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  const auto ibm = tws::stock_contract("IBM");
  auto depth = (*client)->market_depth(ibm, 10, tws::Client::DepthRouting::Smart,
                                       {kCap, tws::StreamBound::WhenFull::HoldReader});
  auto trades = (*client)->tick_by_tick(ibm, "AllLast", 0, false);
  ASSERT_TRUE(depth && trades);
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kReqTickByTick, 1));
  // The queue reaching the bound means the reader is now waiting on this stream.
  ASSERT_TRUE(eventually([&] { return depth->stats().queued == kCap; }));
  std::optional<tws::Result<std::vector<tws::ContractDetails>>> details;
  // The lookup runs on its own thread because its answer is stuck behind the held rows; details is
  // only read after join.
  std::thread lookup([&] { details = runtime::block_on((*client)->contract_details(ibm)); });
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kReqContractData, 1));
  // The trade is behind the held row on the socket.
  EXPECT_EQ(trades->stats().queued, 0u);

  // Reading from depth lets the reader go on; each row must come with the next size, none lost or
  // reordered.
  for (int i = 1; i <= kRows; ++i) ASSERT_EQ(depth_size(next_within(*depth)), i);
  auto notice = next_within(*depth);
  ASSERT_TRUE(notice && std::holds_alternative<tws::Notice>(*notice));
  EXPECT_EQ(std::get<tws::Notice>(*notice).code, 2152);
  auto trade = next_within(*trades);
  ASSERT_TRUE(trade && std::holds_alternative<tws::TickByTick>(*trade));
  EXPECT_EQ(std::get<tws::TickByTick>(*trade).size, 5);
  lookup.join();
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->at(0).long_name, "INTL BUSINESS MACHINES");
  // The queue never grew past the bound and nothing was dropped while the reader was held.
  EXPECT_EQ(depth->stats().high_water, kCap);
  EXPECT_EQ(depth->stats().dropped, 0u);
}

// A reader held by a full stream goes on when that stream is released, and ends when the last
// client reference goes; neither waits for the stream's consumer.
TEST(TwsClient, ReleaseOrCloseFreesAHeldReader) {
  constexpr std::size_t kCap = 10;
  for (bool close_client : {false, true}) {
    peers::TwsGatewayOptions opts;
    for (int i = 1; i <= 100; ++i)
      opts.on_market_depth.push_back(reply::depth_l2_row(0, "ARCA", 1, 1, "10.00", std::to_string(i)));
    opts.on_tick_by_tick.push_back(reply::trade(1772461800, "10.01", "5", "NSDQ"));
    peers::TwsGateway gw(opts);
    auto client = connect_client(gw.address(), 1);
    ASSERT_TRUE(client);
    const auto ibm = tws::stock_contract("IBM");
    // Bound of 10 with 100 rows queued for the depth request, so the stream fills long before the
    // gateway has sent everything.
    auto depth = (*client)->market_depth(ibm, 10, tws::Client::DepthRouting::Smart, {kCap});
    auto trades = (*client)->tick_by_tick(ibm, "AllLast", 0, false);
    ASSERT_TRUE(depth && trades);
    ASSERT_TRUE(eventually([&] { return depth->stats().queued == kCap; })) << close_client;
    if (close_client) {
      // Drops the test's only reference to the Client while its reader is held by the full stream.
      client->reset();
      ASSERT_TRUE(gw.wait_for_closed(1)) << "the connection closes though its reader was held";
      // What the reader had taken off the socket before the close may still follow, in order;
      // then the stream ends.
      int i = 0;
      // Starts true so that false after the loop proves the stream ended rather than timed out.
      bool timed_out = true;
      while (auto row = next_within(*depth, &timed_out)) ASSERT_EQ(depth_size(row), ++i);
      EXPECT_FALSE(timed_out);
      // At least the 10 queued rows follow, and at most all 100 sent; the sizes must still run 1,
      // 2, 3 in order.
      EXPECT_GE(i, static_cast<int>(kCap));
      EXPECT_LE(i, 100);
    } else {
      *depth = tws::DepthSubscription();
      auto trade = next_within(*trades);
      ASSERT_TRUE(trade && std::holds_alternative<tws::TickByTick>(*trade));
      EXPECT_TRUE(gw.wait_for_requests(peers::request::kCancelMktDepth, 1));
    }
  }
}

TEST(TwsClient, GatewayCloseEndsStreamsAndFailsWaitsAndRequests) {
  peers::TwsGatewayOptions opts;
  // The gateway answers no request, so the contract lookup stays pending until the connection is
  // dropped.
  opts.on_request = [](const peers::RecordedRequest&) { return std::vector<peers::GatewayFrame>{}; };
  peers::TwsGateway gw(opts);
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  auto depth = (*client)->market_depth(tws::stock_contract("IBM"), 10, tws::Client::DepthRouting::Smart);
  ASSERT_TRUE(depth);
  std::thread dropper([&] {
    gw.wait_for_requests(peers::request::kReqContractData, 1);
    gw.drop_connection(1);
  });
  auto details = runtime::block_on((*client)->contract_details(tws::stock_contract("IBM")));
  dropper.join();
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().message, "Connection to the gateway is closed");
  bool timed_out = true;
  // The depth stream ends with nullopt, and timed_out false shows it ended and did not merely stay
  // silent.
  EXPECT_FALSE(next_within(*depth, &timed_out));
  EXPECT_FALSE(timed_out) << "the stream ends with the connection";
  EXPECT_FALSE((*client)->connected());
  // Once closed, a new request fails right away with the same message instead of being sent.
  auto after = (*client)->market_data(tws::stock_contract("IBM"), "233", tws::Client::Snapshot::No, tws::Client::RegulatorySnapshot::No);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Connection to the gateway is closed");
}

TEST(TwsClient, MalformedMessagesAreStreamErrorsNeverCrashes) {
  peers::TwsGateway gw;
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  auto depth = (*client)->market_depth(tws::stock_contract("AMD"), 10, tws::Client::DepthRouting::Smart);
  ASSERT_TRUE(depth);
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kReqMktDepth, 1));
  auto req = gw.requests_of(peers::request::kReqMktDepth).at(0);
  const std::string id = std::to_string(req.req_id);
  // Each of the four bodies carries the depth request's id but cannot be read, and each must
  // become one StreamError with code 0 on that stream.
  const std::vector<std::string> bad_bodies{
      reply::fields({"13", "1", id, "0", "ARCA", "0", "1", "abc", "300", "1"}),  // unreadable price
      reply::fields({"13", "1", id, "0", "ARCA"}),                                // truncated
      reply::fields({"12", "1", id, "0", "1", "1", "1.5"}) + "30",                // last field lacks its NUL
      reply::fields({"4", id, "x", "text", "", "0"}),                             // unreadable error code
  };
  for (const auto& b : bad_bodies) gw.send(req, reply::raw(b));
  // Unroutable: no readable request id, or an unknown message; both are dropped.
  gw.send(req, reply::raw(reply::fields({"13", "1", "?", "0"})));
  gw.send(req, reply::raw(reply::fields({"x1"})));
  gw.send(req, reply::raw(""));
  gw.send(req, reply::raw(reply::fields({"777", id})));
  // The valid row sent after them is expected right after the four errors, which shows the
  // unroutable frames were dropped.
  gw.send(req, reply::depth_row(2, 0, 0, "100.5", "200"));

  for (std::size_t i = 0; i < bad_bodies.size(); ++i) {
    auto item = next_within(*depth);
    ASSERT_TRUE(item) << i;
    auto* error = std::get_if<tws::StreamError>(&*item);
    ASSERT_NE(error, nullptr) << i;
    EXPECT_EQ(error->code, 0) << i;
    EXPECT_THAT(error->text(), HasSubstr("message")) << i;
  }
  auto row = next_within(*depth);
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<tws::DepthRow>(*row).position, 2);

  // A length beyond the largest frame: the connection cannot be read any further.
  gw.send_bytes(req.connection, std::string("\x01\x00\x00\x00", 4));
  bool timed_out = true;
  EXPECT_FALSE(next_within(*depth, &timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(gw.wait_for_closed(1));
}

TEST(TwsClient, TextThatWouldBreakTheFramingIsNotSent) {
  peers::TwsGateway gw;
  auto client = connect_client(gw.address(), 1);
  ASSERT_TRUE(client);
  // The length argument keeps the embedded NUL; the newline and the non-ASCII symbol are refused
  // as well.
  for (const std::string& symbol : {std::string("AA\0PL", 5), std::string("AAPL\n"), std::string("ÄPL")}) {
    auto contract = tws::stock_contract(symbol);
    // Each of the four request kinds must refuse the contract before anything is written to the
    // socket.
    EXPECT_FALSE((*client)->market_depth(contract, 10, tws::Client::DepthRouting::Smart));
    EXPECT_FALSE((*client)->tick_by_tick(contract, "AllLast", 0, false));
    EXPECT_FALSE((*client)->market_data(contract, "233", tws::Client::Snapshot::No, tws::Client::RegulatorySnapshot::No));
    EXPECT_FALSE(runtime::block_on((*client)->contract_details(contract)));
  }
  // A NUL in the tick type is refused like one in the symbol.
  EXPECT_FALSE((*client)->tick_by_tick(tws::stock_contract("AAPL"), std::string("All\0Last", 8), 0, false));
  // Still usable afterwards, and nothing of the refused requests went out.
  EXPECT_TRUE((*client)->market_depth(tws::stock_contract("AAPL"), 10, tws::Client::DepthRouting::Smart));
  // Waiting for the good request relies on in-order reading: any refused request sent before it
  // would already be recorded.
  ASSERT_TRUE(gw.wait_for_requests(peers::request::kReqMktDepth, 1));
  EXPECT_EQ(gw.requests().size(), 2u);  // START_API and the one good request
}

}  // namespace
