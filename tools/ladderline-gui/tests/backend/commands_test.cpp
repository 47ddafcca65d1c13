// The page commands: argument decoding, what each does to the state, the connection, the window,
// the settings file and the credential store (a real Secret Service in a private session).
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <ladderline/version.hpp>

#include "backend_fixture.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "setup.hpp"

namespace ladderline_gui {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using nlohmann::json;

class Commands : public testing::Backend {
 public:
  // Each test gets its own configuration folder, named after the process id and the test name.
  // XDG_CONFIG_HOME points there, so settings files from one test never meet another's.
  void SetUp() override {
    Backend::SetUp();
    config_ = fs::temp_directory_path() / ("ladderline-backend-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(config_);
    fs::create_directories(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  // The base TearDown disconnects first; only then is the folder removed.
  void TearDown() override {
    Backend::TearDown();
    fs::remove_all(config_);
  }

  // Runs a command to completion as the page would, for the host's main window. ok is false on a
  // rejection, and value then holds the error text.
  CommandAnswer run(std::string name, json args = json::object()) {
    return rt::block_on(run_command(std::move(name), std::move(args), host_, state_, host_->main()));
  }
  // Holds every key save_settings requires, in the page's camelCase. The tunnel QUIC URL differs
  // from the fixture's start value, so a save shows in get_settings.
  static json save_args(std::string protocol, std::string key, std::string remote) {
    return {{"remote", remote}, {"apiKey", key}, {"protocol", protocol}, {"quicUrl", "quic://127.0.0.1:9"},
            {"tunnelQuicUrl", "quic://127.0.0.1:8"}, {"tunnelIbkrHost", "gw.example:4001"}};
  }

  fs::path config_;
};

// Depth 0 is stored as 10, so a depth below 10 is raised to 10.
TEST_F(Commands, ConnectTrimsAndUpperCasesTheSymbolAndClampsTheDepth) {
  const auto a = run("connect", {{"symbol", "  brk.b\t"}, {"depth", 0}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "null");
  EXPECT_EQ(get(state_->symbol), "BRK.B");
  EXPECT_EQ(get(state_->depth), 10u);
  // The relay sees one active subscription for the cleaned symbol.
  EXPECT_TRUE(sim_.wait_active(1, 5s, "BRK.B"));
  // Nothing of a connect goes to the settings file or asks for a redraw.
  EXPECT_FALSE(fs::exists(config_ / "ladderline-gui" / "settings.json"));
  EXPECT_FALSE(state_->depth_refresh.load());

  // Sets a known depth, so an unchanged 42 shows that the rejected connect wrote nothing.
  rt::block_on(write_field(state_->depth, std::size_t{42}));
  // The ideographic space U+3000 counts as blank too, so the trimmed symbol is empty. The
  // rejection comes before depth 500 is applied.
  const auto blank = run("connect", {{"symbol", " \u3000 "}, {"depth", 500}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "Symbol cannot be empty");
  EXPECT_EQ(get(state_->depth), 42u);
  EXPECT_EQ(get(state_->symbol), "BRK.B");
}

// Each case resets depth to 33 and clears the refresh flag, so a rejected case shows as 33 with
// the flag unset.
TEST_F(Commands, DepthArgumentsAreDecodedStrictly) {
  struct Case {
    json depth;
    std::optional<std::size_t> stored;  // none: rejected
    std::string error;
  };
  // 7 is raised to 10, while 500 and the u64 maximum are stored as given. An empty error text
  // checks only the shared prefix: 1e2 is refused though its value is whole, and the next case is
  // one past the u64 maximum.
  const Case cases[] = {
      {0, 10, ""},
      {7, 10, ""},
      {500, 500, ""},
      {json::parse("18446744073709551615"), 18446744073709551615ull, ""},
      {10.5, std::nullopt, "invalid args `depth` for command `set_depth`: invalid type: floating point `10.5`, "
                           "expected a non-negative integer (u64)"},
      {json::parse("10.0"), std::nullopt, "invalid args `depth` for command `set_depth`: invalid type: floating point "
                                          "`10.0`, expected a non-negative integer (u64)"},
      {json::parse("1e2"), std::nullopt, ""},
      {json::parse("18446744073709551616"), std::nullopt, ""},
      {-1, std::nullopt, "invalid args `depth` for command `set_depth`: invalid value: integer `-1`, expected a "
                         "non-negative integer (u64)"},
      {"10", std::nullopt, "invalid args `depth` for command `set_depth`: invalid type: string \"10\", expected a "
                           "non-negative integer (u64)"},
      {nullptr, std::nullopt, "invalid args `depth` for command `set_depth`: invalid type: null, expected a "
                              "non-negative integer (u64)"},
  };
  for (const auto& c : cases) {
    rt::block_on(write_field(state_->depth, std::size_t{33}));
    state_->depth_refresh.store(false);
    const auto a = run("set_depth", {{"depth", c.depth}});
    if (c.stored) {
      EXPECT_TRUE(a.ok) << c.depth << ": " << a.value;
      EXPECT_EQ(get(state_->depth), *c.stored) << c.depth;
      EXPECT_TRUE(state_->depth_refresh.load());
    } else {
      EXPECT_FALSE(a.ok) << c.depth;
      EXPECT_EQ(a.value.rfind("invalid args `depth` for command `set_depth`: ", 0), 0u) << a.value;
      if (!c.error.empty()) {
        EXPECT_EQ(a.value, c.error);
      }
      EXPECT_EQ(get(state_->depth), 33u) << c.depth;
      EXPECT_FALSE(state_->depth_refresh.load());
    }
  }
  // The same rule on "connect", which decodes "symbol" first.
  const auto bad = run("connect", {{"symbol", 5}, {"depth", -1}});
  EXPECT_EQ(bad.value, "invalid args `symbol` for command `connect`: invalid type: integer `5`, expected a string");
  const auto missing = run("connect", {{"symbol", "AAPL"}});
  EXPECT_EQ(missing.value,
            "invalid args `depth` for command `connect`: command connect missing required key depth");
  // None of the rejected connects stored a symbol.
  EXPECT_FALSE(get(state_->symbol));
}

TEST_F(Commands, SetDepthWritesTheDepthToTheSettingsFile) {
  ASSERT_TRUE(run("set_depth", {{"depth", 25}}).ok);
  const auto file = SavedSettings::load();
  EXPECT_EQ(file.depth, 25u);
  // The settings file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(config_ / "ladderline-gui" / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Commands, SwitchesAndWindowOperations) {
  EXPECT_TRUE(run("set_stats_visible", {{"visible", false}}).ok);
  EXPECT_FALSE(get(state_->stats_visible));

  EXPECT_TRUE(run("set_always_on_top", {{"enabled", true}}).ok);
  EXPECT_TRUE(get(state_->always_on_top));
  // From here the fake window refuses every operation.
  host_->main()->refuse(true);
  const auto refused = run("set_always_on_top", {{"enabled", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "window refused");
  EXPECT_FALSE(get(state_->always_on_top));  // kept all the same
  // Both calls reached the window, the refused one included.
  EXPECT_EQ(host_->main()->always_on_top(), (std::vector<bool>{true, false}));

  EXPECT_EQ(run("close_window").value, "window refused");
  host_->main()->refuse(false);
  EXPECT_TRUE(run("close_window").ok);
  // The refused close was counted as well, so there are two.
  EXPECT_EQ(host_->main()->closes(), 2);

  EXPECT_EQ(run("set_stats_visible", {{"visible", "yes"}}).value,
            "invalid args `visible` for command `set_stats_visible`: invalid type: string \"yes\", expected a boolean");
}

// The exact text pins the key order and the defaults a fresh state answers with.
TEST_F(Commands, GetStateRightAfterStart) {
  const auto a = run("get_state");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
                     R"("stats_visible":true,"always_on_top":false,"live":false})");
}

TEST_F(Commands, GetStateAfterACompanyInfoEventSeesIt) {
  ASSERT_TRUE(run("connect", {{"symbol", "msft"}, {"depth", 20}}).ok);
  // Waiting for the event first ensures the company info is stored before get_state reads it.
  ASSERT_TRUE(host_->wait_for("company-info"));
  const auto state = json::parse(run("get_state").value);
  EXPECT_EQ(state["symbol"], "MSFT");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["depth"], 20);
  EXPECT_EQ(state["company_info"]["long_name"], "MICROSOFT CORP");
  // A page that asks after the feed has subscribed learns that it is live.
  ASSERT_TRUE(host_->wait_for_payload("feed-status", [](const json& p) { return p["live"] == true; }));
  EXPECT_EQ(json::parse(run("get_state").value)["live"], true);
  ASSERT_TRUE(run("disconnect").ok);
  // After a disconnect, live reads false again.
  EXPECT_EQ(json::parse(run("get_state").value)["live"], false);
}

TEST_F(Commands, DisconnectReportsTheEndAndResetsTheTitle) {
  const std::string version = ladderline::gui_version;
  // Even with nothing connected, a disconnect announces the end once, with a null symbol, and sets
  // the plain title.
  ASSERT_TRUE(run("disconnect").ok);
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})"});
  EXPECT_EQ(host_->main()->titles(), std::vector<std::string>{"Ladderline v" + version});

  ASSERT_TRUE(run("connect", {{"symbol", "aapl"}, {"depth", 10}}).ok);
  ASSERT_TRUE(sim_.wait_active(1, 5s));
  // Clears the host's records so only the second disconnect's events are compared.
  host_->clear();
  ASSERT_TRUE(run("disconnect").ok);
  // The ended connection's symbol stays in the status.
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})"});
  EXPECT_EQ(host_->main()->titles().back(), "Ladderline v" + version);
  EXPECT_FALSE(get(state_->connected));
  // The relay sees no active subscription any more.
  EXPECT_TRUE(sim_.wait_active(0, 10s));
}

TEST_F(Commands, DisconnectWaitsForARunningConnect) {
  // Whatever the interleaving, the state ends disconnected with no relay connection behind it.
  for (int round = 0; round < 5; ++round) {
    const json args = {{"symbol", "AAPL"}, {"depth", 10}};
    // The connect runs on the runtime at the same time as the disconnect issued from this thread.
    // Repeating the rounds gives different orders a chance to occur.
    auto c = rt::spawn([](Commands* t, json a) -> rt::Awaitable<void> {
      (void)co_await run_command("connect", std::move(a), t->host_, t->state_, t->host_->main());
    }(this, args));
    ASSERT_TRUE(run("disconnect").ok);
    rt::block_on(c.join());
    // A connect that ends disconnected must leave no task behind in any slot.
    if (!get(state_->connected)) {
      EXPECT_TRUE(slots_empty());
    }
    // A second disconnect ends a connect that finished last, so every round ends disconnected.
    ASSERT_TRUE(run("disconnect").ok);
    EXPECT_FALSE(get(state_->connected));
  }
  EXPECT_TRUE(sim_.wait_active(0, 10s));
  EXPECT_EQ(host_->named("connection-status").back()["connected"], false);
}

TEST_F(Commands, LuldSwitchOffWhileDisconnectedOnlyTellsThePage) {
  rt::block_on(write_field(state_->luld_enabled, true));
  ASSERT_TRUE(run("set_luld_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(get(state_->luld_enabled));
  // Only the page hears of the switch: no connection-status is sent and no subscription reaches
  // the relay.
  EXPECT_EQ(host_->raw("luld-connection-status"), std::vector<std::string>{R"({"connected":false})"});
  EXPECT_EQ(host_->count("connection-status"), 0u);
  EXPECT_TRUE(sim_.history().empty());
}

TEST_F(Commands, LuldSwitchOnWhileConnectedReconnects) {
  ASSERT_TRUE(run("connect", {{"symbol", "AAPL"}, {"depth", 10}}).ok);
  ASSERT_TRUE(sim_.wait_active(1, 5s));
  ASSERT_TRUE(run("set_luld_enabled", {{"enabled", true}}).ok);
  ASSERT_TRUE(host_->wait_for("luld-update"));
  // The reconnect's subscription, the second one the relay saw, asks for LULD data.
  EXPECT_TRUE(nth_subscription(2).luld);
  // There is one connection-status for the first connect and one for the reconnect.
  EXPECT_EQ(host_->count("connection-status"), 2u);
  // The old forwarder may say goodbye as it is stopped; the one "true" is the new forwarder's.
  const auto statuses = host_->raw("luld-connection-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), R"({"connected":true})");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), R"({"connected":true})"), 1);
}

TEST_F(Commands, AFailedLuldReconnectAnswersItsErrorAndShowsTheConnectionGone) {
  // Marked connected with no forwarders behind it, so every event here is the command's own.
  rt::block_on(write_field(state_->symbol, std::optional<std::string>("AAPL")));
  rt::block_on(write_field(state_->connected, true));
  rt::block_on(write_field(state_->luld_enabled, true));
  set_protocol("quic-tunnel");
  const auto a = run("set_luld_enabled", {{"enabled", false}});
  EXPECT_FALSE(a.ok);
  // quic-tunnel without a key makes the reconnect fail. The switch is stored anyway, the state
  // ends disconnected, and no luld-connection-status is sent.
  EXPECT_EQ(a.value, "API key is required for quic-tunnel mode");
  EXPECT_FALSE(get(state_->luld_enabled));
  EXPECT_FALSE(get(state_->connected));
  EXPECT_EQ(host_->count("luld-connection-status"), 0u);
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})"});
  EXPECT_EQ(host_->main()->titles(), std::vector<std::string>{disconnected_title()});
}

TEST_F(Commands, SaveSettingsReplacesSettingsFileAndCredential) {
  // Seeds an old credential so that the save's empty key has one to delete.
  ASSERT_TRUE(keyring_set("old-key")) << "needs the private Secret Service of the test wrapper";
  const auto a = run("save_settings", save_args("ws", "", sim_.ws_url()));
  ASSERT_TRUE(a.ok) << a.value;
  // An empty key removes the credential rather than storing an empty one.
  EXPECT_EQ(keyring_get(), std::nullopt);
  // With no credential stored, api_key still reads back as an empty string.
  EXPECT_EQ(run("get_settings").value,
            R"({"remote":")" + sim_.ws_url() +
                R"(","api_key":"","protocol":"ws","quic_url":"quic://127.0.0.1:9","tunnel_quic_url":"quic://127.0.0.1:8",)"
                R"("tunnel_ibkr_host":"gw.example:4001"})");
  auto file = SavedSettings::load();
  EXPECT_EQ(file.remote, sim_.ws_url());
  EXPECT_EQ(file.protocol, "ws");
  EXPECT_EQ(file.tunnel_ibkr_host, "gw.example:4001");
  // The settings file carries no api_key.
  EXPECT_EQ(file.api_key, std::nullopt);

  // An empty protocol and a key with blanks around it are both kept exactly as given, untrimmed.
  ASSERT_TRUE(run("save_settings", save_args("", " spaced key ", sim_.ws_url())).ok);
  EXPECT_EQ(keyring_get(), " spaced key ");
  EXPECT_EQ(get(state_->settings).api_key, " spaced key ");
  EXPECT_EQ(SavedSettings::load().protocol, "");
  // Not connected: nothing reconnects.
  EXPECT_TRUE(sim_.history().empty());
}

// A plain-text key still in the settings file or the legacy file is older than the key the user
// saves: the saved key is the one stored and used at the next start, a saved empty key stays
// deleted, no file we write keeps the old key, and the legacy file is only ever read.
TEST_F(Commands, TheKeySavedLastWinsOverAnOlderPlainTextKey) {
  const fs::path settings = config_ / "ladderline-gui" / "settings.json";
  // The legacy file sits under HOME, outside the per-test folder, so the test removes it itself
  // when it ends.
  const fs::path legacy = fs::path(std::getenv("HOME")) / ".config" / "quillmere" / "ladderline-gui.json";
  const std::string old_text = R"({"api_key":"OLDKEY","remote":"ws://old"})";
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct Case {
    const char* name;
    fs::path file;
    std::string saved;
    std::optional<std::string> stored;
  } cases[] = {
      {"settings file, new key", settings, "NEWKEY", "NEWKEY"},
      {"settings file, empty key", settings, "", std::nullopt},
      {"legacy file, new key", legacy, "NEWKEY", "NEWKEY"},
      {"legacy file, empty key", legacy, "", std::nullopt},
  };
  // Each case starts with neither file and no credential, then writes the old plain-text key into
  // one of the two files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings);
    fs::remove(legacy);
    (void)keyring_delete();
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << old_text;

    const auto a = run("save_settings", save_args("ws", c.saved, "ws://new"));
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(keyring_get(), c.stored);
    // Whichever file held the old key, the settings file the save wrote has no trace of it.
    EXPECT_EQ(read(settings).find("OLDKEY"), std::string::npos) << read(settings);
    if (c.file == legacy) {
      // The legacy file is left unchanged, byte for byte.
      EXPECT_EQ(read(legacy), old_text);
    }

    // The next start, and a depth change after it, keep what was saved.
    ladderline::config::Args args = ladderline::config::Args::defaults();
    // Reads what the next start would read, given default command-line arguments.
    const StartupSettings next = read_startup_settings(args);
    EXPECT_EQ(next.settings.api_key, c.stored);
    EXPECT_EQ(next.settings.remote, "ws://new");
    // A later settings write for the depth keeps the credential as saved and does not bring the
    // old key back.
    ASSERT_TRUE(run("set_depth", {{"depth", 30}}).ok);
    EXPECT_EQ(keyring_get(), c.stored);
  }
  fs::remove(legacy);
}

// Whatever a command's steps throw reaches the page as the command's answer.
TEST_F(Commands, WhatACommandThrowsIsItsAnswer) {
  // From here every call on the fake window throws this text.
  host_->main()->throw_from_calls("the window layer broke");
  const struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"set_always_on_top", {{"enabled", true}}},
      {"connect", {{"symbol", "AAPL"}, {"depth", 10}}},
  };
  for (const Case& c : cases) {
    const auto a = run(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    // Both commands answer with the thrown text as their error.
    EXPECT_EQ(a.value, "the window layer broke") << c.command;
  }
}

// Nobody waits for the start-up connect: a failure, answered or thrown, is its ERROR line.
TEST_F(Commands, AFailedAutoConnectLogsItsError) {
  const struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  } cases[] = {
      {"answered", [&] { set_protocol("quic-tunnel"); }, "Auto-connect failed: API key is required for quic-tunnel mode"},
      {"thrown",
       [&] {
         set_protocol("ws");
         host_->main()->throw_from_calls("the window layer broke");
       },
       "Auto-connect failed: the window layer broke"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture and run in order. The second sets the protocol back to ws, so
    // the connect gets as far as the window call that throws.
    c.arrange();
    // The capture collects only lines logged while it exists, so each case sees just its own line.
    ladderline::log::Capture capture;
    rt::block_on(auto_connect(host_, state_, "AAPL"));
    // Exactly one Auto-connect line must appear, at ERROR level, ending with the case's text.
    EXPECT_THAT(capture.matching("Auto-connect"),
                ::testing::ElementsAre(::testing::EndsWith("ERROR ladderline_gui: " + c.line)))
        << c.name;
  }
}

TEST_F(Commands, SaveSettingsWhileConnectedReconnectsWithTheNewSettings) {
  ASSERT_TRUE(run("connect", {{"symbol", "AAPL"}, {"depth", 10}}).ok);
  ASSERT_TRUE(sim_.wait_active(1, 5s));
  ASSERT_TRUE(run("save_settings", save_args("ws", "k", sim_.ws_url())).ok);
  // The reconnect uses the new key, which reaches the relay in the query of the request target.
  EXPECT_EQ(nth_subscription(2).request_target, "/api/ws/l2?api_key=k");

  host_->clear();
  // A save whose reconnect fails answers the reconnect's error and leaves the state disconnected.
  const auto a = run("save_settings", save_args("quic-tunnel", "", sim_.ws_url()));
  EXPECT_EQ(a.value, "API key is required for quic-tunnel mode");
  EXPECT_FALSE(get(state_->connected));
  EXPECT_EQ(host_->raw("connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})"});
  // The failing settings are written to the file all the same.
  EXPECT_EQ(SavedSettings::load().protocol, "quic-tunnel");
  EXPECT_TRUE(sim_.wait_active(0, 10s));
}

// After a reconnect that stopped the feed and could not start the next one, the page is told the
// truth, and the next Save or Connect starts the feed again; a Disconnect ends that.
TEST_F(Commands, AFailedReconnectEndsDisconnectedAndTheNextSaveOrConnectRecovers) {
  struct Recovery {
    const char* name;
    const char* command;
    json args;
  } recoveries[] = {
      {"a Save of working settings", "save_settings", save_args("ws", "", sim_.ws_url())},
      {"a Connect", "connect", {{"symbol", "AAPL"}, {"depth", 10}}},
  };
  ASSERT_TRUE(run("connect", {{"symbol", "AAPL"}, {"depth", 10}}).ok);
  ASSERT_TRUE(sim_.wait_active(1, 5s));
  // Counts relay subscriptions, so each recovery expects the next entry in the history.
  std::size_t subscriptions = 1;
  for (const auto& r : recoveries) {
    SCOPED_TRACE(r.name);
    host_->clear();
    // The first failing save stops the live feed; the second finds it already stopped.
    EXPECT_EQ(run("save_settings", save_args("quic-tunnel", "", sim_.ws_url())).value,
              "API key is required for quic-tunnel mode");
    EXPECT_EQ(run("save_settings", save_args("quic-tunnel", "", sim_.ws_url())).value,
              "API key is required for quic-tunnel mode")
        << "a second failure changes nothing";
    // Each attempt was announced as under way, so each failure says it has ended.
    const std::string gone = R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})";
    // Each failed attempt sent its own ended status, so the two are identical.
    EXPECT_EQ(host_->raw("connection-status"), (std::vector<std::string>{gone, gone}));
    EXPECT_EQ(host_->raw("feed-status"),
              (std::vector<std::string>{R"({"symbol":"AAPL","live":false})", R"({"symbol":"AAPL","live":false})"}));
    EXPECT_EQ(host_->main()->titles().back(), disconnected_title());
    EXPECT_TRUE(sim_.wait_active(0, 10s));

    // Settings mended without a Save of their own, so the Connect is what starts the feed.
    if (std::string_view(r.command) == "connect") set_protocol("ws");
    // Either command must start a new AAPL subscription and end connected with protocol ws and the
    // connected title.
    ASSERT_TRUE(run(r.command, r.args).ok);
    EXPECT_EQ(nth_subscription(++subscriptions).symbol, "AAPL");
    ASSERT_TRUE(sim_.wait_active(1, 10s, "AAPL"));
    EXPECT_TRUE(get(state_->connected));
    EXPECT_EQ(host_->raw("connection-status").back(),
              R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":"ws"})");
    EXPECT_EQ(host_->main()->titles().back(), connected_title("AAPL"));
    ASSERT_TRUE(host_->wait_for("depth-update"));
  }

  // A Disconnect after a failed reconnect is the user's choice: a Save then only saves.
  EXPECT_EQ(run("save_settings", save_args("quic-tunnel", "", sim_.ws_url())).value,
            "API key is required for quic-tunnel mode");
  ASSERT_TRUE(run("disconnect").ok);
  // After the Disconnect, the save succeeds but starts no subscription, so the history count is
  // unchanged.
  ASSERT_TRUE(run("save_settings", save_args("ws", "", sim_.ws_url())).ok);
  EXPECT_FALSE(get(state_->connected));
  EXPECT_EQ(sim_.history().size(), subscriptions);
}

// After a reconnect that stopped the connection and failed to start the next, only a Save tries
// again; every other order of commands leaves the window as it reads, disconnected.
TEST_F(Commands, AfterAFailedRestartOnlyASaveReconnects) {
  const json working_save = save_args("ws", "", sim_.ws_url());
  const json failing_save = save_args("quic-tunnel", "", sim_.ws_url());
  const json luld_on = {{"enabled", true}};
  const json luld_off = {{"enabled", false}};
  const json depth = {{"depth", 20}};
  const json msft = {{"symbol", "MSFT"}, {"depth", 10}};
  struct Step {
    const char* command;
    json args;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> connected_symbol;  // none: ends disconnected
  };
  // In the symbol-change case, the connect to MSFT fails under the failing settings; the later
  // save then starts MSFT, so the symbol of the failed connect is the one kept.
  const Case cases[] = {
      {"LULD toggle", {{"set_luld_enabled", luld_on}}, std::nullopt},
      {"LULD toggle off", {{"set_luld_enabled", luld_off}}, std::nullopt},
      {"depth", {{"set_depth", depth}}, std::nullopt},
      {"save", {{"save_settings", working_save}}, "AAPL"},
      {"LULD toggle, depth, then save", {{"set_luld_enabled", luld_on}, {"set_depth", depth},
                                        {"save_settings", working_save}}, "AAPL"},
      {"disconnect, then save", {{"disconnect", json::object()}, {"save_settings", working_save}}, std::nullopt},
      {"disconnect, LULD toggle, save", {{"disconnect", json::object()}, {"set_luld_enabled", luld_on},
                                        {"save_settings", working_save}}, std::nullopt},
      {"symbol change that fails too, then save", {{"connect", msft}, {"save_settings", working_save}}, "MSFT"},
      {"save that fails again, LULD toggle, save", {{"save_settings", failing_save}, {"set_luld_enabled", luld_on},
                                                   {"save_settings", working_save}}, "AAPL"},
      {"save, then LULD toggle reconnects the live connection", {{"save_settings", working_save},
                                                                {"set_luld_enabled", luld_on}}, "AAPL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same point: LULD off, working settings and a live AAPL feed. A
    // failing save then sets restart_failed and stops the feed.
    rt::block_on(write_field(state_->luld_enabled, false));
    ASSERT_TRUE(run("save_settings", working_save).ok);
    ASSERT_TRUE(run("connect", {{"symbol", "AAPL"}, {"depth", 10}}).ok);
    ASSERT_TRUE(sim_.wait_active(1, 10s, "AAPL"));
    EXPECT_FALSE(run("save_settings", failing_save).ok);
    ASSERT_TRUE(get(state_->restart_failed));
    ASSERT_TRUE(sim_.wait_active(0, 10s));
    const auto before = sim_.history().size();

    // The steps' answers are ignored; only the state they leave is checked.
    for (const auto& step : c.steps) (void)run(step.command, step.args);
    EXPECT_EQ(get(state_->connected), c.connected_symbol.has_value());
    EXPECT_EQ(host_->named("connection-status").back()["connected"], c.connected_symbol.has_value());
    if (c.connected_symbol) {
      ASSERT_TRUE(sim_.wait_active(1, 10s, *c.connected_symbol));
      EXPECT_EQ(sim_.history().back().symbol, *c.connected_symbol);
      EXPECT_EQ(host_->main()->titles().back(), connected_title(*c.connected_symbol));
    } else {
      // An unchanged history length shows that no subscription was even attempted.
      EXPECT_EQ(sim_.history().size(), before) << "no feed was started";
      EXPECT_EQ(host_->main()->titles().back(), disconnected_title());
    }
    // The disconnect resets the connection before the next case.
    ASSERT_TRUE(run("disconnect").ok);
  }
}

TEST_F(Commands, AFailedSettingsWriteIsAnsweredAndSkipsTheReconnect) {
  ASSERT_TRUE(run("connect", {{"symbol", "AAPL"}, {"depth", 10}}).ok);
  ASSERT_TRUE(sim_.wait_active(1, 5s));
  // The configuration folder is a file: the settings folder cannot be made.
  const fs::path blocker = config_ / "blocker";
  std::ofstream(blocker) << "x";
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  // The write fails, yet the settings in memory take the new remote. The connection stays up and
  // no second subscription appears.
  const auto a = run("save_settings", save_args("ws", "", "ws://127.0.0.1:9/elsewhere"));
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.value.empty());
  EXPECT_EQ(get(state_->settings).remote, "ws://127.0.0.1:9/elsewhere");
  EXPECT_TRUE(get(state_->connected));
  EXPECT_EQ(sim_.history().size(), 1u);
}

TEST_F(Commands, SaveSettingsNeedsEveryKey) {
  auto args = save_args("ws", "", "ws://x");
  // Drops one required key, so decoding fails before anything else happens.
  args.erase("tunnelIbkrHost");
  const auto before = get(state_->settings);
  EXPECT_EQ(run("save_settings", args).value,
            "invalid args `tunnelIbkrHost` for command `save_settings`: command save_settings missing required key "
            "tunnelIbkrHost");
  // The failed decode leaves the settings unchanged and writes no file.
  EXPECT_EQ(get(state_->settings), before);
  EXPECT_FALSE(fs::exists(config_ / "ladderline-gui" / "settings.json"));
}

TEST_F(Commands, NamesOutsideTheElevenAreNotFoundAndTheVersionIsFixed) {
  // Command names match case-sensitively, so Connect is not connect.
  EXPECT_EQ(run("Connect").value, "Command Connect not found");
  EXPECT_FALSE(is_command("Connect"));
  EXPECT_TRUE(is_command("get_version"));
  // get_version answers the version as a JSON string, quotes included.
  EXPECT_EQ(run("get_version").value, json(std::string(ladderline::gui_version)).dump());
}

}  // namespace
}  // namespace ladderline_gui
