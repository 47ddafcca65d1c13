#pragma once
// The folder a whole-program test runs in: the program's settings writes stay inside it, and the
// peers' certificate comes from a CA made for the run, which the program is told to trust.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace ladderline_gui
