// The tunnel against the gateway peer over loopback with real QUIC and TLS, and a real TCP
// service behind the gateway.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "tunnel_client.hpp"
#include "tunnel_fixture.hpp"

namespace ladderline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using runtime::Awaitable;
using testing::Client;
using testing::gateway_options;
using testing::refused_within;
using testing::LoopbackCertificates;
using tunnel_client::tcp;

// The comma expression installs the loopback certificates during static initialisation, before any
// test body runs, and keeps a pointer to them.
const auto* const certificates_env = (LoopbackCertificates::install(), &LoopbackCertificates::get());

constexpr std::string_view key = "tunnel-test-key";
// The log target that precedes every line from the tunnel client; the tests match whole lines with
// it.
constexpr std::string_view prefix = "ladderline::tunnel_client: ";

// One started tunnel with its shutdown signal and a view of its connection slot.
struct Tunnel {
  // Each Tunnel has its own shutdown signal, so tests can stop one tunnel and check the result.
  feed::StopSignal shutdown = feed::shutdown_signal();
  // The slot is handed to start_tunnel, so the test reads the same connection entry the tunnel
  // uses.
  tunnel_client::SharedSlot slot = std::make_shared<tunnel_client::ConnectionSlot>();
  tcp::endpoint address;

  explicit Tunnel(const std::string& url, std::string api_key = std::string(key), std::string service = "ibkr",
                  std::chrono::milliseconds reply_timeout = tunnel_client::reply_limit) {
    auto started = tunnel_client::start_tunnel(url, std::move(api_key), std::move(service), shutdown.rx,
                                               {reply_timeout, slot});
    // A failed start becomes an exception, which fails the test at the point where the Tunnel is
    // built.
    if (!started) throw std::runtime_error(started.error());
    address = started.value();
  }
  // Setting the signal when the object goes away ends the tunnel's loop along with the test.
  ~Tunnel() { shutdown.tx.set(true); }

  // The connection in the slot, when there is one.
  std::optional<quic::Connection> slot_connection() {
    // The slot is guarded by an async lock, so the test thread reads it through block_on.
    return runtime::block_on(peek(slot));
  }
  static Awaitable<std::optional<quic::Connection>> peek(tunnel_client::SharedSlot slot) {
    auto guard = co_await slot->lock();
    // An empty slot means no session has set up a connection yet.
    if (!*guard) co_return std::nullopt;
    co_return (*guard)->connection;
  }
};

Awaitable<void> await_closed(quic::Connection conn) { co_await conn.closed(); }

Awaitable<bool> closed_within(quic::Connection conn, std::chrono::milliseconds limit) {
  // The wait for closed() runs as its own task, so Select can wait on it and abort it at the
  // deadline.
  auto waiting = runtime::spawn(await_closed(std::move(conn)));
  const auto deadline = runtime::Clock::now() + limit;
  runtime::Select sel;
  for (;;) {
    sel.arm(waiting);
    // Checked after arming, so a finish between the check and the wait still wakes the loop.
    if (waiting.finished()) co_return true;
    if (runtime::Clock::now() >= deadline) {
      // On timeout the waiter is aborted and joined, so it does not outlive the call.
      waiting.abort();
      co_await waiting.join();
      co_return false;
    }
    co_await sel.wait_until(deadline);
  }
}

// Waits until the client side has seen the gateway drop the shared connection.
void drop_and_wait(peers::TunnelGateway& gateway, Tunnel& tunnel) {
  // The connection is fetched before the drop, so the wait is on the connection that gets dropped.
  auto conn = tunnel.slot_connection();
  ASSERT_TRUE(conn);
  gateway.drop_connections();
  ASSERT_TRUE(runtime::block_on(closed_within(*conn, std::chrono::seconds(10))));
}

void expect_echo(Client& c, const std::string& payload) {
  ASSERT_TRUE(c.send(payload));
  // read stops at the payload size, so the check sees exactly one echo.
  EXPECT_EQ(c.read(payload.size()), payload);
}

std::string session_failure(const Client& c, const std::string& error) {
  // The full text of the line the tunnel logs when a session ends with an error.
  return std::string(prefix) + "Tunnel session from " + c.local_address() + " ended: " + error;
}

TEST(TunnelStart, ListensOnLoopbackAndConnectsOnlyForTheFirstTcpConnection) {
  log::Capture cap;
  peers::TcpService service;
  // A key that needs escaping: the gateway only lets it pass when the line is valid JSON.
  const std::string tricky_key = "k\"e\\y";
  auto options = gateway_options(service.endpoint());
  options.api_key = tricky_key;
  peers::TunnelGateway gateway(options);
  Tunnel tunnel(gateway.url(), tricky_key);

  EXPECT_EQ(tunnel.address.address().to_string(), "127.0.0.1");
  EXPECT_GT(tunnel.address.port(), 0);
  const std::string bound = "127.0.0.1:" + std::to_string(tunnel.address.port());
  EXPECT_TRUE(cap.contains(std::string(prefix) + "Tunnel listener bound on " + bound));
  // No QUIC connection exists before the first TCP client, and the slot is still empty.
  EXPECT_EQ(gateway.connections(), 0u);
  EXPECT_FALSE(tunnel.slot_connection());

  Client c(tunnel.address);
  expect_echo(c, "ping through the tunnel");
  EXPECT_EQ(gateway.connections(), 1u);
  // The gateway saw the key escaped in JSON, and the service line follows the auth line.
  EXPECT_THAT(gateway.auth_lines(), ElementsAre(R"({"action":"auth","api_key":"k\"e\\y"})"));
  EXPECT_THAT(gateway.service_lines(), ElementsAre(R"({"service":"ibkr"})"));

  const std::string server = quic::format_address(gateway.endpoint());
  const auto info = [&](const std::string& text) { return " INFO " + std::string(prefix) + text; };
  EXPECT_THAT(cap.matching(info("Tunnel connecting to " + gateway.url() + " (" + server + ")")), SizeIs(1));
  EXPECT_THAT(cap.matching(info("Tunnel QUIC connected to " + server)), SizeIs(1));
  EXPECT_THAT(cap.matching(info("Tunnel authenticated with " + gateway.url())), SizeIs(1));
  // Neither the raw key nor its escaped form may appear in any log line.
  for (const auto& line : cap.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("k\"e"))) << "the key reached the log";
    EXPECT_THAT(line, ::testing::Not(HasSubstr("k\\\"e"))) << "the key reached the log";
  }
}

TEST(TunnelSessions, SimultaneousConnectionsShareOneQuicConnectionAndOneAuthentication) {
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());

  // All connect before any session has a connection, so they race for the empty slot.
  std::vector<std::unique_ptr<Client>> clients;
  // All three connect before any of them sends.
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(tunnel.address));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clients[i]->send("client " + std::to_string(i) + " says hello"));
  for (int i = 0; i < 3; ++i) {
    const std::string expected = "client " + std::to_string(i) + " says hello";
    EXPECT_EQ(clients[i]->read(expected.size()), expected);
  }
  // One QUIC connection with one auth line carries all three sessions. Each session still sends
  // its own service line and opens its own TCP connection to the service.
  EXPECT_EQ(gateway.connections(), 1u);
  EXPECT_THAT(gateway.auth_lines(), SizeIs(1));
  EXPECT_THAT(gateway.service_lines(), SizeIs(3));
  EXPECT_EQ(service.connections(), 3u);
}

TEST(TunnelSessions, SessionsInTurnOutnumberingTheStreamLimitStillShareTheConnection) {
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());

  // The gateway allows 100 open streams; each ended session must give its stream back.
  constexpr int sessions = 150;
  for (int i = 0; i < sessions; ++i) {
    Client c(tunnel.address);
    ASSERT_TRUE(c.send("session " + std::to_string(i)));
    // The half-close lets the echo finish and the stream end, so read_to_end sees an orderly end.
    c.shutdown_send();
    const auto rest = c.read_to_end();
    ASSERT_EQ(rest.data, "session " + std::to_string(i));
    ASSERT_TRUE(rest.ended);
  }
  EXPECT_EQ(gateway.connections(), 1u);
  EXPECT_THAT(gateway.service_lines(), SizeIs(sessions));
}

TEST(TunnelSessions, ServiceBytesSentWithTheConnectedLineReachTheClient) {
  peers::TcpServiceOptions greeting;
  greeting.greeting = "HELLO from the service\n";
  peers::TcpService service(greeting);
  auto options = gateway_options(service.endpoint());
  // The gateway sends the service's first bytes together with its connected line. The tunnel must
  // pass them on and not drop them with the reply.
  options.bundle_first_service_bytes = true;
  peers::TunnelGateway gateway(options);
  Tunnel tunnel(gateway.url());

  Client c(tunnel.address);
  // 23 is the exact length of the greeting, newline included.
  EXPECT_EQ(c.read(23), "HELLO from the service\n");
  expect_echo(c, "and the pipe goes on");
}

TEST(TunnelPipe, ClientEndOfStreamStillLetsTheServiceAnswer) {
  peers::TcpServiceOptions answering;
  answering.trailer = "BYE";
  peers::TcpService service(answering);
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());

  Client c(tunnel.address);
  ASSERT_TRUE(c.send("last words"));
  // Half-closing the client side must still let the service's trailer come back after the echo.
  c.shutdown_send();
  const auto rest = c.read_to_end();
  EXPECT_EQ(rest.data, "last wordsBYE");
  EXPECT_TRUE(rest.ended);
  ASSERT_TRUE(service.wait_for_finished(1));
  // The service saw exactly the client's bytes before its input ended.
  EXPECT_THAT(service.finished_inputs(), ElementsAre("last words"));
}

TEST(TunnelPipe, ServiceEndOfStreamStillCarriesClientBytes) {
  peers::TcpServiceOptions closing;
  closing.greeting = "HELLO";
  // The service ends its sending side after the greeting and does not echo. The client's direction
  // must stay open.
  closing.close_send_after_greeting = true;
  closing.echo = false;
  peers::TcpService service(closing);
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());

  Client c(tunnel.address);
  const auto greeting = c.read_to_end();
  EXPECT_EQ(greeting.data, "HELLO");
  EXPECT_TRUE(greeting.ended);
  ASSERT_TRUE(c.send("sent after the service's end"));
  c.shutdown_send();
  ASSERT_TRUE(service.wait_for_finished(1));
  EXPECT_THAT(service.finished_inputs(), ElementsAre("sent after the service's end"));
}

TEST(TunnelConnection, LostConnectionIsReplacedByTheNextSession) {
  log::Capture cap;
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());
  const std::string lost = std::string(prefix) + "Tunnel QUIC connection lost, reconnecting...";

  {
    Client first(tunnel.address);
    expect_echo(first, "one");
  }
  drop_and_wait(gateway, tunnel);
  // The drop alone logs no loss. The loss is seen only when a later session finds the connection
  // closed.
  EXPECT_THAT(cap.matching(lost), SizeIs(0));

  Client second(tunnel.address);
  expect_echo(second, "two");
  EXPECT_THAT(cap.matching(lost), SizeIs(1));
  EXPECT_THAT(cap.matching(" INFO " + lost), SizeIs(1));
  EXPECT_EQ(gateway.connections(), 2u);
  EXPECT_THAT(gateway.auth_lines(), SizeIs(2));

  // A failed replacement leaves the closed connection in the slot, to be found closed again.
  drop_and_wait(gateway, tunnel);
  const auto closed = tunnel.slot_connection();
  // With a key the gateway no longer accepts, every reconnect fails its auth.
  gateway.set_api_key("another key");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Client refused(tunnel.address);
    // A refused session closes the client's stream without any data.
    EXPECT_EQ(refused.read_to_end().data, "");
    ASSERT_TRUE(cap.wait_for(session_failure(refused, "Tunnel auth failed: ")));
    // Each failed attempt finds the closed connection again and logs the loss once more, so the
    // count is 1 plus the attempt number.
    EXPECT_THAT(cap.matching(lost), SizeIs(1 + attempt));
    const auto still = tunnel.slot_connection();
    ASSERT_TRUE(still);
    // Same core: the failed attempt left the old closed connection in the slot.
    EXPECT_EQ(still->core(), closed->core());
  }

  gateway.set_api_key(std::string(key));
  Client again(tunnel.address);
  expect_echo(again, "three");
  // Four losses and five QUIC connections: the first connection, the replacement after the first
  // drop, two failed attempts, and the final one.
  EXPECT_THAT(cap.matching(lost), SizeIs(4));
  EXPECT_EQ(gateway.connections(), 5u);
}

TEST(TunnelConnection, RefusedKeyFailsEverySessionAndLeavesTheSlotEmpty) {
  log::Capture cap;
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  // The tunnel is started with a key the gateway refuses.
  Tunnel tunnel(gateway.url(), "wrong key");

  Client a(tunnel.address);
  Client b(tunnel.address);
  for (Client* c : {&a, &b}) {
    const auto rest = c->read_to_end();
    EXPECT_EQ(rest.data, "");
    EXPECT_TRUE(rest.ended);
    EXPECT_TRUE(cap.wait_for(session_failure(
        *c, R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})")));
  }
  EXPECT_THAT(cap.matching(" WARN " + std::string(prefix) + "Tunnel session from "), SizeIs(2));
  // Each session tried again for itself.
  EXPECT_EQ(gateway.connections(), 2u);
  // A session that fails to authenticate leaves nothing in the slot, and no session reaches the
  // service.
  EXPECT_FALSE(tunnel.slot_connection());
  EXPECT_EQ(service.connections(), 0u);
}

struct ReplyCase {
  const char* name;
  std::optional<std::string> auth_reply;
  std::optional<std::string> connected_reply;
  std::string service = "ibkr";
  // Expected end of the session line; empty means the echo must pass.
  std::string failure;  // empty: the pipe works
};

// Prints only the case name when gtest shows a parameter.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class TunnelReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TunnelReplies, DecideWhetherTheSessionPipes) {
  const auto& p = GetParam();
  log::Capture cap;
  peers::TcpService service;
  auto options = gateway_options(service.endpoint());
  options.auth_ok_reply = p.auth_reply;
  options.connected_reply = p.connected_reply;
  peers::TunnelGateway gateway(options);
  Tunnel tunnel(gateway.url(), std::string(key), p.service);

  Client c(tunnel.address);
  if (p.failure.empty()) {
    expect_echo(c, "piped");
    return;
  }
  const auto rest = c.read_to_end();
  EXPECT_EQ(rest.data, "");
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(cap.wait_for(session_failure(c, p.failure)));
  EXPECT_THAT(cap.matching(" WARN " + session_failure(c, p.failure)), SizeIs(1));
}

// The cases fix the acceptance rule. An auth reply passes when it contains a quoted lowercase "ok"
// anywhere, and a service reply passes when it contains a quoted "connected". Capitals, missing
// quotes or other text fail the session, and the log carries the reply.
INSTANTIATE_TEST_SUITE_P(
    Lines, TunnelReplies,
    ::testing::Values(
        ReplyCase{"StatusOk", R"({"status":"ok"})", R"({"status":"connected"})", "ibkr", ""},
        ReplyCase{"OkAnywhereInTheLine", R"({"result":"ok","detail":"welcome"})", R"(["connected"])", "ibkr", ""},
        ReplyCase{"OkInCapitals", R"({"status":"OK"})", R"({"status":"connected"})", "ibkr",
                  R"(Tunnel auth failed: {"status":"OK"})"},
        ReplyCase{"OkWithoutQuotes", "status: ok", R"({"status":"connected"})", "ibkr",
                  "Tunnel auth failed: status: ok"},
        ReplyCase{"ConnectedWithoutQuotes", R"({"status":"ok"})", "connected", "ibkr",
                  "Tunnel handshake failed: connected"},
        ReplyCase{"NotConnected", R"({"status":"ok"})", R"({"status":"not connected"})", "ibkr",
                  R"(Tunnel handshake failed: {"status":"not connected"})"},
        ReplyCase{"UnknownService", R"({"status":"ok"})", R"({"status":"connected"})", "nosuch",
                  R"(Tunnel handshake failed: {"status":"error","message":"service unavailable"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentCase {
  const char* name;
  bool auth_answered;
  std::string failure;
  // A missing auth reply leaves no connection to share, so each of the two sessions opens its own.
  // A missing service reply comes after auth, so both share one connection.
  std::size_t quic_connections;  // for two sessions
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class TunnelSilentGateway : public ::testing::TestWithParam<SilentCase> {};

TEST_P(TunnelSilentGateway, RepliesAreWaitedForOnlySoLong) {
  // The default bound is 10s. This test scales it down to 300ms when it starts the Tunnel.
  static_assert(tunnel_client::reply_limit == std::chrono::seconds(10));
  const auto& p = GetParam();
  log::Capture cap;
  peers::TcpService service;
  auto options = gateway_options(service.endpoint());
  if (!p.auth_answered) options.auth_ok_reply.reset();
  // The connected reply is withheld in both cases. Only the auth reply differs.
  options.connected_reply.reset();
  peers::TunnelGateway gateway(options);
  Tunnel tunnel(gateway.url(), std::string(key), "ibkr", std::chrono::milliseconds(300));

  Client a(tunnel.address);
  Client b(tunnel.address);
  for (Client* c : {&a, &b}) {
    EXPECT_TRUE(c->read_to_end().ended);
    EXPECT_TRUE(cap.wait_for(session_failure(*c, p.failure)));
  }
  EXPECT_EQ(gateway.connections(), p.quic_connections);

  // Nothing holds the slot any more, so the shutdown step completes.
  tunnel.shutdown.tx.set(true);
  EXPECT_TRUE(cap.wait_for(std::string(prefix) + "Tunnel accept loop shutting down"));
  // Once the loop ends, the listener closes and new connections are refused.
  EXPECT_TRUE(refused_within(tunnel.address));
}

INSTANTIATE_TEST_SUITE_P(Waits, TunnelSilentGateway,
                         ::testing::Values(SilentCase{"Auth", false, "Tunnel auth reply timed out", 2},
                                           SilentCase{"Service", true, "Tunnel service reply timed out", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelConnection, UnusableUrlFailsTheSession) {
  log::Capture cap;
  const std::pair<std::string, std::string> cases[] = {
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic://127.0.0.1", "QUIC URL must include port: 127.0.0.1"},
  };
  for (const auto& [url, failure] : cases) {
    // The Tunnel starts even with an unusable URL. The error shows up only when a session tries to
    // connect.
    Tunnel tunnel(url);
    Client c(tunnel.address);
    EXPECT_TRUE(c.read_to_end().ended) << url;
    EXPECT_TRUE(cap.wait_for(session_failure(c, failure))) << url;
  }
}

TEST(TunnelShutdown, WithoutAConnectionEndsTheLoopAndClosesTheListener) {
  log::Capture cap;
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());

  tunnel.shutdown.tx.set(true);
  EXPECT_TRUE(cap.wait_for(" INFO " + std::string(prefix) + "Tunnel accept loop shutting down"));
  EXPECT_TRUE(refused_within(tunnel.address));
  // Shutdown before any client never opens a QUIC connection.
  EXPECT_EQ(gateway.connections(), 0u);
}

TEST(TunnelShutdown, ClosesTheSharedConnectionWithCodeZeroAndShutdown) {
  log::Capture cap;
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());
  Client c(tunnel.address);
  expect_echo(c, "before shutdown");

  tunnel.shutdown.tx.set(true);
  // The gateway records how the client closed the connection; the test waits for that record.
  ASSERT_TRUE(gateway.wait_for_client_closes(1));
  const auto closes = gateway.client_closes();
  EXPECT_TRUE(closes[0].application);
  EXPECT_EQ(closes[0].code, 0u);
  EXPECT_EQ(closes[0].reason, "shutdown");
  // Shutdown also empties the slot.
  EXPECT_FALSE(tunnel.slot_connection());
  // The running session's stream fails with the connection, which ends the client's stream.
  EXPECT_TRUE(c.read_to_end().ended);
  EXPECT_TRUE(refused_within(tunnel.address));
}

// Takes every free descriptor, so the next accept fails with "Too many open files".
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // The soft limit is lowered to at most 4096, so filling the table takes few calls. The saved
    // limits are restored in release.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      // dup repeats until it fails, which leaves no free descriptor in the process.
      const int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { release(); }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST(TunnelAccept, ErrorEndsTheLoopWhileRunningSessionsGoOn) {
  log::Capture cap;
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  Tunnel tunnel(gateway.url());
  Client running(tunnel.address);
  expect_echo(running, "before the accept error");

  Client rejected;  // its descriptor exists before the table is full
  {
    DescriptorExhaustion full;
    // The kernel completes the TCP connect on the listener's backlog. The tunnel's accept then
    // fails for lack of a descriptor.
    ASSERT_TRUE(rejected.connect(tunnel.address));
    ASSERT_TRUE(cap.wait_for(" WARN " + std::string(prefix) + "Tunnel accept error: Too many open files"));
  }
  // The accept error ended the loop, so the listener closes.
  EXPECT_TRUE(refused_within(tunnel.address));
  // The session that was already running keeps its pipe and its connection.
  expect_echo(running, "after the accept error");
  EXPECT_EQ(gateway.connections(), 1u);
  EXPECT_TRUE(tunnel.slot_connection());
}

TEST(TunnelStart, AListenerThatCannotBeBoundKeepsItsTextAndLogsTheCause) {
  log::Capture cap;
  auto shutdown = feed::shutdown_signal();
  // A placeholder error, so the checks below only pass if start_tunnel overwrote the value.
  quic::Result<tcp::endpoint> started = quic::Error{"not tried"};
  // The runtime's own descriptors (its socket reactor included) exist before the table is full.
  tcp::acceptor reactor_ready(runtime::executor());
  {
    DescriptorExhaustion full;
    // The bind fails before the URL is ever used.
    started = tunnel_client::start_tunnel("quic://127.0.0.1:9", std::string(key), "ibkr", shutdown.rx);
  }
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to bind tunnel listener");
  EXPECT_TRUE(cap.contains(" WARN " + std::string(prefix) + "Failed to bind tunnel listener: Too many open files"));
  // No bound line is logged when the bind fails.
  EXPECT_FALSE(cap.contains("Tunnel listener bound on"));
}

// The connect line follows the local set-up: a session whose trust anchors cannot be read fails
// without announcing a connection.
TEST(TunnelConnection, AnUnreadableTrustFileFailsTheSessionBeforeConnecting) {
  log::Capture cap;
  peers::TcpService service;
  peers::TunnelGateway gateway(gateway_options(service.endpoint()));
  // The current trust file is saved here and restored after the block.
  const std::string trusted = std::getenv("SSL_CERT_FILE");
  const std::string missing = (LoopbackCertificates::get().dir() / "no-such-ca.pem").string();
  ::setenv("SSL_CERT_FILE", missing.c_str(), 1);
  {
    Tunnel tunnel(gateway.url());
    Client c(tunnel.address);
    EXPECT_TRUE(c.read_to_end().ended);
    EXPECT_TRUE(cap.wait_for(session_failure(c, "cannot load trust anchors from '" + missing + "': ")));
  }
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  // The failure comes before the connect line, and the gateway sees no connection.
  EXPECT_FALSE(cap.contains("Tunnel connecting to"));
  EXPECT_EQ(gateway.connections(), 0u);
}

// The gateway as a program, as the brokerage path's end-to-end runs start it.
class GatewayProgram {
 public:
  explicit GatewayProgram(std::vector<std::string> args) {
    const char* bin_dir = std::getenv("LADDERLINE_BIN_DIR");
    // The peer binary comes from LADDERLINE_BIN_DIR when set, and otherwise from the test
    // executable's own directory.
    const std::string exe =
        (bin_dir ? std::filesystem::path(bin_dir) : std::filesystem::read_symlink("/proc/self/exe").parent_path()) /
        "tunnel_gateway_peer";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, stdout goes into the pipe before execv. Exit code 127 marks a failed exec.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps only the read end, wrapped as a FILE for line reads.
    stdout_ = ::fdopen(out[0], "r");
  }
  // SIGTERM and then waitpid, so the child is ended and reaped before its pipe is closed.
  ~GatewayProgram() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(stdout_);
  }
  // The first line the program printed.
  std::string first_line() {
    char line[512];
    // Empty when the program ended or closed its output before printing a line.
    if (!std::fgets(line, sizeof line, stdout_)) return "";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // SIGUSR1 makes the program drop its QUIC connections, as the test below checks.
  void drop_connections() { ::kill(pid_, SIGUSR1); }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(TunnelGatewayProgram, CarriesSessionsToTheIbkrServiceAndDropsOnSignal) {
  log::Capture cap;
  peers::TcpService service;
  const auto& cert = LoopbackCertificates::get().loopback();
  const std::string ibkr = "127.0.0.1:" + std::to_string(service.endpoint().port());
  GatewayProgram gateway({"--cert", cert.cert_file, "--key", cert.key_file, "--api-key", std::string(key), "--ibkr",
                          ibkr});
  const std::string line = gateway.first_line();
  ASSERT_THAT(line, ::testing::StartsWith("tunnel_url=quic://127.0.0.1:"));
  // The tunnel URL is whatever the program printed after "tunnel_url=".
  Tunnel tunnel(line.substr(std::string("tunnel_url=").size()));

  {
    Client c(tunnel.address);
    expect_echo(c, "through the gateway program");
  }
  auto conn = tunnel.slot_connection();
  ASSERT_TRUE(conn);
  gateway.drop_connections();
  ASSERT_TRUE(runtime::block_on(closed_within(*conn, std::chrono::seconds(10))));
  Client again(tunnel.address);
  expect_echo(again, "after the drop");
  EXPECT_TRUE(cap.contains("Tunnel QUIC connection lost, reconnecting..."));
  // Two sessions, one before and one after the drop, gave the service two TCP connections.
  EXPECT_EQ(service.connections(), 2u);
}

}  // namespace
}  // namespace ladderline
