#pragma once
// Test-program set-up shared by the QUIC and tunnel tests: a throw-away CA, trusted through
// SSL_CERT_FILE, with one server certificate for the loopback names.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quic_server.hpp"

namespace ladderline::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ladderline-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One CA for the whole test program; SSL_CERT_FILE names it before any connection starts.
class LoopbackCertificates : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ca_ = std::make_unique<peers::TestCa>(dir_->path() / "ca");
    loopback_ = ca_->issue("loopback", {"relay.test", "127.0.0.1", "::1"});
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  void TearDown() override {
    ca_.reset();
    dir_.reset();
  }
  static LoopbackCertificates& get() { return *instance_; }
  static void install() {
    instance_ = static_cast<LoopbackCertificates*>(::testing::AddGlobalTestEnvironment(new LoopbackCertificates));
  }

  const peers::TestCertificate& loopback() const { return loopback_; }
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  static inline LoopbackCertificates* instance_ = nullptr;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<peers::TestCa> ca_;
  peers::TestCertificate loopback_;
};

}  // namespace ladderline::testing
