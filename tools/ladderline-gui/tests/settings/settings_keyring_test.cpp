// The credential entry against a real Secret Service (gnome-keyring, unlocked, in the private
// D-Bus session that with-secret-service starts), checked with an independent client, secret-tool.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace ladderline_gui::testing {
namespace {

// status stays -1 when popen fails; otherwise it holds pclose's wait status.
struct ToolResult {
  int status;
  std::string output;
};

// Runs the command through the shell and reads its stdout in 256-byte chunks until end of file.
// stderr is included only when the command redirects it.
ToolResult run_tool(const std::string& command) {
  ToolResult result{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[256];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  // A wait status, so 0 means the command exited normally with code 0.
  result.status = ::pclose(pipe);
  return result;
}

// stderr is discarded, so a missing entry gives empty output. The tests compare the output exactly
// against the stored key.
const std::string lookup = "secret-tool lookup service quillmere-ladderline-gui username api-key 2>/dev/null";

// How many items answer to the entry's attributes.
int stored_items() {
  // Each found item is expected to begin with a line starting with "["; stderr is merged in, so
  // its lines are counted too if they begin that way.
  const auto result = run_tool("secret-tool search --all service quillmere-ladderline-gui username api-key 2>&1");
  int count = 0;
  // Counts items after the first. For "[/1]\n...\n[/2]\n..." this finds one "\n[".
  for (std::size_t at = result.output.find("\n["); at != std::string::npos; at = result.output.find("\n[", at + 1))
    ++count;
  // A starts-with check that adds the first item; in the example above this raises the count to 2.
  if (result.output.rfind("[", 0) == 0) ++count;
  return count;
}

class Keyring : public SettingsFolder {
 protected:
  void SetUp() override {
    SettingsFolder::SetUp();
    ASSERT_TRUE(secret_service_on_bus()) << "run under with-secret-service";
    // Clears whatever an earlier run left behind, so each test starts with no entry; the result is
    // ignored because there may be nothing to delete.
    keyring_delete();
  }
  void TearDown() override {
    keyring_delete();
    SettingsFolder::TearDown();
  }
};

TEST_F(Keyring, SetReadAndDeleteTheOneEntry) {
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_FALSE(keyring_delete()) << "nothing to delete";

  ASSERT_TRUE(keyring_set("first-key"));
  EXPECT_EQ(keyring_get(), "first-key");
  EXPECT_EQ(run_tool(lookup).output, "first-key");

  ASSERT_TRUE(keyring_set("second-key"));
  EXPECT_EQ(keyring_get(), "second-key");
  EXPECT_EQ(stored_items(), 1) << "a second set replaces the entry";

  EXPECT_TRUE(keyring_delete());
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_EQ(run_tool(lookup).output, "");
}

TEST_F(Keyring, PasswordsComeBackAsStored) {
  // An empty key, a multi-byte UTF-8 string and text with a newline and quotes must each read back
  // byte for byte.
  for (const std::string key : {"", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xF0\x9F\x94\x91", "with\nnewline and \"quotes\""}) {
    ASSERT_TRUE(keyring_set(key));
    EXPECT_EQ(keyring_get(), key);
  }
}

TEST_F(Keyring, EntryStoredByAnotherClientIsRead) {
  ASSERT_EQ(run_tool("printf %s other-client-key | secret-tool store --label=other service quillmere-ladderline-gui "
                     "username api-key")
                .status,
            0);
  EXPECT_EQ(keyring_get(), "other-client-key");
}

TEST_F(Keyring, SecretThatIsNotTextIsAFailedRead) {
  // These two bytes are not valid UTF-8.
  ASSERT_EQ(run_tool("printf '\\377\\376' | secret-tool store --label=binary service quillmere-ladderline-gui "
                     "username api-key")
                .status,
            0);
  EXPECT_EQ(keyring_get(), std::nullopt);
}

TEST_F(Keyring, PlainTextKeyMovesFromTheSettingsFileIntoTheStore) {
  // The mode is set to 0644 so the check below shows that the rewrite tightens it to 0600.
  write_file(settings_file(), R"({"theme":"dark","api_key":"plain-key","remote":"r","depth":9})");
  ::chmod(settings_file().c_str(), 0644);
  SavedSettings expected;
  expected.remote = "r";
  expected.depth = 9;
  // The loaded settings carry no key, because the key now lives in the store.
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(run_tool(lookup).output, "plain-key");
  EXPECT_EQ(read_file(settings_file()), expected.encode()) << "rewritten with a null key, other keys as they were";
  EXPECT_EQ(permission_bits(settings_file()), 0600u);
  // A second start finds no key in the file and leaves the store alone.
  EXPECT_EQ(SavedSettings::load(), expected);
  // The store still holds the key written by the first load.
  EXPECT_EQ(keyring_get(), "plain-key");
}

TEST_F(Keyring, KeyFromTheLegacyFileMovesIntoANewSettingsFile) {
  const std::string legacy_text = R"({"api_key":"legacy-key","protocol":"ws"})";
  write_file(legacy_file(), legacy_text);
  SavedSettings expected;
  expected.protocol = "ws";
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(keyring_get(), "legacy-key");
  EXPECT_EQ(read_file(settings_file()), expected.encode());
  // The legacy file is read but left untouched.
  EXPECT_EQ(read_file(legacy_file()), legacy_text);
}

TEST_F(Keyring, EmptyKeyInTheFileIsNotStored) {
  const std::string text = R"({"api_key":""})";
  write_file(settings_file(), text);
  // With an empty key nothing is moved into the store, and the file is not rewritten.
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_EQ(read_file(settings_file()), text);
}

TEST_F(Keyring, StartupReadPrefersTheStoredKey) {
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.api_key = "cli-key";
  // With no stored entry and no settings file, the command-line key is used.
  EXPECT_EQ(read_startup_settings(args).settings.api_key, "cli-key");

  ASSERT_TRUE(keyring_set(""));
  EXPECT_EQ(read_startup_settings(args).settings.api_key, "") << "a stored empty key is used as it is";

  // A key in the file beats both the stored empty key and the option. An empty protocol stays
  // empty, and with no depth given, depth comes out as 10.
  write_file(settings_file(), R"({"api_key":"file-key","protocol":""})");
  const StartupSettings startup = read_startup_settings(args);
  EXPECT_EQ(startup.settings.api_key, "file-key");
  EXPECT_EQ(startup.settings.protocol, "");
  EXPECT_EQ(startup.depth, 10u);
}

}  // namespace
}  // namespace ladderline_gui::testing
