#pragma once
// The settings file (connection settings and display depth across runs), the credential-store
// entry of the API key, and the connection settings built from both and the command line.
//
// Every function here blocks on the file system or on D-Bus: call it from start-up or from a
// blocking thread, never from a runtime worker that must stay responsive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config.hpp"

namespace ladderline_gui {

struct SaveError {
  std::error_code code;
  std::string message;
};

struct SavedSettings {
  std::optional<std::string> remote;
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;
  std::optional<std::uint64_t> depth;
  std::optional<std::string> tunnel_quic_url;
  std::optional<std::string> tunnel_ibkr_host;

  // "<config folder>/ladderline-gui/settings.json"; absent without a home folder.
  static std::optional<std::filesystem::path> config_path();

  // Never fails: a missing, unreadable or malformed file gives the empty record. A non-empty
  // plain-text key in the file is moved into the credential store (the file is rewritten
  // without it only once the store took it); the returned `api_key` is always absent.
  static SavedSettings load();

  // Replaces the settings file whole (a 0600 temporary file renamed over it; through a symbolic
  // link, the file it leads to, and the link stays); empty on success, else the error, also logged
  // as a WARN line.
  std::optional<SaveError> save() const;

  // The file format. `decode` gives nothing for a malformed text.
  static std::optional<SavedSettings> decode(std::string_view text);
  std::string encode() const;

  bool operator==(const SavedSettings&) const = default;
};

// One load-modify-save of the settings file. Updates run one at a time across the process, so
// that two overlapping updates ("set_depth", "save_settings") never undo each other's change.
// A settings file that could not be read is first moved aside to "settings.json.bad", or to
// "settings.json.bad.2" and on when older ones are there.
// Returns what `save` returned.
std::optional<SaveError> update_saved_settings(const std::function<void(SavedSettings&)>& change);

// "save_settings": the key the user gave is stored (an absent one deleted) before the update, and
// any plain-text key still in a file is then dropped rather than moved over it. Store failures
// are ignored; returns what `save` returned.
std::optional<SaveError> replace_api_key_and_update(const std::optional<std::string>& key,
                                                    const std::function<void(SavedSettings&)>& change);

inline constexpr std::string_view keyring_service = "quillmere-ladderline-gui";
inline constexpr std::string_view keyring_account = "api-key";

// The credential entry `api_key_entry` (service "quillmere-ladderline-gui", account "api-key").
// No call ever prompts or unlocks: a locked collection or item is a failure.
class ApiKeyEntry {
 public:
  // Absent when no Secret Service is reachable; that answer takes about a second at most.
  static std::optional<ApiKeyEntry> form();

  ApiKeyEntry(ApiKeyEntry&& other) noexcept;
  ApiKeyEntry& operator=(ApiKeyEntry&& other) noexcept;
  ApiKeyEntry(const ApiKeyEntry&) = delete;
  ApiKeyEntry& operator=(const ApiKeyEntry&) = delete;
  ~ApiKeyEntry();

  bool set_password(std::string_view password);
  // Absent when there is no such entry, it is locked, not text, or the call failed.
  std::optional<std::string> get_password();
  // False when nothing was deleted or the call failed.
  bool delete_credential();

 private:
  struct ServiceUnref {
    void operator()(void* service) const;
  };
  explicit ApiKeyEntry(void* service) : service_(service) {}
  std::unique_ptr<void, ServiceUnref> service_;
};

std::optional<ApiKeyEntry> api_key_entry();

// True when the store accepted the key. Logs nothing.
bool keyring_set(std::string_view key);
std::optional<std::string> keyring_get();
bool keyring_delete();

// Whether the session bus answers and "org.freedesktop.secrets" has an owner on it, starting a
// provider that the bus can activate; bounded by about a second. Never starts a bus.
bool secret_service_on_bus();

struct AppSettings {
  std::string remote;
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;

  bool operator==(const AppSettings&) const = default;
};

// File over command line for the four URLs and the protocol; the stored key over `--api-key`;
// the tunnel's brokerage host from the file alone.
AppSettings build_app_settings(const SavedSettings& file, const ladderline::config::Args& args,
                               std::optional<std::string> stored_key);

// The saved depth when the file held one, else `--depth`; not clamped.
std::uint64_t startup_depth(const SavedSettings& file, const ladderline::config::Args& args);

struct StartupSettings {
  AppSettings settings;
  std::uint64_t depth = 0;
};

// Start-up in one call: load the file (moving a plain-text key into the store), read the key
// from the store, build the connection settings and the start-up depth.
StartupSettings read_startup_settings(const ladderline::config::Args& args);

}  // namespace ladderline_gui
