#include "settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <dbus/dbus.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "log.hpp"

namespace ladderline_gui {
namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace log = ladderline::log;

namespace {

// ---- text --------------------------------------------------------------------------------------

using ladderline::json_text::valid_utf8;
using ladderline::json_text::append_json_string;

// ---- locations ---------------------------------------------------------------------------------

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> legacy_path() {
  const char* home = std::getenv("HOME");
  if (!home || !valid_utf8(home)) return std::nullopt;
  return fs::path(home) / ".config" / "quillmere" / "ladderline-gui.json";
}

std::string io_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

SaveError io_error(int error) { return SaveError{std::error_code(error, std::system_category()), io_error_text(error)}; }

SaveError io_error(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return io_error(code.value());
  return SaveError{code, code.message()};
}

constexpr std::string_view log_target = "ladderline_gui";

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  int fd;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A settings file is a few hundred bytes; anything past this is not one.
constexpr std::size_t max_file_bytes = 4 * 1024 * 1024;

// Only a regular file is read, and only up to the cap: a FIFO would block the open or the read
// for ever, a device such as /dev/zero would never end.
std::optional<std::string> read_whole_file(const fs::path& path) {
  const OwnedFd owned{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  const int fd = owned.fd;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 8192> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > max_file_bytes) return std::nullopt;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return text;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// A private temporary file in the same folder, renamed over the target: readers see the old
// file or the new one, never a mix, and never a moment with wider permissions.
std::optional<SaveError> replace_file(const fs::path& target, std::string_view text) {
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(name.c_str());
    return io_error(error);
  };
  if (!write_all(fd, text)) return fail(errno);
  while (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 && errno == EINTR) {
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    return io_error(error);
  }
  if (::rename(name.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    return io_error(error);
  }
  return std::nullopt;
}

// The file that a save replaces and an unreadable file set aside: the path with the symbolic
// links of its last part followed (dotfiles kept elsewhere), so that the link stays and its target
// is what changes. A target that does not exist yet is the answer too.
std::optional<SaveError> follow_links(fs::path& path) {
  constexpr int max_links = 40;  // the kernel's own limit
  for (int followed = 0; followed <= max_links; ++followed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return io_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return io_error(ec);
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return io_error(ELOOP);
}

std::mutex& update_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ---- decoding ----------------------------------------------------------------------------------

constexpr std::array<const char*, 7> field_keys = {"remote",  "api_key",         "protocol",        "quic_url",
                                                   "depth",   "tunnel_quic_url", "tunnel_ibkr_host"};

constexpr std::size_t depth_index = 4;

bool is_field_key(const std::string& key) {
  for (const char* k : field_keys)
    if (key == k) return true;
  return false;
}

std::optional<std::string>* text_field(SavedSettings& s, std::size_t index) {
  switch (index) {
    case 0: return &s.remote;
    case 1: return &s.api_key;
    case 2: return &s.protocol;
    case 3: return &s.quic_url;
    case 5: return &s.tunnel_quic_url;
    case 6: return &s.tunnel_ibkr_host;
    default: return nullptr;
  }
}

// Null leaves the field absent; any other value must be of the field's type.
bool take_field(SavedSettings& s, std::size_t index, const Json& value) {
  if (value.is_null()) return true;
  if (index == depth_index) {
    // A negative number (even -0) or a fraction is not a depth.
    if (!value.is_number_unsigned()) return false;
    s.depth = value.get<std::uint64_t>();
    return true;
  }
  if (!value.is_string()) return false;
  // Every index but the depth's names a text field.
  std::optional<std::string>* field = text_field(s, index);
  assert(field);
  *field = value.get<std::string>();
  return true;
}

// ---- credential store --------------------------------------------------------------------------

const SecretSchema* entry_schema() {
  // Matched by attributes alone, so an entry stored under another schema name is still found.
  static const SecretSchema schema = {
      "com.quillmere.ladderline.ApiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

GHashTable* entry_attributes() {
  const std::string service(keyring_service);
  const std::string account(keyring_account);
  return secret_attributes_build(entry_schema(), "service", service.c_str(), "username", account.c_str(), nullptr);
}

constexpr auto bus_budget = std::chrono::milliseconds(1000);

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection is closed before its last reference goes.
struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct BusFree {
  void operator()(char* text) const { dbus_free(text); }
};

struct BusError {
  BusError() { dbus_error_init(&error); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { dbus_error_free(&error); }
  DBusError error;
};

// The session bus as GDBus would find it, but never autolaunched: an unset address and no
// per-user bus socket mean there is no bus.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  const std::unique_ptr<char, BusFree> escaped(dbus_address_escape_value(socket.c_str()));
  if (!escaped) return std::nullopt;
  return std::string("unix:path=") + escaped.get();
}

// Sends one call to the bus driver and waits for its reply until the deadline.
Message call_bus_driver(DBusConnection* connection, const char* method, const char* argument,
                        std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return nullptr;
  const Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method));
  if (!call) return nullptr;
  if (argument && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))
    return nullptr;
  BusError error;
  return Message(
      dbus_connection_send_with_reply_and_block(connection, call.get(), static_cast<int>(left.count()), &error.error));
}

// The first send would flush without a time limit while the bus has not yet authenticated us,
// so a bus that accepts and then stays silent is driven through authentication by hand.
bool authenticate(DBusConnection* connection, std::chrono::steady_clock::time_point deadline) {
  while (!dbus_connection_get_is_authenticated(connection)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !dbus_connection_read_write(connection, static_cast<int>(left.count()))) return false;
  }
  return true;
}

constexpr const char* secrets_name = "org.freedesktop.secrets";

// Set once a provider was asked to start and never came within the budget: every later probe
// would wait that long again, so from then on only a provider that is running counts.
std::atomic<bool> activation_timed_out{false};

std::optional<dbus_bool_t> name_has_owner(DBusConnection* connection, std::chrono::steady_clock::time_point deadline) {
  const Message reply = call_bus_driver(connection, "NameHasOwner", secrets_name, deadline);
  if (!reply) return std::nullopt;
  dbus_bool_t has_owner = FALSE;
  BusError error;
  if (!dbus_message_get_args(reply.get(), &error.error, DBUS_TYPE_BOOLEAN, &has_owner, DBUS_TYPE_INVALID))
    return std::nullopt;
  return has_owner;
}

// Asks the bus to start the provider the way the desktop would on first use; a bus that knows
// none answers at once, a provider that never claims the name runs into the budget, which is its
// own: the steps before it take milliseconds, and a starting keyring needs most of a second.
bool start_provider(DBusConnection* connection) {
  const Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "StartServiceByName"));
  const dbus_uint32_t flags = 0;
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &secrets_name, DBUS_TYPE_UINT32, &flags,
                                         DBUS_TYPE_INVALID))
    return false;
  BusError error;
  const Message reply(dbus_connection_send_with_reply_and_block(connection, call.get(),
                                                                static_cast<int>(bus_budget.count()), &error.error));
  if (!reply && dbus_error_has_name(&error.error, DBUS_ERROR_NO_REPLY)) activation_timed_out = true;
  return reply != nullptr;
}

bool secrets_on_bus(DBusConnection* connection, std::chrono::steady_clock::time_point deadline) {
  // The bus answers nothing before Hello; sent by hand so that it, too, keeps to the deadline.
  if (!call_bus_driver(connection, "Hello", nullptr, deadline)) return false;
  const auto owned = name_has_owner(connection, deadline);
  if (!owned) return false;
  if (*owned) return true;
  return !activation_timed_out && start_provider(connection);
}

// A Secret Service whose prompts fail at once: no call made through it can ever wait on a
// dialog (an unlock, a new collection), with or without a display.
struct NoPromptService {
  SecretService parent;
};
struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompts are refused");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&refuse_prompt_async), G_IO_ERROR,
                          G_IO_ERROR_PERMISSION_DENIED, "prompts are refused");
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

G_DEFINE_TYPE(NoPromptService, ladderline_no_prompt_service, SECRET_TYPE_SERVICE)

void ladderline_no_prompt_service_init(NoPromptService*) {}

void ladderline_no_prompt_service_class_init(NoPromptServiceClass* klass) {
  SecretServiceClass* service = &klass->parent_class;
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
}

}  // namespace

// ---- settings file -----------------------------------------------------------------------------

std::optional<fs::path> SavedSettings::config_path() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = *home / ".config";
  }
  return config / "ladderline-gui" / "settings.json";
}

std::optional<SavedSettings> SavedSettings::decode(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  // The JSON reader skips a byte-order mark; it is not white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

  std::set<std::string> seen;
  bool duplicate = false;
  const Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_field_key(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  const Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;

  SavedSettings s;
  if (value.is_object()) {
    for (std::size_t i = 0; i < field_keys.size(); ++i) {
      const auto it = value.find(field_keys[i]);
      if (it != value.end() && !take_field(s, i, *it)) return std::nullopt;
    }
    return s;
  }
  if (value.is_array() && value.size() == field_keys.size()) {
    for (std::size_t i = 0; i < field_keys.size(); ++i)
      if (!take_field(s, i, value[i])) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

std::string SavedSettings::encode() const {
  std::string out = "{";
  bool first = true;
  const auto put_key = [&](const char* key) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_json_string(out, key);
    out += ": ";
  };
  const auto put_text = [&](const char* key, const std::optional<std::string>& value) {
    put_key(key);
    if (value) {
      append_json_string(out, *value);
    } else {
      out += "null";
    }
  };
  put_text("remote", remote);
  put_text("api_key", api_key);
  put_text("protocol", protocol);
  put_text("quic_url", quic_url);
  put_key("depth");
  out += depth ? std::to_string(*depth) : "null";
  put_text("tunnel_quic_url", tunnel_quic_url);
  put_text("tunnel_ibkr_host", tunnel_ibkr_host);
  out += "\n}";
  return out;
}

std::optional<SaveError> SavedSettings::save() const {
  const auto path = config_path();
  if (!path) {
    SaveError error{std::make_error_code(std::errc::no_such_file_or_directory), "could not determine config directory"};
    log::warn(log_target, "Failed to save settings: {}", error.message);
    return error;
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  fs::path target = *path;
  auto error = ec ? std::optional<SaveError>(io_error(ec)) : follow_links(target);
  if (!error) error = replace_file(target, encode());
  if (error) log::warn(log_target, "Failed to save settings to {}: {}", path->string(), error->message);
  return error;
}

namespace {

struct FileRead {
  std::optional<SavedSettings> record;
  // The settings file, when it exists but could not be read or decoded.
  std::optional<fs::path> unusable;
};

FileRead read_settings_file() {
  std::error_code ec;
  if (auto path = SavedSettings::config_path(); path && fs::exists(*path, ec)) {
    const auto text = read_whole_file(*path);
    auto record = text ? SavedSettings::decode(*text) : std::nullopt;
    if (!record) return {std::nullopt, std::move(path)};
    return {std::move(record), std::nullopt};
  }
  // The legacy file is only ever read: a save writes the settings file beside it.
  if (auto legacy = legacy_path(); legacy && fs::exists(*legacy, ec)) {
    const auto text = read_whole_file(*legacy);
    return {text ? SavedSettings::decode(*text) : std::nullopt, std::nullopt};
  }
  return {};
}

enum class PlainTextKey { MoveToStore, Drop };

SavedSettings load_unlocked(const FileRead& read, PlainTextKey plain_text_key) {
  if (!read.record) return {};
  SavedSettings record = *read.record;
  const auto key = std::exchange(record.api_key, std::nullopt);
  if (plain_text_key == PlainTextKey::MoveToStore && key && !key->empty() && keyring_set(*key)) (void)record.save();
  return record;
}

// Moves `from` to the first free name of "<name>.bad", "<name>.bad.2", ... beside it: an older
// file set aside is never overwritten.
std::optional<SaveError> rename_aside(const fs::path& from, fs::path& aside) {
  constexpr int max_kept = 1000;
  for (int n = 1; n <= max_kept; ++n) {
    aside = from;
    aside += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno == EEXIST) continue;
    // A file system without the no-replace rename: look first, under the update lock.
    if (errno == EINVAL) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(from.c_str(), aside.c_str()) == 0) return std::nullopt;
    }
    return io_error(errno);
  }
  return io_error(EEXIST);
}

// A save replaces the file whole, so a file that could not be read is kept under another name
// rather than lost. A directory is left where it is: the save fails on it and destroys nothing.
// Through a symbolic link the regular file it leads to is set aside, beside itself, and the link
// stays for the save to write through; a link to anything else (a device, a FIFO) is set aside
// itself, since that is no file to keep.
std::optional<SaveError> move_aside(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  fs::path from = path;
  if (follow_links(from) || !fs::is_regular_file(fs::symlink_status(from, ec))) from = path;
  fs::path aside;
  if (auto error = rename_aside(from, aside)) {
    log::warn(log_target, "Failed to move the unreadable settings file {} aside to {}: {}", from.string(),
              aside.string(), error->message);
    return error;
  }
  log::warn(log_target, "Moved the unreadable settings file {} aside to {}", from.string(), aside.string());
  return std::nullopt;
}

std::optional<SaveError> update_unlocked(PlainTextKey plain_text_key,
                                         const std::function<void(SavedSettings&)>& change) {
  const FileRead read = read_settings_file();
  SavedSettings record = load_unlocked(read, plain_text_key);
  change(record);
  if (read.unusable)
    if (auto error = move_aside(*read.unusable)) return error;
  return record.save();
}

}  // namespace

SavedSettings SavedSettings::load() {
  // Moving a key out of the file rewrites it: that is an update like any other.
  std::lock_guard lock(update_mutex());
  return load_unlocked(read_settings_file(), PlainTextKey::MoveToStore);
}

std::optional<SaveError> update_saved_settings(const std::function<void(SavedSettings&)>& change) {
  std::lock_guard lock(update_mutex());
  return update_unlocked(PlainTextKey::MoveToStore, change);
}

std::optional<SaveError> replace_api_key_and_update(const std::optional<std::string>& key,
                                                    const std::function<void(SavedSettings&)>& change) {
  std::lock_guard lock(update_mutex());
  // Failures of the store are the caller's to ignore; the key in memory serves until the end.
  if (key)
    (void)keyring_set(*key);
  else
    (void)keyring_delete();
  // The user's key is newer than any plain-text key still in a file: that one is dropped, never
  // moved into the store over it.
  return update_unlocked(PlainTextKey::Drop, change);
}

// ---- credential store --------------------------------------------------------------------------

bool secret_service_on_bus() {
  const auto deadline = std::chrono::steady_clock::now() + bus_budget;
  const auto address = session_bus_address();
  if (!address) return false;
  BusError error;
  const Connection connection(dbus_connection_open_private(address->c_str(), &error.error));
  if (!connection) return false;
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  return authenticate(connection.get(), deadline) && secrets_on_bus(connection.get(), deadline);
}

std::optional<ApiKeyEntry> ApiKeyEntry::form() {
  if (!secret_service_on_bus()) return std::nullopt;
  g_autoptr(GError) error = nullptr;
  SecretService* service =
      secret_service_open_sync(ladderline_no_prompt_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return std::nullopt;
  return ApiKeyEntry(service);
}

void ApiKeyEntry::ServiceUnref::operator()(void* service) const { g_object_unref(service); }

ApiKeyEntry::ApiKeyEntry(ApiKeyEntry&& other) noexcept = default;
ApiKeyEntry& ApiKeyEntry::operator=(ApiKeyEntry&& other) noexcept = default;
ApiKeyEntry::~ApiKeyEntry() = default;

bool ApiKeyEntry::set_password(std::string_view password) {
  auto* service = static_cast<SecretService*>(service_.get());
  g_autoptr(GError) error = nullptr;
  // Only an existing, unlocked default collection: making or unlocking one needs a prompt.
  g_autoptr(SecretCollection) collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!collection || secret_collection_get_locked(collection)) return false;
  g_autoptr(SecretValue) value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  g_autoptr(GHashTable) attributes = entry_attributes();
  g_autoptr(SecretItem) item = secret_item_create_sync(collection, entry_schema(), attributes, "Ladderline API key",
                                                       value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  return item != nullptr;
}

std::optional<std::string> ApiKeyEntry::get_password() {
  auto* service = static_cast<SecretService*>(service_.get());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GHashTable) attributes = entry_attributes();
  // Without SECRET_SEARCH_UNLOCK: a locked item comes back locked, and that is a failed read.
  g_autolist(SecretItem) items =
      secret_service_search_sync(service, entry_schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  if (error || !items) return std::nullopt;
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) return std::nullopt;
  g_autoptr(SecretValue) value = secret_item_get_secret(item);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool ApiKeyEntry::delete_credential() {
  auto* service = static_cast<SecretService*>(service_.get());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GHashTable) attributes = entry_attributes();
  return secret_service_clear_sync(service, entry_schema(), attributes, nullptr, &error);
}

std::optional<ApiKeyEntry> api_key_entry() { return ApiKeyEntry::form(); }

bool keyring_set(std::string_view key) {
  auto entry = api_key_entry();
  return entry && entry->set_password(key);
}

std::optional<std::string> keyring_get() {
  auto entry = api_key_entry();
  if (!entry) return std::nullopt;
  return entry->get_password();
}

bool keyring_delete() {
  auto entry = api_key_entry();
  return entry && entry->delete_credential();
}

// ---- connection settings -----------------------------------------------------------------------

AppSettings build_app_settings(const SavedSettings& file, const ladderline::config::Args& args,
                               std::optional<std::string> stored_key) {
  AppSettings s;
  s.remote = file.remote.value_or(args.remote);
  s.api_key = stored_key ? std::move(stored_key) : args.api_key;
  s.protocol = file.protocol.value_or(args.protocol);
  s.quic_url = file.quic_url.value_or(args.quic_url);
  s.tunnel_quic_url = file.tunnel_quic_url.value_or(args.tunnel_quic_url);
  s.tunnel_ibkr_host = file.tunnel_ibkr_host.value_or(std::string());
  return s;
}

std::uint64_t startup_depth(const SavedSettings& file, const ladderline::config::Args& args) {
  return file.depth.value_or(args.depth);
}

StartupSettings read_startup_settings(const ladderline::config::Args& args) {
  const SavedSettings file = SavedSettings::load();
  auto key = keyring_get();
  return StartupSettings{build_app_settings(file, args, std::move(key)), startup_depth(file, args)};
}

}  // namespace ladderline_gui
