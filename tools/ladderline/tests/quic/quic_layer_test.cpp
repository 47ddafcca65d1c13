// The QUIC layer against the peers' server over loopback with real TLS.
#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic/quic.hpp"
#include "loopback_certificates.hpp"
#include "runtime/runtime.hpp"

namespace ladderline {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using quic::Bytes;
using quic::Connection;
using runtime::Awaitable;
using runtime::block_on;
using testing::LoopbackCertificates;

// The comma expression runs install() first and then keeps the address of get()'s result, so the
// loopback certificates exist during static initialisation, before any test body runs.
const auto* const certificates_env = (LoopbackCertificates::install(), &LoopbackCertificates::get());

// Client and server must offer the same ALPN for a handshake to succeed; the OtherProtocol refusal
// case below changes only the server's side.
constexpr std::string_view alpn = "quillmere-l2";

peers::QuicServerOptions server_options(std::string_view server_alpn = alpn,
                                        const peers::TestCertificate* cert = nullptr) {
  const auto& c = cert ? *cert : LoopbackCertificates::get().loopback();
  peers::QuicServerOptions o;
  o.alpn = std::string(server_alpn);
  o.cert_file = c.cert_file;
  o.key_file = c.key_file;
  return o;
}

// The name is what the client verifies the server certificate against, apart from the endpoint it
// dials, so a test can dial the same address while expecting a different name.
quic::Target target_of(const peers::QuicServer& server, std::string name = "127.0.0.1") {
  return quic::Target{server.endpoint(), std::move(name)};
}

// A failed connect becomes an exception, so the coroutine bodies only report handshake, stream and
// datagram errors; several tests never await handshake() and go straight to streams or datagrams.
Connection connect_ok(const quic::Target& t, std::string_view client_alpn = alpn) {
  auto c = Connection::connect(t, quic::ClientConfig{std::string(client_alpn)});
  if (!c) throw std::runtime_error(c.error());
  return std::move(c).value();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(QuicLayer, BidiStreamCarriesBytesBothWaysAndFinishes) {
  // The server reads in 3-byte pieces, so the 12 bytes of "hello, world" take four reads and
  // exercise reassembly across read_some calls; a zero-length read marks the client's finish.
  peers::QuicServer server(server_options(), [](Connection conn) -> Awaitable<void> {
    auto s = co_await conn.accept_bidi();
    if (!s) co_return;
    auto& [tx, rx] = s.value();
    std::string got;
    std::array<std::uint8_t, 3> buf;
    for (;;) {
      auto n = co_await rx.read_some(buf);
      if (!n || n.value() == 0) break;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
    }
    // The echo is written only after the client's finish has been seen, so the reply holds
    // everything the client sent.
    const std::string reply = "echo:" + got;
    (void)co_await tx.write_all(reply);
    (void)co_await tx.finish();
    // Awaiting closed keeps this handle alive until the client closes; returning earlier would
    // drop the last handle, and another test shows that this closes the connection.
    co_await conn.closed();
  });

  auto result = block_on([&]() -> Awaitable<std::string> {
    auto conn = connect_ok(target_of(server));
    auto hs = co_await conn.handshake();
    if (!hs) co_return "handshake: " + hs.error();
    auto s = co_await conn.open_bidi();
    if (!s) co_return "open: " + s.error();
    auto& [tx, rx] = s.value();
    if (auto w = co_await tx.write_all(std::string_view("hello, ")); !w) co_return "write: " + w.error();
    if (auto w = co_await tx.write_all(std::string_view("world")); !w) co_return "write: " + w.error();
    if (auto f = co_await tx.finish(); !f) co_return "finish: " + f.error();
    // read_exact(5) consumes "echo:". The loop then drains "hello, world" until read_some returns
    // 0 at the server's finish.
    auto head = co_await rx.read_exact(5);
    if (!head) co_return "read_exact: " + head.error();
    std::string out = text_of(head.value());
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      auto n = co_await rx.read_some(buf);
      if (!n) co_return "read_some: " + n.error();
      if (n.value() == 0) break;
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
    }
    // Once the stream has finished, read_exact(1) must fail, and its error text "stream finished
    // early" becomes the tail of the expected result.
    auto more = co_await rx.read_exact(1);
    out += more ? "|more" : "|" + more.error();
    conn.close(0, "shutdown");
    co_return out;
  }());
  EXPECT_EQ(result, "echo:hello, world|stream finished early");
}

TEST(QuicLayer, DatagramsArriveInOrderThenThePeersCloseReason) {
  constexpr int count = 200;
  peers::QuicServer server(server_options(), [](Connection conn) -> Awaitable<void> {
    if (!co_await conn.handshake()) co_return;
    std::vector<Bytes> batch;
    // The batch holds 200 datagrams "d0" to "d199" plus one empty one, so the client expects 202
    // entries: 201 datagrams, then the close error.
    for (int i = 0; i < count; ++i) batch.push_back(bytes_of("d" + std::to_string(i)));
    batch.push_back(Bytes{});  // an empty datagram is a datagram too
    auto sending = conn.send_datagrams(std::move(batch));
    // The close with code 7 is sent only when send_datagrams reports success, so every datagram is
    // queued before the close that ends the client's loop.
    if (co_await std::move(sending)) conn.close(7, "bye");
    co_await conn.closed();
  });

  auto got = block_on([&]() -> Awaitable<std::vector<std::string>> {
    auto conn = connect_ok(target_of(server));
    std::vector<std::string> out;
    for (;;) {
      // The loop ends only on an error; the test expects that error to be the peer's application
      // close, carrying its code and reason.
      auto d = co_await conn.recv_datagram();
      if (!d) {
        out.push_back("error: " + d.error());
        break;
      }
      out.push_back(text_of(d.value()));
    }
    co_return out;
  }());
  ASSERT_EQ(got.size(), count + 2u);
  for (int i = 0; i < count; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "d" + std::to_string(i));
  EXPECT_EQ(got[count], "");
  EXPECT_EQ(got.back(), "error: closed by peer: application error 7: bye");
}

// ngtcp2 0.12.1 never returns uni-stream credit by itself: past the first 100 streams a client
// that relies on it stalls.
TEST(QuicLayer, HundredsOfServerStreamsAllArrive) {
  // Three hundred streams go well past the first 100, so this passes only if the layer itself
  // returns uni-stream credit as streams are consumed.
  constexpr int count = 300;
  peers::QuicServer server(server_options(), [](Connection conn) -> Awaitable<void> {
    if (!co_await conn.handshake()) co_return;
    for (int i = 0; i < count; ++i) {
      // Each stream is opened, written and finished before the next is opened, so the client is
      // expected to receive them in order, s0 to s299.
      auto s = co_await conn.open_uni();
      if (!s) co_return;
      const std::string text = "s" + std::to_string(i);
      if (!co_await s.value().write_all(text)) co_return;
      if (!co_await s.value().finish()) co_return;
    }
    co_await conn.closed();
  });

  auto got = block_on([&]() -> Awaitable<std::vector<std::string>> {
    auto conn = connect_ok(target_of(server));
    std::vector<std::string> out;
    // Each stream is read to its end before the next is accepted. An accept error ends the loop
    // early and then fails the size check.
    while (out.size() < static_cast<std::size_t>(count)) {
      auto s = co_await conn.accept_uni();
      if (!s) {
        out.push_back("error: " + s.error());
        break;
      }
      std::string text;
      std::array<std::uint8_t, 16> buf;
      for (;;) {
        auto n = co_await s.value().read_some(buf);
        if (!n || n.value() == 0) break;
        text.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
      }
      out.push_back(text);
    }
    conn.close(0, "shutdown");
    co_return out;
  }());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "s" + std::to_string(i));
}

TEST(QuicLayer, LargeStreamPayloadIsReadExactly) {
  constexpr std::size_t size = 1'000'004;
  peers::QuicServer server(server_options(), [](Connection conn) -> Awaitable<void> {
    if (!co_await conn.handshake()) co_return;
    Bytes payload(size);
    // Byte i holds i*7 truncated to 8 bits (i=37 gives 259, stored as 3), so a dropped, repeated
    // or shifted chunk breaks the comparison.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto s = co_await conn.open_uni();
    if (!s) co_return;
    (void)co_await s.value().write_all(payload);
    (void)co_await s.value().finish();
    co_await conn.closed();
  });

  auto got = block_on([&]() -> Awaitable<quic::Result<Bytes>> {
    auto conn = connect_ok(target_of(server));
    auto s = co_await conn.accept_uni();
    if (!s) co_return quic::Error{s.error()};
    // read_exact must gather the whole payload across many packets and return exactly size bytes.
    // The connection is closed only after it has returned.
    auto r = co_await s.value().read_exact(size);
    conn.close(0, "shutdown");
    co_return r;
  }());
  ASSERT_TRUE(got) << got.error();
  bool same = true;
  // The loop stops at the first mismatch, so a corrupt payload yields one failed expectation
  // instead of one per byte.
  for (std::size_t i = 0; i < size && same; ++i) same = got.value()[i] == static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(same);
}

TEST(QuicLayer, ReleasingAStreamEarlyStopsTheSender) {
  // The promise carries the sender's last write outcome out of the server handler and is set
  // exactly once, after the write loop.
  std::promise<std::string> sender_saw;
  peers::QuicServer server(server_options(), [&](Connection conn) -> Awaitable<void> {
    if (!co_await conn.handshake()) co_return;
    auto s = co_await conn.open_uni();
    if (!s) co_return;
    // Two hundred chunks of 64 KiB come to 13,107,200 bytes.
    Bytes chunk(64 * 1024, 0x55);
    std::string outcome = "never stopped";
    // Far more than the client's window: the sender can only finish if the client keeps reading.
    for (int i = 0; i < 200; ++i) {
      auto w = co_await s.value().write_all(chunk);
      if (!w) {
        outcome = w.error();
        break;
      }
    }
    sender_saw.set_value(outcome);
    co_await conn.closed();
  });

  auto conn = block_on([&]() -> Awaitable<Connection> {
    auto conn = connect_ok(target_of(server));
    auto s = co_await conn.accept_uni();
    // Reading 4 bytes proves the stream arrived; the rest stays unread when the stream goes out of
    // scope.
    if (s) (void)co_await s.value().read_exact(4);
    co_return conn;  // the stream is released here, unread
  }());
  auto fut = sender_saw.get_future();
  // The ten-second bound ends the test if no stop reaches the sender, which would otherwise stay
  // blocked on flow control with the promise unset.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(fut.get(), HasSubstr("stream stopped by peer"));
  // The connection stays open until here, so the sender's failure can only come from the stream
  // stop and not from a connection close.
  conn.close(0, "shutdown");
}

// One round trip on a stream: afterwards the handshake is confirmed on both sides, and an
// application close is carried as such (before that QUIC sends it as a transport error).
Awaitable<bool> round_trip(Connection& conn) {
  // The result is true only when the 4-byte reply arrives; any failed step returns false at once.
  auto s = co_await conn.open_bidi();
  if (!s) co_return false;
  if (!co_await s.value().send.write_all(std::string_view("ping"))) co_return false;
  if (!co_await s.value().send.finish()) co_return false;
  co_return static_cast<bool>(co_await s.value().recv.read_exact(4));
}

// The promise is taken by reference, so it must outlive the handler; each test declares it before
// the server, which is therefore destroyed first.
Awaitable<void> answer_then_wait(Connection conn, std::promise<quic::PeerClose>& seen) {
  if (auto s = co_await conn.accept_bidi()) {
    (void)co_await s.value().recv.read_exact(4);
    (void)co_await s.value().send.write_all(std::string_view("pong"));
    (void)co_await s.value().send.finish();
  }
  co_await conn.closed();
  // The fallback {false, 999, "none"} stands for peer_close() holding nothing, and it fails the
  // application and code expectations below.
  seen.set_value(conn.peer_close().value_or(quic::PeerClose{false, 999, "none"}));
}

TEST(QuicLayer, ClientCloseCarriesCodeAndReason) {
  std::promise<quic::PeerClose> seen;
  peers::QuicServer server(server_options(), [&](Connection conn) { return answer_then_wait(conn, seen); });
  auto closed_at_once = block_on([&]() -> Awaitable<bool> {
    auto conn = connect_ok(target_of(server));
    if (!co_await round_trip(conn)) co_return false;
    conn.close(0, "shutdown");
    // Right after close(), the local side already reports closed with its own reason text
    // "closed", not the reason sent to the peer.
    co_return conn.is_closed() && conn.close_reason()->text == "closed";
  }());
  EXPECT_TRUE(closed_at_once);
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto pc = fut.get();
  // After the round trip, the peer sees an application close carrying exactly the code and reason
  // given to close().
  EXPECT_TRUE(pc.application);
  EXPECT_EQ(pc.code, 0u);
  EXPECT_EQ(pc.reason, "shutdown");
}

// Dropping every handle closes the connection: the peer sees code 0 without a reason.
TEST(QuicLayer, DroppingTheLastHandleClosesTheConnection) {
  std::promise<quic::PeerClose> seen;
  peers::QuicServer server(server_options(), [&](Connection conn) { return answer_then_wait(conn, seen); });
  const bool answered = block_on([&]() -> Awaitable<bool> {
    auto conn = connect_ok(target_of(server));
    // conn goes out of scope when this coroutine returns, dropping the only handle to the
    // connection.
    co_return co_await round_trip(conn);
  }());
  EXPECT_TRUE(answered);
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto pc = fut.get();
  EXPECT_TRUE(pc.application);
  EXPECT_EQ(pc.code, 0u);
  EXPECT_EQ(pc.reason, "");
}

// Each case changes one thing from a handshake that works (expected name, issuing CA or server
// ALPN) and gives a fragment of the error text.
struct RefusalCase {
  const char* name;
  const char* server_name;  // what the client expects the certificate to name
  bool foreign_ca;
  const char* server_alpn;
  // The handshake error must contain this text, and when it ends with '.', it must also end the
  // error.
  const char* expected;
};

class QuicHandshakeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QuicHandshakeRefusal, FailsTheHandshakeWithAReadableText) {
  const auto& c = GetParam();
  std::optional<peers::TestCa> other;
  peers::TestCertificate cert = LoopbackCertificates::get().loopback();
  if (c.foreign_ca) {
    other.emplace(LoopbackCertificates::get().dir() / "other-ca", "some other CA");
    cert = other->issue("foreign", {"relay.test", "127.0.0.1"});
  }
  peers::QuicServer server(server_options(c.server_alpn, &cert), [](Connection conn) -> Awaitable<void> {
    co_await conn.closed();
  });
  auto hs = block_on([&]() -> Awaitable<quic::Result<void>> {
    // connect_ok succeeds even in these cases; the refusal shows only in the awaited handshake.
    auto conn = connect_ok(target_of(server, c.server_name));
    co_return co_await conn.handshake();
  }());
  ASSERT_FALSE(hs);
  EXPECT_THAT(hs.error(), HasSubstr(c.expected));
  // A certificate refusal's reasons end the text, without GnuTLS's trailing blank.
  if (std::string_view(c.expected).ends_with('.')) {
    EXPECT_THAT(hs.error(), EndsWith(c.expected));
  }
}

// The last argument names each instance after its case, e.g.
// Cases/QuicHandshakeRefusal.FailsTheHandshakeWithAReadableText/WrongName.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicHandshakeRefusal,
    ::testing::Values(
        RefusalCase{"WrongName", "other.test", false, "quillmere-l2",
                    "certificate verification failed: The certificate is NOT trusted. The name in the certificate "
                    "does not match the expected."},
        RefusalCase{"WrongAddress", "127.0.0.2", false, "quillmere-l2", "does not match the expected."},
        RefusalCase{"UnknownCa", "relay.test", true, "quillmere-l2", "The certificate issuer is unknown."},
        RefusalCase{"OtherProtocol", "relay.test", false, "quillmere-tunnel",
                    "aborted by peer: TLS alert 120"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicLayer, NameMatchesTheCertificateByDnsName) {
  peers::QuicServer server(server_options(), [](Connection conn) -> Awaitable<void> { co_await conn.closed(); });
  auto hs = block_on([&]() -> Awaitable<quic::Result<void>> {
    auto conn = connect_ok(target_of(server, "relay.test"));
    auto r = co_await conn.handshake();
    conn.close(0, "shutdown");
    co_return r;
  }());
  EXPECT_TRUE(hs) << hs.error();
}

// The local endpoint follows the server's address family, so an IPv6 relay is reachable.
TEST(QuicLayer, ReachesAnIpv6Server) {
  auto options = server_options();
  options.address = boost::asio::ip::make_address("::1");
  std::unique_ptr<peers::QuicServer> server;
  // If the server cannot be created, for example on a host without IPv6 loopback, the test is
  // skipped instead of failed.
  try {
    server = std::make_unique<peers::QuicServer>(options, [](Connection conn) -> Awaitable<void> {
      co_await conn.closed();
    });
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto hs = block_on([&]() -> Awaitable<quic::Result<void>> {
    auto conn = connect_ok(quic::Target{server->endpoint(), "::1"});
    auto r = co_await conn.handshake();
    conn.close(0, "shutdown");
    co_return r;
  }());
  EXPECT_TRUE(hs) << hs.error();
  EXPECT_THAT(server->url(), HasSubstr("quic://[::1]:"));
}

}  // namespace
}  // namespace ladderline
