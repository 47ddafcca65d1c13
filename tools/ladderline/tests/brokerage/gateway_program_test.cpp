// The gateway peer as a program (end-to-end runs and the demo): it announces its port and serves
// a moving market to the brokerage feed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feed.hpp"
#include "ibkr_client.hpp"
#include "support.hpp"

// posix_spawn is handed the test's own environment, so the child sees the same LADDERLINE_BIN_DIR
// and every other variable the test process has.
extern char** environ;

namespace {

using namespace brokerage_test;
namespace l2 = ladderline::l2_types;

// Owns one running gateway peer: the constructor spawns it with stdout piped back, port() reads
// its announcement, and the destructor stops and reaps it. stderr is not redirected, so the peer's
// own errors go to the test's stderr.
class GatewayProgram {
 public:
  explicit GatewayProgram(std::vector<std::string> args) {
    const char* bin = std::getenv("LADDERLINE_BIN_DIR");
    // With LADDERLINE_BIN_DIR unset, the binary is looked for in the current directory.
    std::string path = std::string(bin ? bin : ".") + "/tws_gateway_peer";
    int out[2];
    // On a failed pipe nothing is spawned and stdout_ stays null, so port() returns 0 and the
    // caller's ASSERT_NE stops the test.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end and its copy of the read end is closed, so
    // only the parent reads the announcement.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv points into path and args, both of which outlive the posix_spawn call; the list ends
    // with the null pointer posix_spawn requires.
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pid_ at -1 after a failed spawn keeps the destructor from signalling or waiting.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets the read end reach end of file once the child exits, so
    // fgets in port() cannot wait on a writer that is gone.
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
  }
  ~GatewayProgram() {
    // SIGTERM and then a blocking waitpid: the peer is stopped and reaped before its pipe is
    // closed, so no zombie outlives the test.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_) fclose(stdout_);
  }
  // The announced port, or 0.
  std::uint16_t port() {
    if (!stdout_) return 0;
    char line[256];
    // Only the first line is read; fgets blocks until the peer prints it or ends, and takes at
    // most 255 characters.
    if (!fgets(line, sizeof line, stdout_)) return 0;
    const std::string text = line;
    const std::string prefix = "TWS gateway peer listening on 127.0.0.1:";
    if (text.rfind(prefix, 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoi(text.substr(prefix.size())));
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

// What the program prints and how it ends, for a command line that starts no gateway.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// Runs the peer to its end with stdout and stderr each captured through its own pipe; a failed
// pipe returns an Outcome with exit_code -1 and empty text.
Outcome run_to_end(std::vector<std::string> args) {
  const char* bin = std::getenv("LADDERLINE_BIN_DIR");
  std::string path = std::string(bin ? bin : ".") + "/tws_gateway_peer";
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome o;
  // A gateway that did start would keep its stdout open: the test's timeout is then the bound.
  auto drain = [](int fd) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  };
  // stdout is read to end of file before stderr is read at all; both write ends were closed in the
  // parent, so each drain ends when the child does.
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  int status = 0;
  // exit_code stays -1 unless the spawn worked and the child exited normally; a child ended by a
  // signal leaves it at -1.
  if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

// An empty expected text matches any output under HasSubstr, so it checks nothing; every case also
// requires that no listening port was announced.
TEST(GatewayProgram, CommandLineErrorsAndHelpStartNoGateway) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // part of stdout
    std::string err;  // part of stderr
  } cases[] = {
      {{"--help"}, 0, "Usage: tws_gateway_peer", ""},
      {{"--port", "4002", "--help"}, 0, "Usage: tws_gateway_peer", ""},
      {{"--port"}, 2, "", "--port needs a value"},
      {{"--port", "4002", "--server-version"}, 2, "", "--server-version needs a value"},
      {{"--port", "x"}, 2, "", "invalid port 'x'"},
      {{"--port", "70000"}, 2, "", "invalid port '70000'"},
      {{"--server-version", "abc"}, 2, "", "invalid server version 'abc'"},
      {{"--taken-client-ids", "1100,x"}, 2, "", "invalid client id 'x' in --taken-client-ids"},
      {{"--flood-trades", "-1"}, 2, "", "invalid count '-1' for --flood-trades"},
      {{"--flood-trades", "0", "--flood-rate", "x"}, 2, "", "invalid count 'x' for --flood-rate"},
      {{"--bogus", "1"}, 2, "", "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const Outcome o = run_to_end(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << name;
    EXPECT_THAT(o.out, ::testing::HasSubstr(c.out)) << name;
    EXPECT_THAT(o.err, ::testing::HasSubstr(c.err)) << name;
    EXPECT_THAT(o.out, ::testing::Not(::testing::HasSubstr("listening"))) << name;
    // A rejected command line also prints the usage text, to stderr, along with exit code 2.
    if (c.exit_code != 0) {
      EXPECT_THAT(o.err, ::testing::HasSubstr("Usage: tws_gateway_peer")) << name;
    }
  }
}

TEST(GatewayProgram, ServesADemoMarket) {
  // The peer reports client id 1100 as taken.
  GatewayProgram program({"--taken-client-ids", "1100"});
  const std::uint16_t port = program.port();
  ASSERT_NE(port, 0);

  auto args = ladderline::ibkr::Settings();
  args.host = "127.0.0.1";
  args.port = port;
  auto shutdown = ladderline::feed::shutdown_signal();
  // block_on runs the subscription to completion on the test thread; Levels::L2 asks for market
  // depth along with the other streams.
  auto r = runtime::block_on(ladderline::ibkr_client::subscribe(args, "DEMO", shutdown.rx, ladderline::feed::Levels::L2));
  ASSERT_TRUE(r) << r.error().message;

  // Twenty rows of the opening book, then updates.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(recv_within(r->depth_rx).value) << "depth update " << i;
  auto trade = recv_within(r->trade_rx);
  ASSERT_TRUE(trade.value);
  // The trade's time is only checked for its HH:MM:SS shape.
  EXPECT_THAT(trade.value->time, ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
  auto volume = recv_within(r->rt_volume_rx);
  ASSERT_TRUE(volume.value);
  EXPECT_DOUBLE_EQ(volume.value->total_volume, 1234500.0);
  auto info = recv_within(r->company_info_rx);
  ASSERT_TRUE(info.value);
  EXPECT_EQ(*info.value, (l2::CompanyInfo{l2::CompanyDetails{"DEMO DEMO HOLDINGS INC", "Technology", "Computers"}}));
  // Setting the shutdown signal lets the client release its connection before the destructor
  // terminates the peer.
  shutdown.tx.set(true);
}

}  // namespace
