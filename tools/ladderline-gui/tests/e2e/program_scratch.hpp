#pragma once
// The folder a whole-program test runs in: the program's settings writes stay inside it, and the
// peers' certificate comes from a CA made for the run, which the program is told to trust.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "quic_server.hpp"

namespace ladderline_gui {

struct ProgramScratch {
  ProgramScratch(const std::string& prefix, const std::string& peer_name) {
    dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "config");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ca = std::make_unique<ladderline::peers::TestCa>(dir / "ca");
    cert = ca->issue(peer_name, {"127.0.0.1"});
    ::setenv("SSL_CERT_FILE", ca->ca_file().c_str(), 1);
  }
  ~ProgramScratch() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<ladderline::peers::TestCa> ca;
  ladderline::peers::TestCertificate cert;
};

// Sockets this process holds open: what a connect leaves behind once it has ended.
inline std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

}  // namespace ladderline_gui
