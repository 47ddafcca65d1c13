// A real Secret Service whose default collection holds the key but is locked: every call fails
// at once, nothing unlocks it, and start-up falls back to --api-key.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace ladderline_gui::testing {
namespace {

// Asks a fresh connection, so a cached answer cannot hide an unlock.
bool default_collection_locked() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    ADD_FAILURE() << "no Secret Service";
    return false;
  }
  g_autoptr(SecretCollection) collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  return collection && secret_collection_get_locked(collection);
}

void lock_default_collection() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  g_autoptr(SecretCollection) collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  g_autoptr(GList) objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(locked, 1);
}

class LockedKeyring : public SettingsFolder {
 protected:
  void SetUp() override {
    SettingsFolder::SetUp();
    // The session lives as long as this program: an earlier test may have locked it already.
    if (!default_collection_locked()) {
      ASSERT_TRUE(keyring_set("stored-key")) << "run under with-secret-service";
      ASSERT_EQ(keyring_get(), "stored-key");
      lock_default_collection();
    }
    ASSERT_TRUE(default_collection_locked());
  }
};

TEST_F(LockedKeyring, EveryCallFailsAndNothingIsUnlocked) {
  EXPECT_TRUE(secret_service_on_bus());
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_FALSE(keyring_set("new-key"));
  EXPECT_FALSE(keyring_delete());
  EXPECT_TRUE(default_collection_locked());
}

TEST_F(LockedKeyring, PlainTextKeyStaysInTheFileAndStartUpUsesTheOption) {
  const std::string text = R"({"api_key":"plain-key","remote":"r"})";
  write_file(settings_file(), text);
  ladderline::config::Args args = ladderline::config::Args::defaults();
  args.api_key = "cli-key";
  const StartupSettings startup = read_startup_settings(args);
  EXPECT_EQ(startup.settings.api_key, "cli-key");
  EXPECT_EQ(startup.settings.remote, "r");
  EXPECT_EQ(read_file(settings_file()), text);
  EXPECT_TRUE(default_collection_locked());
}

}  // namespace
}  // namespace ladderline_gui::testing
