// The QUIC relay client: control lines, URL rules, the authentication reply and the reply reader,
// against the relay peer over loopback with real TLS.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed.hpp"
#include "log.hpp"
#include "quic/read_line.hpp"
#include "quic_client.hpp"
#include "reply_line.hpp"
#include "loopback_certificates.hpp"
#include "quic_relay.hpp"
#include "runtime/runtime.hpp"

namespace ladderline {
namespace {

using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::StartsWith;
using quic::Connection;
using runtime::Awaitable;
using runtime::block_on;
using testing::LoopbackCertificates;

// LoopbackCertificates::install() runs during static initialization, before any test body; the
// comma operator runs it first and then keeps the address that get() returns.
const auto* const certificates_env = (LoopbackCertificates::install(), &LoopbackCertificates::get());

// The inputs of one connection run, with the channels kept on the test's side.
struct RunInputs {
  // Members initialize in declaration order, so the channels and the shutdown signal exist before
  // the constructor body moves their parts into `in`.
  feed::RelayChannels channels = feed::open_relay_channels();
  // The signal's tx stays here so a test can set it; only its rx goes into `in`.
  feed::StopSignal shutdown = feed::shutdown_signal();
  quic_client::FeedInputs in;

  explicit RunInputs(std::string url, std::optional<std::string> key = std::nullopt) {
    in.quic_url = std::move(url);
    in.api_key = std::move(key);
    in.symbol = "AAPL";
    // After these moves, `channels` keeps only what was not moved. `feed_connected` is copied, not
    // moved, so the test can still read the flag the run sets.
    in.senders = std::move(channels.senders);
    in.control_rx = std::move(channels.control_rx);
    in.shutdown_rx = shutdown.rx;
    in.feed_connected = channels.feed_connected;
  }
  // block_on drives the whole run on this thread. The result is either success or the error text
  // that the tests compare.
  quic::Result<void> run() { return block_on(quic_client::connect_and_run(in)); }
};

peers::QuicRelayOptions relay_options() {
  peers::QuicRelayOptions o;
  o.certificate = LoopbackCertificates::get().loopback();
  return o;
}

// Each line is JSON without spaces, ending in one line feed. Quotes, backslashes, tabs and
// newlines in the key or symbol come out escaped.
TEST(QuicClientLines, ControlLinesAreCompactJsonWithALineFeed) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {reply_line::auth_line(""), "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {reply_line::auth_line("k\"e\\y"), "{\"action\":\"auth\",\"api_key\":\"k\\\"e\\\\y\"}\n"},
      {reply_line::auth_line("tab\tnl\n"), "{\"action\":\"auth\",\"api_key\":\"tab\\tnl\\n\"}\n"},
      {quic_client::subscribe_line("AAPL", feed::Levels::L2), "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"},
      {quic_client::subscribe_line("AAPL", feed::Levels::L1Only), "{\"action\":\"subscribe_l1\",\"symbol\":\"AAPL\"}\n"},
      {quic_client::subscribe_line("A\"B", feed::Levels::L2), "{\"action\":\"subscribe\",\"symbol\":\"A\\\"B\"}\n"},
      {quic_client::luld_line("BRK\\B"), "{\"action\":\"subscribe_luld\",\"symbol\":\"BRK\\\\B\"}\n"},
      {quic_client::set_depth_line("AAPL", 25), "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":25}\n"},
      {quic_client::set_depth_line("AAPL", -2147483647 - 1),
       "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":-2147483648}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
  // The empty-key auth line is 30 characters of JSON plus its line feed: 31 bytes.
  EXPECT_EQ(reply_line::auth_line("").size(), 31u);
}

// Every case fails before any connection is made, so no relay is needed. The prefix check is
// case-sensitive. The port text is everything after the last colon: a path stays part of it
// ('4433/x'), the colons inside [::1] are skipped ('x'), and 70000 is over the 16-bit range.
TEST(QuicClientUrl, MalformedUrlsFailWithTheirTexts) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"http://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic://127.0.0.1", "QUIC URL must include port: 127.0.0.1"},
      {"quic://127.0.0.1:4433/x", "Invalid port '4433/x': invalid digit found in string"},
      {"quic://127.0.0.1:70000", "Invalid port '70000': number too large to fit in target type"},
      {"quic://relay.test:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://[::1]:x", "Invalid port 'x': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    RunInputs r(c.url);
    auto result = r.run();
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), c.expected) << c.url;
  }
}

// An IP literal yields a Target whose address is already set; its server_name is the literal
// without brackets. A host name yields a HostPort, which is resolved only when the run starts.
TEST(QuicClientUrl, IpAddressesNeedNoLookupAndNamesAreResolved) {
  auto v6 = quic::parse_url("quic://[::1]:4433");
  ASSERT_TRUE(v6);
  auto& t6 = std::get<quic::Target>(v6.value());
  EXPECT_EQ(quic::format_address(t6.address), "[::1]:4433");
  EXPECT_EQ(t6.server_name, "::1");

  auto v4 = quic::parse_url("quic://127.0.0.1:4433");
  ASSERT_TRUE(v4);
  EXPECT_EQ(std::get<quic::Target>(v4.value()).server_name, "127.0.0.1");

  auto named = quic::parse_url("quic://relay.quillmere.example:443");
  ASSERT_TRUE(named);
  const auto& hp = std::get<quic::HostPort>(named.value());
  EXPECT_EQ(hp.host, "relay.quillmere.example");
  EXPECT_EQ(hp.port, 443);

  // Names under .invalid are reserved never to resolve. Only the prefix is checked because the
  // resolver's own message follows it and varies.
  RunInputs r("quic://no-such-host.invalid:4433");
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("DNS resolution failed for 'no-such-host.invalid': "));
}

// read_line against a real stream: the peer writes the bytes, then finishes the stream.
TEST(QuicClientReadLine, ReadsOneLineWithinItsLimits) {
  struct Case {
    std::string name;
    std::string sent;
    std::string expected;  // the line, or the error text
    bool ok;
  };
  // The 4096-byte limit counts the line without its line feed. For malformed UTF-8, the error
  // gives the index where the bad sequence starts within the line.
  const std::vector<Case> cases = {
      {"plain", "{\"status\":\"ok\"}\nrest", "{\"status\":\"ok\"}", true},
      {"empty", "\n", "", true},
      {"at the limit", std::string(4096, 'a') + "\n", std::string(4096, 'a'), true},
      {"over the limit", std::string(4097, 'a') + "\n", "Response too large", false},
      {"cut short", "no line feed", "read_line failed: stream finished early", false},
      {"bad byte", "ab\xff\n", "invalid utf-8 sequence of 1 bytes from index 2", false},
      {"bad continuation", "a\xe2\x82(\n", "invalid utf-8 sequence of 2 bytes from index 1", false},
      {"incomplete", "ok\xe2\x82\n", "incomplete utf-8 byte sequence from index 2", false},
      {"multibyte", "caf\xc3\xa9 \xe2\x82\xac\n", "caf\xc3\xa9 \xe2\x82\xac", true},
  };
  for (const auto& c : cases) {
    // A bare server is used rather than the relay, so the stream carries exactly `sent`. Its ALPN
    // must match the one the client offers below.
    peers::QuicServerOptions options;
    options.alpn = "quillmere-l2";
    options.cert_file = LoopbackCertificates::get().loopback().cert_file;
    options.key_file = LoopbackCertificates::get().loopback().key_file;
    // The bytes are copied so the handler captures its own string by value.
    const std::string sent = c.sent;
    peers::QuicServer server(options, [sent](Connection conn) -> Awaitable<void> {
      // The stream is finished after writing. That end-of-stream is what makes "cut short" fail
      // instead of waiting.
      auto s = co_await conn.open_uni();
      if (s) {
        (void)co_await s.value().write_all(sent);
        (void)co_await s.value().finish();
      }
      // The server waits for the client's close so the connection lasts until the client has read
      // the stream.
      co_await conn.closed();
    });
    struct Outcome {
      quic::Result<std::string> line;
      std::string after;
    };
    auto outcome = block_on([&]() -> Awaitable<Outcome> {
      auto started = Connection::connect(quic::Target{server.endpoint(), "127.0.0.1"}, {"quillmere-l2"});
      if (!started) co_return Outcome{quic::Error{started.error()}, ""};
      auto conn = std::move(started).value();
      auto s = co_await conn.accept_uni();
      if (!s) co_return Outcome{quic::Error{s.error()}, ""};
      auto line = co_await quic::read_line(s.value());
      Outcome out{std::move(line), ""};
      if (out.line) {
        // Nothing after the line feed was consumed.
        auto rest = co_await s.value().read_exact(4);
        if (rest) out.after.assign(rest.value().begin(), rest.value().end());
      }
      // This close ends the server's closed() wait.
      conn.close(0, "shutdown");
      co_return out;
    }());
    if (c.ok) {
      ASSERT_TRUE(outcome.line) << c.name << ": " << outcome.line.error();
      EXPECT_EQ(outcome.line.value(), c.expected) << c.name;
    } else {
      ASSERT_FALSE(outcome.line) << c.name;
      EXPECT_EQ(outcome.line.error(), c.expected) << c.name;
    }
    if (c.name == "plain") {
      EXPECT_EQ(outcome.after, "rest");
    }
  }
}

// The reply is exactly `length` bytes long: the head is 22 bytes and the tail 2, so 4096 gets 4072
// 'x'. The length must be at least 24, or the size_t subtraction wraps.
std::string padded_ok_reply(std::size_t length) {
  const std::string head = "{\"status\":\"ok\",\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// A reply is accepted only if status holds the JSON string "ok": "OK" and the bare word ok are
// refused. The failure text quotes the whole reply line without its line feed.
TEST(QuicClientAuth, TheReplyMustHoldTheJsonStringOk) {
  struct Case {
    std::string name;
    std::optional<std::string> reply_line;  // without its line feed
    std::string expected;                   // run error, or "" for accepted
  };
  const std::vector<Case> cases = {
      {"ok", "{\"status\":\"ok\"}", ""},
      {"4096 bytes", padded_ok_reply(4096), ""},
      {"4097 bytes", padded_ok_reply(4097), "Response too large"},
      {"capitals", "{\"status\":\"OK\"}", "QUIC auth failed: {\"status\":\"OK\"}"},
      {"refused", "{\"status\":\"error\",\"message\":\"invalid key\"}",
       "QUIC auth failed: {\"status\":\"error\",\"message\":\"invalid key\"}"},
      {"bare word", "ok", "QUIC auth failed: ok"},
  };
  for (const auto& c : cases) {
    auto options = relay_options();
    // The script closes with code 0 "done" right after authentication. An accepted run therefore
    // still ends in error, from the datagram reader seeing the peer's close.
    options.auth_reply = *c.reply_line + "\n";
    options.script = {peers::RelayStep::close(0, "done")};
    peers::QuicRelay relay(options);
    log::Capture cap;
    RunInputs r(relay.url(), "secret-key");
    auto result = r.run();
    ASSERT_FALSE(result) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(cap.contains("INFO ladderline::quic_client: L2 QUIC: authenticated and subscribed to AAPL")) << c.name;
      EXPECT_EQ(result.error(), "QUIC datagram read error: closed by peer: application error 0: done") << c.name;
      EXPECT_TRUE(cap.contains("ERROR ladderline::quic_client: QUIC datagram read error: closed by peer: "
                               "application error 0: done"))
          << c.name;
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.name;
      // A refused reply leaves the flag false, because the run never reaches the subscribed state.
      EXPECT_FALSE(r.in.feed_connected->load()) << c.name;
    }
    // The API key never appears in a log line, whether authentication is accepted or refused.
    for (const auto& line : cap.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-key")));
    ASSERT_TRUE(relay.wait_for_lines(1));
    // In every case the relay receives the auth line with the key, escaped as in the control-line
    // test.
    EXPECT_EQ(relay.lines().front(), "{\"action\":\"auth\",\"api_key\":\"secret-key\"}\n") << c.name;
  }
}

// A relay that never answers holds the run at most for the reply limit; the run then fails and
// drops its connection.
TEST(QuicClientAuth, TheReplyWaitIsBounded) {
  auto options = relay_options();
  options.auth_reply = std::nullopt;
  peers::QuicRelay relay(options);
  RunInputs r(relay.url());
  // The short limit keeps the wait brief; the run then fails with the timeout text.
  r.in.auth_reply_timeout = std::chrono::milliseconds(200);
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "QUIC auth reply timed out");
  // After the timeout the client closes the connection itself, with application code 0.
  ASSERT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_TRUE(relay.client_closes().front().application);
  EXPECT_EQ(relay.client_closes().front().code, 0u);
  EXPECT_FALSE(r.in.feed_connected->load());
}

// Every wait between the handshake and the receive loop gives way to the shutdown signal, and
// the run then ends as the receive loop ends it: the shutdown line and the "shutdown" close.
TEST(QuicClientAuth, ShutdownBeforeTheReceiveLoopClosesWithShutdown) {
  struct Case {
    std::string name;
    std::function<void(peers::QuicRelayOptions&)> relay;
    bool luld;
    std::string reached;  // a log line once the run waits there
    std::size_t lines;    // or the control lines the relay has seen by then
  };
  // Each case stalls the run at a different wait. No bidirectional streams stalls it opening the
  // control stream, before any line. No reply stalls it after the auth line. In the last two, the
  // relay reads that many lines after the auth line, and an 8-byte window holds back the next
  // subscription line.
  const std::vector<Case> cases = {
      {"opening the control stream", [](auto& o) { o.client_bidi_streams = 0; }, false,
       "INFO ladderline::quic_client: L2 QUIC: connected to", 0},
      {"awaiting the reply", [](auto& o) { o.auth_reply = std::nullopt; }, false, "", 1},
      {"writing the subscription", [](auto& o) { o.control_window = 8; o.read_lines = 0; }, false, "", 1},
      {"writing the LULD subscription", [](auto& o) { o.control_window = 8; o.read_lines = 1; }, true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = relay_options();
    c.relay(options);
    peers::QuicRelay relay(options);
    log::Capture cap;
    RunInputs r(relay.url());
    r.in.luld_enabled = c.luld;
    // The run is spawned, not blocked on, so the test can choose when to signal. The coroutine
    // expects success, because a shutdown counts as a clean end.
    auto running = runtime::spawn([](quic_client::FeedInputs* in) -> Awaitable<void> {
      auto result = co_await quic_client::connect_and_run(*in);
      EXPECT_TRUE(result) << result.error();
    }(&r.in));
    // In the stream-opening case no control line exists yet, so the log line is the only sign the
    // run has reached that wait.
    if (!c.reached.empty()) {
      ASSERT_TRUE(cap.wait_for(c.reached));
    }
    ASSERT_TRUE(relay.wait_for_lines(c.lines));
    r.shutdown.tx.set(true);
    block_on(running.join());
    ASSERT_TRUE(relay.wait_for_client_closes(1));
    const auto close = relay.client_closes().front();
    EXPECT_TRUE(close.application);
    EXPECT_EQ(close.code, 0u);
    EXPECT_EQ(close.reason, "shutdown");
    EXPECT_TRUE(cap.contains(" INFO ladderline::quic_client: L2 QUIC: shutdown signal for AAPL"));
    // No case reaches the receive loop, so the subscribed message never appears. The relay has
    // seen no more lines than when the signal was set.
    EXPECT_FALSE(cap.contains("authenticated and subscribed"));
    EXPECT_EQ(relay.lines().size(), c.lines);
    EXPECT_FALSE(r.in.feed_connected->load());
  }
}

TEST(QuicClientTls, ServerCertificateMustMatchTheNameAndATrustedCa) {
  // The foreign CA lives in its own directory and is not trusted by the client.
  peers::TestCa foreign_ca(LoopbackCertificates::get().dir() / "foreign-ca", "not trusted");
  struct Case {
    std::string name;
    peers::TestCertificate cert;
    std::string host;  // what the URL names
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown CA", foreign_ca.issue("foreign", {"127.0.0.1"}), "127.0.0.1",
       "The certificate issuer is unknown"},
      {"other name", LoopbackCertificates::get().loopback(), "localhost",
       "The name in the certificate does not match the expected"},
  };
  for (const auto& c : cases) {
    auto options = relay_options();
    options.certificate = c.cert;
    peers::QuicRelay relay(options);
    // The "other name" case means something only if localhost resolves to IPv4 loopback, where the
    // relay listens; otherwise the case is skipped.
    if (c.host == "localhost") {
      auto first = block_on(quic::resolve_url("quic://localhost:1"));
      if (!first || !first.value().address.address().is_loopback() || !first.value().address.address().is_v4()) {
        continue;  // localhost does not lead to 127.0.0.1 here
      }
    }
    RunInputs r("quic://" + c.host + ":" + std::to_string(relay.endpoint().port()));
    auto result = r.run();
    ASSERT_FALSE(result) << c.name;
    // The error has a fixed handshake prefix, the verifier's specific reason, and a closing
    // period.
    EXPECT_THAT(result.error(), HasSubstr("the cryptographic handshake failed: certificate verification failed"))
        << c.name;
    EXPECT_THAT(result.error(), HasSubstr(c.expected)) << c.name;
    EXPECT_THAT(result.error(), EndsWith(".")) << c.name;
    // The handshake failed before the control stream, so the relay received no lines.
    EXPECT_EQ(relay.lines().size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace ladderline
