// The real program binary under Xvfb, pointed by its settings file at the market simulator.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quic_server.hpp"
#include "simulator.hpp"

// Only the parent's environment, walked here so the child inherits it with the test's own
// variables merged in.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program with its standard output on a pipe; killed at the end of the test.
class Program {
 public:
  // Both pipe ends are close-on-exec, but the dup2 action gives the child a copy on descriptor 1
  // without that flag, so the child's standard output is the pipe and the original ends close at
  // exec.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env;
    // The given variables replace inherited ones of the same name.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // The name keeps its '=', so "HOME=/root" gives "HOME=" and is replaced by an extra
      // "HOME=/tmp" but not by "HOMEDIR=/x".
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The binary path comes from LADDERLINE_BIN_DIR, and the test's arguments follow it.
    std::vector<std::string> argv_s{std::string(std::getenv("LADDERLINE_BIN_DIR")) + "/ladderline-gui"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Program() {
    // pid_ is -1 once stop has reaped the child, so the destructor neither signals nor waits a
    // second time.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Reads standard output until it holds `needle`; false at the limit or at its end. The limit
  // only bounds a failure: a sanitizer build on a busy machine takes long to start.
  bool wait_output(const std::string& needle, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // output_ keeps everything read so far, so a later call also finds text read by an earlier
    // one, and a needle split across two reads still matches.
    while (output_.find(needle) == std::string::npos) {
      // The time left is computed again on each pass, so all polls together stay within the one
      // limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      // 0 means the child has closed its output, usually by exiting; below 0 is a read error.
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // SIGTERM, then its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep directories apart across parallel runs and across tests.
    dir_ = fs::temp_directory_path() /
           ("ladderline-e2e-bin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // XDG_CONFIG_HOME points at dir_/config, so the program reads the settings.json written below.
    fs::create_directories(dir_ / "config" / "ladderline-gui");
    ca_ = std::make_unique<ladderline::peers::TestCa>(dir_ / "ca");
    cert_ = ca_->issue("relay", {"127.0.0.1"});
    market_sim::SimOptions o;
    o.steps_per_second = 40;
    o.quic = true;
    o.cert_chain_file = cert_.cert_file;
    o.private_key_file = cert_.key_file;
    sim_ = std::make_unique<market_sim::Simulator>(o);
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }
  void write_settings(const std::string& protocol) {
    // Both URLs are always written; the protocol field alone picks the transport.
    std::ofstream(dir_ / "config" / "ladderline-gui" / "settings.json")
        << "{\"remote\": \"" << sim_->ws_url() << "\", \"protocol\": \"" << protocol << "\", \"quic_url\": \""
        << sim_->quic_url() << "\"}";
  }
  std::vector<std::string> env() const {
    return {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "SSL_CERT_FILE=" + ca_->ca_file(), "NO_COLOR=1",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }

  fs::path dir_;
  std::unique_ptr<ladderline::peers::TestCa> ca_;
  ladderline::peers::TestCertificate cert_;
  std::unique_ptr<market_sim::Simulator> sim_;
};

TEST_F(Binary, StartsConnectedToTheSymbolOverWebSocket) {
  write_settings("ws");
  // The argument's spaces and lower case must still end in a subscription to TSLA.
  Program p({" tsla "}, env());
  ASSERT_TRUE(p.wait_output(" INFO ladderline_gui: Starting Ladderline GUI (Ladderline)")) << p.output();
  ASSERT_TRUE(p.wait_output("L2 WS connected, subscribed to TSLA")) << p.output();
  ASSERT_TRUE(sim_->wait_active(1, 10s, "TSLA"));
  // The program keeps receiving: the relay's count of sent messages keeps growing on the same
  // subscription.
  const auto sent = sim_->active().at(0).messages_sent;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto now = sim_->active();
  // This ends when the count grows, the subscription changes or ten seconds pass; the assertions
  // below tell which.
  while (now.size() == 1 && now[0].messages_sent <= sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = sim_->active();
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GT(now[0].messages_sent, sent);
  p.stop();
  // Stopping the program must end its subscription on the simulator.
  EXPECT_TRUE(sim_->wait_active(0, 10s));
  EXPECT_EQ(p.output().find("ERROR"), std::string::npos) << p.output();
}

TEST_F(Binary, StartsConnectedToTheSymbolOverQuic) {
  write_settings("quic");
  Program p({"AMZN", "--luld-enabled"}, env());
  ASSERT_TRUE(p.wait_output("L2 GUI: connecting via QUIC to " + sim_->quic_url() + " for AMZN")) << p.output();
  ASSERT_TRUE(p.wait_output("L2 QUIC: authenticated and subscribed to AMZN (with LULD)")) << p.output();
  ASSERT_TRUE(sim_->wait_active(1, 10s, "AMZN"));
  EXPECT_EQ(sim_->active().at(0).transport, "quic");
  p.stop();
}

TEST_F(Binary, AFailedAutoConnectIsLoggedAndNothingConnects) {
  write_settings("quic-tunnel");
  Program p({"AAPL"}, env());
  // The settings hold no API key, so the quic-tunnel auto-connect fails its first check.
  ASSERT_TRUE(p.wait_output(" ERROR ladderline_gui: Auto-connect failed: API key is required for quic-tunnel mode"))
      << p.output();
  // An empty history shows the simulator never saw a subscription.
  EXPECT_TRUE(sim_->history().empty());
  p.stop();
}

}  // namespace
