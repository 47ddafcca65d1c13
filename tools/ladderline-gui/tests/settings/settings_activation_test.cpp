// A Secret Service that the bus starts on demand, as on a desktop where the keyring is
// D-Bus-activated: with-secret-service --activatable lists gnome-keyring for the bus without
// starting it. Start-up's first call starts it and the key moves into it and is read back.
#include <cstdio>

#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace ladderline_gui::testing {
namespace {

// Asked with an independent client, which starts nothing.
bool provider_running() {
  FILE* pipe = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>&1",
      "r");
  if (!pipe) return false;
  std::string output;
  char buffer[256];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output.find("boolean true") != std::string::npos;
}

class ActivatableService : public SettingsFolder {};

TEST_F(ActivatableService, StartUpStartsTheProviderAndUsesIt) {
  ASSERT_FALSE(provider_running()) << "run under with-secret-service --activatable";
  write_file(settings_file(), R"({"api_key":"file-key","remote":"r"})");
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.api_key = "cli-key";

  const StartupSettings startup = read_startup_settings(args);
  EXPECT_TRUE(provider_running());
  EXPECT_EQ(startup.settings.api_key, "file-key") << "the stored key, not --api-key";
  EXPECT_EQ(startup.settings.remote, "r");
  SavedSettings without_key;
  without_key.remote = "r";
  EXPECT_EQ(read_file(settings_file()), without_key.encode());

  EXPECT_EQ(read_startup_settings(args).settings.api_key, "file-key");
  EXPECT_TRUE(keyring_delete());
}

}  // namespace
}  // namespace ladderline_gui::testing
