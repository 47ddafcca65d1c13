// The settings file on real folders. The credential store is unreachable here (the session bus
// address points at a missing socket), so a key found in a file can never be moved.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "settings_fixture.hpp"

namespace ladderline_gui::testing {
namespace {

using ::testing::HasSubstr;

// The encoding of a record with nothing set: all seven keys are written as null, in table order,
// with a two-space indent and no final newline.
const std::string empty_file =
    "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n"
    "  \"depth\": null,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null\n}";

// Every field is set except api_key, so saving this record writes no key into the file.
SavedSettings full_record() {
  SavedSettings s;
  s.remote = "wss://relay.test/api/ws/l2";
  s.protocol = "quic-tunnel";
  s.quic_url = "quic://relay.test:4433";
  s.depth = 25;
  s.tunnel_quic_url = "quic://tunnel.test:4433";
  s.tunnel_ibkr_host = "gw.test:4001";
  return s;
}

// The current uid's home folder from the account database, or "" when the uid has no entry or the
// entry has no folder.
std::string passwd_home() {
  passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// ---- locations ---------------------------------------------------------------------------------

TEST_F(SettingsFolder, ConfigPathFollowsHomeAndAbsoluteXdgConfigHome) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::optional<std::string> expected;
  };
  // Without a usable HOME the account database decides; a user without an entry has no path.
  const std::string account_home = passwd_home();
  // When the account has no home folder, every case that falls back to it expects no path at all.
  const auto under_account = [&](const std::string& rest) -> std::optional<std::string> {
    if (account_home.empty()) return std::nullopt;
    return account_home + rest;
  };
  // A relative or empty XDG_CONFIG_HOME is ignored and the path stays under HOME. An empty HOME is
  // treated like an unset one. The last case gets the XDG path only when an account home exists,
  // because without a home folder there is no path even if XDG is absolute.
  const std::vector<Case> cases = {
      {"/h", std::nullopt, "/h/.config/ladderline-gui/settings.json"},
      {"/h", "/x/conf", "/x/conf/ladderline-gui/settings.json"},
      {"/h", "relative/conf", "/h/.config/ladderline-gui/settings.json"},
      {"/h", "", "/h/.config/ladderline-gui/settings.json"},
      {"", std::nullopt, under_account("/.config/ladderline-gui/settings.json")},
      {std::nullopt, std::nullopt, under_account("/.config/ladderline-gui/settings.json")},
      {std::nullopt, "/x", under_account("").has_value() ? std::optional<std::string>("/x/ladderline-gui/settings.json")
                                                          : std::nullopt},
  };
  for (const Case& c : cases) {
    // home_env_ and xdg_env_ come from the fixture and set or clear the variables for this one
    // case.
    c.home ? home_env_.set(*c.home) : home_env_.unset();
    c.xdg ? xdg_env_.set(*c.xdg) : xdg_env_.unset();
    const auto path = SavedSettings::config_path();
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.expected)
        << "HOME=" << c.home.value_or("<unset>") << " XDG=" << c.xdg.value_or("<unset>");
  }
}

TEST_F(SettingsFolder, WithoutAnyHomeFolderThereIsNoFileToLoadOrSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  // An XDG folder alone is not enough: without a home folder there is no settings file.
  write_file(root_ / "xdg" / "ladderline-gui" / "settings.json", R"({"depth": 30})");
  // The check runs in a child process because a root process that setuid's to another user cannot
  // switch back. The child reports by exit status, since gtest assertions made after fork would
  // not reach the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    ::unsetenv("HOME");
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    // Exit 100 means setup failed: either the switch to uid 54321 did not work, or that uid has an
    // account entry after all.
    if (::setuid(54321) != 0 || ::getpwuid(54321) != nullptr) ::_exit(100);
    if (SavedSettings::config_path()) failures |= 1;
    if (!(SavedSettings::load() == SavedSettings{})) failures |= 2;
    const auto error = full_record().save();
    // A save with no path fails with a fixed message and the no_such_file_or_directory code.
    if (!error || error->message != "could not determine config directory" ||
        error->code != std::make_error_code(std::errc::no_such_file_or_directory))
      failures |= 4;
    const auto update_error = update_saved_settings([](SavedSettings& s) { s.depth = 11; });
    if (!update_error || update_error->message != "could not determine config directory") failures |= 8;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1 path, 2 load, 4 save, 8 update; 100 setup";
}

// ---- format ------------------------------------------------------------------------------------

TEST(SavedSettingsFormat, AcceptedTexts) {
  struct Case {
    std::string text;
    SavedSettings expected;
  };
  // with_key is full_record with a key added. empties holds present-but-empty values, which count
  // as different from absent ones.
  SavedSettings with_key = full_record();
  with_key.api_key = "k";
  SavedSettings empties;
  empties.remote = "";
  empties.protocol = "";
  empties.depth = 0;
  SavedSettings unicode;
  unicode.remote = "caf\u00e9 \"q\" \\ \n\t\x01/";
  unicode.tunnel_ibkr_host = "\xF0\x9F\x94\x91";
  SavedSettings depth_only;
  // The largest 64-bit unsigned value is still accepted as a depth.
  depth_only.depth = 18446744073709551615ull;
  // A JSON array of exactly seven positional values is accepted too. The values follow table
  // order, with api_key second and depth fifth, and null means absent.
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \n\t\r{ } \n", {}},
      {full_record().encode(), full_record()},
      {R"({"tunnel_ibkr_host":"gw.test:4001","depth":25,"api_key":"k","protocol":"quic-tunnel",
          "quic_url":"quic://relay.test:4433","tunnel_quic_url":"quic://tunnel.test:4433",
          "remote":"wss://relay.test/api/ws/l2"})",
       with_key},
      {R"({"remote":null,"api_key":null,"protocol":null,"quic_url":null,"depth":null,
          "tunnel_quic_url":null,"tunnel_ibkr_host":null})",
       {}},
      {R"({"remote":"","protocol":"","depth":0})", empties},
      {R"({"remote":"caf\u00e9 \"q\" \\ \n\t\u0001\/","tunnel_ibkr_host":"🔑"})", unicode},
      {R"({"depth":18446744073709551615})", depth_only},
      // Other keys are ignored whatever they hold, even duplicated or nested.
      {R"({"theme":{"a":1,"a":2},"theme":[1.5,-3,true,null],"depth":0,"remote":"","protocol":""})", empties},
      {R"(["wss://relay.test/api/ws/l2","k","quic-tunnel","quic://relay.test:4433",25,
          "quic://tunnel.test:4433","gw.test:4001"])",
       with_key},
      {"[null,null,null,null,null,null,null]", {}},
  };
  for (const Case& c : cases) {
    const auto decoded = SavedSettings::decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.expected) << c.text;
  }
}

TEST(SavedSettingsFormat, MalformedTextsAreRefusedWhole) {
  // Any error refuses the whole text. Examples: arrays of six or eight values; a wrong type in
  // some position; -5, -0, 1.5, 10.0 or 1e2 as depth; one more than the largest 64-bit value; a
  // repeated known key; text after the object; comments; bad UTF-8 even inside an ignored key. For
  // {"depth":-5,"remote":"kept?"} not even the valid remote is kept.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "null",
      "\"settings\"",
      "5",
      "true",
      "[]",
      "[null,null,null,null,null,null]",
      "[null,null,null,null,null,null,null,null]",
      "[1,null,null,null,null,null,null]",
      "[null,null,null,null,\"10\",null,null]",
      R"({"depth":-5,"remote":"kept?"})",
      R"({"depth":-0})",
      R"({"depth":1.5})",
      R"({"depth":10.0})",
      R"({"depth":1e2})",
      R"({"depth":"10"})",
      R"({"depth":18446744073709551616})",
      R"({"remote":5})",
      R"({"remote":true})",
      R"({"remote":["a"]})",
      R"({"remote":{}})",
      R"({"remote":"a","remote":"b"})",
      R"({"depth":null,"depth":1})",
      R"({"api_key":"k","protocol":"ws","api_key":null})",
      "{} x",
      "{}{}",
      "{},",
      "{",
      R"({"remote":"a",})",
      "/* note */ {}",
      "{\"remote\":\"\xFF\"}",
      "{\"theme\":\"\xC0\xAF\"}",         // overlong form, in an ignored key
      "{\"theme\":\"\xED\xA0\x80\"}",     // an encoded surrogate
      R"({"remote":"\ud800"})",           // a lone surrogate escape
      "\xEF\xBB\xBF{}",                   // a byte-order mark is not white space
      std::string("{\"remote\":\"a\0b\"}", 16),  // a raw control character
  };
  for (const std::string& text : cases) EXPECT_FALSE(SavedSettings::decode(text).has_value()) << text;
}

TEST(SavedSettingsFormat, EncodeIsTheTwoSpacePrettyFormInTableOrder) {
  // The record with nothing set must encode exactly as empty_file.
  EXPECT_EQ(SavedSettings{}.encode(), empty_file);

  SavedSettings s = full_record();
  s.api_key = "secret";
  EXPECT_EQ(s.encode(),
            "{\n  \"remote\": \"wss://relay.test/api/ws/l2\",\n  \"api_key\": \"secret\",\n"
            "  \"protocol\": \"quic-tunnel\",\n  \"quic_url\": \"quic://relay.test:4433\",\n  \"depth\": 25,\n"
            "  \"tunnel_quic_url\": \"quic://tunnel.test:4433\",\n  \"tunnel_ibkr_host\": \"gw.test:4001\"\n}");

  // Escapes as the JSON writer makes them: the library's own two-space printer is the oracle.
  SavedSettings odd;
  // The std::string(1, '\0') is added separately because a string literal stops at the NUL. The
  // value mixes quotes, backslashes, control characters, DEL and multibyte text.
  odd.remote = std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f caf\u00e9 \xF0\x9F\x94\x91 ") + std::string(1, '\0');
  odd.depth = 0;
  // ordered_json keeps insertion order, so building it key by key in table order gives the
  // expected layout.
  nlohmann::ordered_json oracle;
  oracle["remote"] = *odd.remote;
  for (const char* key : {"api_key", "protocol", "quic_url"}) oracle[key] = nullptr;
  oracle["depth"] = 0;
  oracle["tunnel_quic_url"] = nullptr;
  oracle["tunnel_ibkr_host"] = nullptr;
  EXPECT_EQ(odd.encode(), oracle.dump(2));
  // Decoding the encoded record must give it back unchanged, NUL and control characters included.
  EXPECT_EQ(SavedSettings::decode(odd.encode()), odd);
}

// ---- save --------------------------------------------------------------------------------------

TEST_F(SettingsFolder, SaveCreatesFoldersAndWritesAPrivateFile) {
  // With umask 0 the modes show what save asks for: the file is 0600, and the created folder gets
  // 0777. The old mask is restored before any assertion can return early.
  const mode_t old_mask = ::umask(0);
  const auto error = full_record().save();
  ::umask(old_mask);
  ASSERT_FALSE(error.has_value()) << error->message;
  EXPECT_EQ(read_file(settings_file()), full_record().encode());
  EXPECT_EQ(permission_bits(settings_file()), 0600u);
  EXPECT_EQ(permission_bits(settings_file().parent_path()), 0777u);
}

TEST_F(SettingsFolder, SaveReplacesAnOlderWiderFileAndLeavesNothingBehind) {
  // The old file has an extra key and mode 0644. After the save it holds only the seven keys, its
  // mode is narrowed to 0600, and no temporary file is left in the folder.
  write_file(settings_file(), R"({"remote":"old","theme":"dark"})");
  ::chmod(settings_file().c_str(), 0644);
  ASSERT_FALSE(SavedSettings{}.save().has_value());
  EXPECT_EQ(read_file(settings_file()), empty_file);
  EXPECT_EQ(permission_bits(settings_file()), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings_file().parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre("settings.json"));
}

TEST_F(SettingsFolder, SaveReportsAFolderThatCannotBeCreated) {
  // A regular file at .config makes creating the folder fail. The message carries "(os error " and
  // the error code is non-zero.
  write_file(home_ / ".config", "a file where the folder should be");
  const auto error = full_record().save();
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->message, HasSubstr("(os error "));
  EXPECT_TRUE(error->code);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsFolder, SaveHonoursAnAbsoluteXdgConfigHome) {
  // With an absolute XDG_CONFIG_HOME the file goes under it, and nothing is written under HOME.
  xdg_env_.set((root_ / "xdg").string());
  ASSERT_FALSE(full_record().save().has_value());
  EXPECT_EQ(read_file(root_ / "xdg" / "ladderline-gui" / "settings.json"), full_record().encode());
  EXPECT_FALSE(fs::exists(settings_file()));
}

// ---- load --------------------------------------------------------------------------------------

TEST_F(SettingsFolder, LoadReadsTheSettingsFile) {
  // The unknown "theme" key is dropped. The empty protocol and the depth 0 are kept as present
  // values.
  write_file(settings_file(), R"({"remote":"r","protocol":"","depth":0,"theme":"dark"})");
  SavedSettings expected;
  expected.remote = "r";
  expected.protocol = "";
  expected.depth = 0;
  EXPECT_EQ(SavedSettings::load(), expected);
}

TEST_F(SettingsFolder, LoadGivesTheEmptyRecordForMissingOrMalformedFiles) {
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  // The cases are an empty file, a negative depth and invalid UTF-8. Each loads as the empty
  // record, and the file stays byte for byte as it was.
  for (const std::string text : {"", "{\"depth\": -5, \"remote\": \"r\"}", "{\"remote\":\"\xFF\"}"}) {
    write_file(settings_file(), text);
    EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << text;
    EXPECT_EQ(read_file(settings_file()), text) << "a malformed file is left as it is";
  }
}

// legacy_file() is the fixture's older location. Its contents are read only while the settings
// file is absent.
TEST_F(SettingsFolder, LegacyFileIsReadOnlyWhenTheSettingsFileIsMissing) {
  const std::string legacy_text = R"({"remote":"legacy","depth":42})";
  write_file(legacy_file(), legacy_text);
  SavedSettings legacy;
  legacy.remote = "legacy";
  legacy.depth = 42;
  EXPECT_EQ(SavedSettings::load(), legacy);

  // Saving writes the new file; the legacy one is never written or removed.
  ASSERT_FALSE(update_saved_settings([](SavedSettings& s) { s.depth = 43; }).has_value());
  legacy.depth = 43;
  EXPECT_EQ(read_file(settings_file()), legacy.encode());
  EXPECT_EQ(read_file(legacy_file()), legacy_text);

  // Once the settings file exists it wins, even when it is malformed.
  write_file(settings_file(), "{oops");
  // A malformed settings file loads as empty and does not bring back the legacy file's values.
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

TEST_F(SettingsFolder, UnreadableSettingsFileDoesNotFallBackToTheLegacyFile) {
  // A directory at the settings path counts as present but unreadable, so the legacy file is not
  // consulted.
  fs::create_directories(settings_file());  // exists, but cannot be read as a file
  write_file(legacy_file(), R"({"remote":"legacy"})");
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

TEST_F(SettingsFolder, LegacyFileFollowsHomeNotXdgConfigHome) {
  xdg_env_.set((root_ / "xdg").string());
  write_file(legacy_file(), R"({"quic_url":"quic://legacy:1"})");
  SavedSettings expected;
  expected.quic_url = "quic://legacy:1";
  EXPECT_EQ(SavedSettings::load(), expected);
}

// The store cannot be reached, so the key is left out of the loaded record. The file, key
// included, is not rewritten.
TEST_F(SettingsFolder, KeyStaysInTheFileWhenTheStoreIsUnreachable) {
  const std::string text = R"({"remote":"r","api_key":"plain-key","depth":12})";
  write_file(settings_file(), text);
  SavedSettings expected;
  expected.remote = "r";
  expected.depth = 12;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(read_file(settings_file()), text);
}

// An empty key is dropped from the loaded record, and the file's modification time shows it was
// not rewritten.
TEST_F(SettingsFolder, EmptyKeyIsDroppedWithoutRewritingTheFile) {
  const std::string text = R"({"api_key":"","protocol":"ws"})";
  write_file(settings_file(), text);
  const auto before = fs::last_write_time(settings_file());
  SavedSettings expected;
  expected.protocol = "ws";
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(read_file(settings_file()), text);
  EXPECT_EQ(fs::last_write_time(settings_file()), before);
}

TEST_F(SettingsFolder, BusThatAcceptsButNeverAnswersIsGivenUp) {
  // A socket that takes the connection and says nothing: libdbus alone would wait for ever.
  const fs::path socket_path = root_ / "silent-bus";
  // The socket listens but never accepts. The kernel's backlog still completes the client's
  // connect, so the client waits for a greeting that never comes.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strncpy copies at most size-1 bytes, and the zero-initialised address keeps the last byte as
  // the terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS");
  bus.set("unix:path=" + socket_path.string());

  const std::string text = R"({"api_key":"plain-key","remote":"r"})";
  write_file(settings_file(), text);
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.api_key = "cli-key";
  // Start-up comes back despite the silent bus. It uses the command-line key because no stored key
  // could be read, takes the file's remote, and leaves the file untouched.
  const StartupSettings startup = read_startup_settings(args);
  EXPECT_EQ(startup.settings.api_key, "cli-key");
  EXPECT_EQ(startup.settings.remote, "r");
  EXPECT_EQ(read_file(settings_file()), text);
  ::close(listener);
}

// ---- updates -----------------------------------------------------------------------------------

TEST_F(SettingsFolder, UpdateKeepsOnlyTheSevenKeysInTableOrder) {
  // The unknown "theme" key is dropped on update. The written file is exactly the seven-key
  // encoding with the updated protocol.
  write_file(settings_file(), R"({"theme":"dark","depth":5,"remote":"r"})");
  ASSERT_FALSE(update_saved_settings([](SavedSettings& s) { s.protocol = "ws"; }).has_value());
  SavedSettings expected;
  expected.remote = "r";
  expected.protocol = "ws";
  expected.depth = 5;
  EXPECT_EQ(read_file(settings_file()), expected.encode());
}

// ---- settings paths that are no readable settings file -----------------------------------------

struct Unreadable {
  // A kind of unreadable settings path: a label, a function that creates it at a given path, and a
  // check that recognises it.
  const char* name;
  std::function<void(const fs::path&)> make;
  // Recognises what `make` put there, also after it was moved.
  std::function<bool(const fs::path&)> is_it;
};

const std::string malformed_text = R"({"remote":"r","protocol":"ws",})";
const std::string not_utf8_text = "{\"remote\":\"r\xC3\"}";
// Just over 5 MiB, beyond the size cap of the load. The largest case below shows the cap is 4 MiB.
const std::string oversized_text = R"({"remote":")" + std::string(5 * 1024 * 1024, 'a') + R"("})";

std::vector<Unreadable> unreadable_paths() {
  const auto file_with = [](const std::string& text) {
    // Builds a case for a regular file with the given text. Its name is filled in later from
    // names[] by index, so the two lists must stay in the same order.
    return Unreadable{nullptr, [text](const fs::path& p) { write_file(p, text); },
                      [text](const fs::path& p) { return read_file(p) == text; }};
  };
  std::vector<Unreadable> cases = {
      file_with(malformed_text),
      file_with(not_utf8_text),
      file_with(oversized_text),
      {nullptr, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {nullptr, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && fs::read_symlink(p) == "/dev/zero"; }},
  };
  const char* names[] = {"malformed (a trailing comma)", "not UTF-8", "beyond the size cap", "a FIFO",
                         "a symbolic link to /dev/zero"};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = names[i];
  return cases;
}

// A FIFO would block the open and /dev/zero the read for ever; neither may hold up a load.
TEST_F(SettingsFolder, LoadTakesWhatIsNoRegularFileWithinTheCapAsUnreadable) {
  fs::create_directories(settings_file().parent_path());
  for (const Unreadable& c : unreadable_paths()) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    c.make(settings_file());
    // Each kind loads as the empty record without blocking, and the check afterwards shows the
    // path was left as it was.
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    EXPECT_TRUE(c.is_it(settings_file())) << "a load changes nothing";
  }
  // Just within the cap is still read.
  const std::string largest = R"({"remote":")" + std::string(4 * 1024 * 1024 - 13, 'a') + R"("})";
  ASSERT_EQ(largest.size(), 4u * 1024 * 1024);
  fs::remove(settings_file());
  write_file(settings_file(), largest);
  EXPECT_EQ(SavedSettings::load().remote.value_or("").size(), 4u * 1024 * 1024 - 13);
}

TEST_F(SettingsFolder, AnUpdateMovesAFileItCouldNotReadAsideAndSaysSo) {
  fs::create_directories(settings_file().parent_path());
  const auto aside = [&](const std::string& suffix) { return fs::path(settings_file().string() + suffix); };
  for (const Unreadable& c : unreadable_paths()) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    c.make(settings_file());
    // A .bad file already exists, so the unreadable one has to take the next free name, .bad.2.
    write_file(aside(".bad"), "an older file set aside");
    ladderline::log::Capture capture;
    ASSERT_FALSE(update_saved_settings([](SavedSettings& s) { s.depth = 20; }).has_value());
    EXPECT_TRUE(c.is_it(aside(".bad.2"))) << "kept whole beside the new file";
    // (Reading the older name only once it is known to be a file: it might be the FIFO.)
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(aside(".bad"))));
    EXPECT_EQ(read_file(aside(".bad")), "an older file set aside") << "the older one kept too";
    SavedSettings expected;
    expected.depth = 20;
    EXPECT_EQ(read_file(settings_file()), expected.encode());
    // Exactly one WARN line is logged, naming both the settings path and the new name it was moved
    // to.
    EXPECT_THAT(capture.lines(), ::testing::ElementsAre(::testing::AllOf(
                                     HasSubstr(" WARN ladderline_gui: "), HasSubstr(settings_file().string() + " "),
                                     HasSubstr(aside(".bad.2").string()))));
    // The next one takes the next free name.
    write_file(settings_file(), malformed_text);
    ASSERT_FALSE(update_saved_settings([](SavedSettings& s) { s.depth = 30; }).has_value());
    // A third unreadable file goes to .bad.3, and neither earlier file is touched.
    EXPECT_EQ(read_file(aside(".bad.3")), malformed_text);
    EXPECT_TRUE(c.is_it(aside(".bad.2")));
    for (const char* suffix : {".bad", ".bad.2", ".bad.3"}) fs::remove(aside(suffix));
  }
}

// ---- a settings file kept elsewhere behind a symbolic link -------------------------------------

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SettingsFolder, SaveWritesThroughASymbolicLinkAndTheLinkStays) {
  const fs::path dotfiles = root_ / "dotfiles";
  // link is the text stored in the symbolic link. A relative link is resolved from the settings
  // folder. target is the regular file reached at the end of the chain.
  const struct Case {
    const char* name;
    std::string link;  // what the settings file's link says
    fs::path target;   // the file it leads to in the end
    std::function<void()> more;  // further links on the way
  } cases[] = {
      {"absolute", (dotfiles / "ladderline.json").string(), dotfiles / "ladderline.json", [] {}},
      {"relative", "../../../dotfiles/ladderline.json", dotfiles / "ladderline.json", [] {}},
      {"a chain of two", (dotfiles / "current.json").string(), dotfiles / "ladderline.json",
       [&] { fs::create_symlink("ladderline.json", dotfiles / "current.json"); }},
  };
  for (const Case& c : cases) {
    // Each link shape is tried both with an existing target, whose values must survive the update,
    // and with a dangling link, where the update creates the target.
    for (const bool target_exists : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (target_exists ? ", target there" : ", target not there yet"));
      fs::remove_all(dotfiles);
      fs::remove_all(settings_file().parent_path());
      fs::create_directories(dotfiles);
      fs::create_directories(settings_file().parent_path());
      c.more();
      if (target_exists) {
        write_file(c.target, R"({"remote":"wss://kept.test","depth":12})");
        ::chmod(c.target.c_str(), 0644);
      }
      fs::create_symlink(c.link, settings_file());

      // A load-modify-save reads through the link and writes through it.
      ASSERT_FALSE(update_saved_settings([](SavedSettings& s) { s.protocol = "quic"; }).has_value());
      // The settings path is still a link with the same text, so the save wrote to the target and
      // did not replace the link.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings_file())));
      EXPECT_EQ(fs::read_symlink(settings_file()).string(), c.link);
      SavedSettings expected;
      if (target_exists) {
        expected.remote = "wss://kept.test";
        expected.depth = 12;
      }
      expected.protocol = "quic";
      EXPECT_EQ(read_file(c.target), expected.encode());
      // The target ends with mode 0600 even though it was set to 0644 before the update.
      EXPECT_EQ(permission_bits(c.target), 0600u);
      EXPECT_THAT(folder_names(settings_file().parent_path()), ::testing::ElementsAre("settings.json"));
      const auto target_folder = folder_names(dotfiles);
      // Any name starting with '.' in the target folder counts as a leftover temporary file.
      EXPECT_EQ(std::count_if(target_folder.begin(), target_folder.end(),
                              [](const std::string& n) { return n.front() == '.'; }),
                0)
          << "no temporary file left";
    }
  }
}

// The unreadable target is moved to target.bad in its own folder, not beside the link. The link
// keeps pointing at the target, which now holds the new record.
TEST_F(SettingsFolder, AnUnreadableFileBehindALinkIsSetAsideBesideItself) {
  const fs::path target = root_ / "dotfiles" / "ladderline.json";
  write_file(target, malformed_text);
  fs::create_directories(settings_file().parent_path());
  fs::create_symlink(target, settings_file());
  ASSERT_FALSE(update_saved_settings([](SavedSettings& s) { s.depth = 20; }).has_value());
  EXPECT_EQ(read_file(target.string() + ".bad"), malformed_text);
  EXPECT_EQ(fs::read_symlink(settings_file()), target);
  SavedSettings expected;
  expected.depth = 20;
  EXPECT_EQ(read_file(target), expected.encode());
}

// A link that points at itself fails the save with ELOOP. The link is left as it was, and one log
// line names the settings path.
TEST_F(SettingsFolder, ALinkThatLeadsInACircleFailsTheSaveAndStays) {
  fs::create_directories(settings_file().parent_path());
  fs::create_symlink("settings.json", settings_file());
  ladderline::log::Capture capture;
  const auto error = full_record().save();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, std::error_code(ELOOP, std::system_category()));
  EXPECT_EQ(fs::read_symlink(settings_file()), "settings.json");
  EXPECT_THAT(capture.matching("Failed to save settings to " + settings_file().string()), ::testing::SizeIs(1));
}

// Each failed write leaves what was there and one WARN line with the reason.
TEST_F(SettingsFolder, AFailedWriteKeepsTheFileAndLogsOneWarnLine) {
  const struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool()> kept;
  } cases[] = {
      {"the configuration folder is a file", [&] { write_file(home_ / ".config", "x"); },
       [&] { return read_file(home_ / ".config") == "x"; }},
      {"a directory at the settings path", [&] { fs::create_directories(settings_file() / "inside"); },
       [&] { return fs::is_directory(settings_file() / "inside"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".config");
    c.make();
    ladderline::log::Capture capture;
    const auto error = update_saved_settings([](SavedSettings& s) { s.depth = 20; });
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(c.kept());
    // A failed write sets nothing aside as .bad and changes nothing already there.
    EXPECT_FALSE(fs::exists(settings_file().string() + ".bad"));
    EXPECT_THAT(capture.lines(),
                ::testing::ElementsAre(::testing::AllOf(HasSubstr(" WARN ladderline_gui: Failed to save settings to " +
                                                                  settings_file().string() + ": "),
                                                        ::testing::EndsWith(error->message))));
  }
}

// Reads the settings file over and over, as another process would (outside the update lock),
// and counts the reads that do not show one whole file that `whole` accepts.
class OutsideReader {
 public:
  // The thread loops until finish sets done_, and always makes at least one read. A failed read
  // gives "" through value_or, which decode refuses, so it counts as torn. reads_ and torn_ are
  // written only by the thread; finish reads them after join.
  OutsideReader(fs::path file, std::function<bool(const SavedSettings&)> whole)
      : thread_([this, file = std::move(file), whole = std::move(whole)] {
          while (!done_.load() || reads_ == 0) {
            const auto seen = SavedSettings::decode(read_file(file).value_or(""));
            if (!seen || !whole(*seen)) ++torn_;
            ++reads_;
          }
        }) {}
  // Stops reading; the number of torn reads.
  int finish() {
    done_ = true;
    thread_.join();
    return torn_;
  }
  // Called after finish, so the thread has stopped writing reads_.
  int reads() const { return reads_; }

 private:
  std::atomic<bool> done_{false};
  int reads_ = 0;
  int torn_ = 0;
  std::thread thread_;
};

TEST_F(SettingsFolder, OverlappingUpdatesNeverLoseAChangeAndReadersNeverSeeAPartialFile) {
  SavedSettings start = full_record();
  start.depth = 0;
  ASSERT_FALSE(start.save().has_value());

  constexpr int writers = 4;
  constexpr int updates_each = 25;
  // s.depth tests that depth is present, not that it is non-zero, so the starting depth 0 counts
  // as a whole file. The remote must also match the one first saved.
  OutsideReader reader(settings_file(), [&](const SavedSettings& s) { return s.depth && s.remote == start.remote; });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([] {
      // Each update reads the depth, adds one and writes the result. 4 writers × 25 updates give
      // exactly 100 only if no update overwrote another.
      for (int i = 0; i < updates_each; ++i) update_saved_settings([](SavedSettings& s) { s.depth = *s.depth + 1; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reader.finish(), 0) << "of " << reader.reads() << " reads";
  // writers * updates_each is 100.
  EXPECT_EQ(SavedSettings::load().depth, std::uint64_t{writers * updates_each});
}

TEST_F(SettingsFolder, OverlappingSavesNeverMixTwoFiles) {
  constexpr int writers = 4;
  std::vector<SavedSettings> records(writers, full_record());
  // The remotes have lengths 2000, 2500, 3000 and 3500, each filled with its own letter from 'a'
  // to 'd'. A file that mixed two saves would match none of the four records.
  for (int w = 0; w < writers; ++w) records[w].remote = std::string(2000 + 500 * w, static_cast<char>('a' + w));
  ASSERT_FALSE(records[0].save().has_value());

  OutsideReader reader(settings_file(), [&](const SavedSettings& s) {
    return std::find(records.begin(), records.end(), s) != records.end();
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) EXPECT_FALSE(records[w].save().has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reader.finish(), 0) << "of " << reader.reads() << " reads";
  // Exactly one entry, settings.json, is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

// ---- connection settings -----------------------------------------------------------------------

TEST(AppSettingsBuild, FileOverCommandLineStoreOverApiKeyOption) {
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.remote = "wss://cli/api/ws/l2";
  args.protocol = "ws";
  args.quic_url = "quic://cli:1";
  args.tunnel_quic_url = "quic://cli-tunnel:2";
  args.tunnel_ibkr_host = "cli-gw:4001";
  args.api_key = "cli-key";
  args.depth = 3;

  // Nothing in the file: the command line, an empty brokerage host, the option's key.
  AppSettings from_cli = build_app_settings({}, args, std::nullopt);
  // With an empty file, the command line supplies every value except the tunnel host, which stays
  // "". The key comes from the API key option. The order is remote, key, protocol, QUIC URL,
  // tunnel QUIC URL, tunnel host.
  EXPECT_EQ(from_cli, (AppSettings{"wss://cli/api/ws/l2", "cli-key", "ws", "quic://cli:1", "quic://cli-tunnel:2", ""}));
  EXPECT_EQ(startup_depth({}, args), 3u);

  // Every key present in the file wins, the empty text included; a stored key wins, even empty.
  SavedSettings file;
  file.remote = "";
  file.protocol = "";
  file.quic_url = "quic://file:1";
  file.tunnel_quic_url = "quic://file-tunnel:2";
  file.tunnel_ibkr_host = "file-gw:4001";
  file.depth = 0;
  file.api_key = "file-key";  // never reaches the settings: load hands it to the store
  // The stored empty key passed as std::string() wins over "cli-key". The file's api_key plays no
  // part, and the file's empty strings override the command line.
  EXPECT_EQ(build_app_settings(file, args, std::string()),
            (AppSettings{"", "", "", "quic://file:1", "quic://file-tunnel:2", "file-gw:4001"}));
  // A depth of 0 from the file wins over the command line's 3.
  EXPECT_EQ(startup_depth(file, args), 0u);

  args.api_key.reset();
  // With no option and no stored key, the key stays absent. A stored key is used whenever there is
  // one.
  EXPECT_EQ(build_app_settings({}, args, std::nullopt).api_key, std::nullopt);
  EXPECT_EQ(build_app_settings({}, args, "stored").api_key, "stored");
}

TEST_F(SettingsFolder, StartupReadFallsBackToTheApiKeyOptionWithoutAStore) {
  write_file(settings_file(), R"({"protocol":null,"depth":7,"api_key":"plain"})");
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.api_key = "cli-key";
  // A null protocol counts as absent, so start-up falls back to the defaults and gets "quic". The
  // file's depth 7 is used. The store cannot be reached, so the key comes from the option.
  const StartupSettings startup = read_startup_settings(args);
  EXPECT_EQ(startup.settings.api_key, "cli-key");
  EXPECT_EQ(startup.settings.protocol, "quic");
  EXPECT_EQ(startup.depth, 7u);
}

}  // namespace
}  // namespace ladderline_gui::testing
