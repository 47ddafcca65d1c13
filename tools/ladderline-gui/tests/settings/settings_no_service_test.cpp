// No usable Secret Service: the session bus address points at a missing socket, there is no bus
// at all, the bus knows no provider, or it lists one that never starts. Every credential call
// fails at once and start-up goes on with --api-key; a plain-text key stays in its file.
#include <chrono>

#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace ladderline_gui::testing {
namespace {

using Clock = std::chrono::steady_clock;

class NoSecretService : public SettingsFolder {};

TEST_F(NoSecretService, EveryCredentialCallFails) {
  EXPECT_FALSE(secret_service_on_bus());
  EXPECT_FALSE(api_key_entry().has_value());
  EXPECT_FALSE(keyring_set("key"));
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_FALSE(keyring_delete());
}

TEST_F(NoSecretService, StartUpKeepsThePlainTextKeyAndUsesTheOption) {
  const std::string text = R"({"api_key":"plain-key","protocol":"ws","depth":15})";
  write_file(settings_file(), text);
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.api_key = "cli-key";

  const auto started = Clock::now();
  const StartupSettings startup = read_startup_settings(args);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  // Reported, not asserted: the ctest time limit is what catches a wait for D-Bus activation.
  RecordProperty("startup_read_us", std::to_string(took.count()));
  std::printf("start-up settings and key read without a Secret Service: %.3f ms\n", took.count() / 1000.0);

  EXPECT_EQ(startup.settings.api_key, "cli-key");
  EXPECT_EQ(startup.settings.protocol, "ws");
  EXPECT_EQ(startup.depth, 15u);
  EXPECT_EQ(read_file(settings_file()), text);

  args.api_key.reset();
  EXPECT_EQ(read_startup_settings(args).settings.api_key, std::nullopt);
}

}  // namespace
}  // namespace ladderline_gui::testing
