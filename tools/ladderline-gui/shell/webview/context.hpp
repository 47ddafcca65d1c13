#pragma once
// The fixed description a shell is built from: identity, windows, embedded page, security policy,
// permissions, icon. Plain data; built once before the shell starts and never changed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ladderline::webview {

// The scheme and host of the embedded page; the page's origin is "app://localhost".
inline constexpr const char* page_scheme = "app";
inline constexpr const char* page_origin = "app://localhost";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  std::string product_name;
  std::string version;
  std::vector<std::string> icon_files;
};

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the embedded page
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool javascript = true;
};

// One page file as the build stored it: brotli-compressed, with the hashes of its inline scripts.
struct EmbeddedFile {
  std::string path;  // "/index.html"
  std::string mime_type;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed length
  std::vector<std::string> inline_script_hashes;  // "'sha256-...'", html files only
};

struct EmbeddedPage {
  std::vector<EmbeddedFile> files;
  std::string script_file_hash;  // "'sha256-...'" of main.js; empty when the page has none
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

// Which windows and origins may call which of the shell's own commands. The program's commands
// are outside this list: any window and origin named here may call them.
struct Permission {
  std::vector<std::string> windows;
  std::vector<std::string> origins;
  std::vector<std::string> shell_commands;
};

struct Context {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;  // configured policy; the page's script-src sources are added when served
  bool global_page_object = true;
  EmbeddedPage page;
  std::vector<Permission> permissions;
  Icon icon;
};

// The two shell commands the page may reach for event subscription.
inline constexpr const char* listen_command = "shell:event|listen";
inline constexpr const char* unlisten_command = "shell:event|unlisten";

}  // namespace ladderline::webview
