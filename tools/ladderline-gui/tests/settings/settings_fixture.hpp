/*
 * Gives the settings tests file helpers and a gtest fixture that runs each test in a fresh
 * temporary folder. SetUp makes that folder, points HOME at a "home" folder inside it and clears
 * XDG_CONFIG_HOME. The paths to the current and legacy settings files are built from that home
 * folder. TearDown deletes the whole tree.
 */
#pragma once
// A temporary home folder per test, with HOME and XDG_CONFIG_HOME pointed at it and put back after.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "settings.hpp"

namespace ladderline_gui::testing {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so tests can write to a fresh home folder; the file is
// truncated, never appended to.
inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened gives nullopt, which keeps it distinct from an existing empty file
// ("").
inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives 0 when stat fails. The 07777 mask drops the file-type bits, so a regular file with mode
// 0100600 gives 0600.
inline unsigned permission_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Records the variable at construction and, on destruction, restores that value or unsets it if it
// was absent; name_ is only pointed to, so the name must outlive the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char name[] = "/tmp/ladderline-settings-test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    home_ = root_ / "home";
    fs::create_directories(home_);
    home_env_.set(home_.string());
    xdg_env_.unset();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path settings_file() const { return home_ / ".config" / "ladderline-gui" / "settings.json"; }
  fs::path legacy_file() const { return home_ / ".config" / "quillmere" / "ladderline-gui.json"; }

  fs::path root_;
  fs::path home_;
  // Members are built when the fixture is constructed, before SetUp changes anything, so the saved
  // values are the caller's own.
  ScopedEnv home_env_{"HOME"};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME"};
};

}  // namespace ladderline_gui::testing
