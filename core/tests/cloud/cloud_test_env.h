#pragma once

// A clean environment for the cloud account tests: a temporary home (with
// NORVA_HOME inside it), no cloud address or credentials file from outside.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/test_env.h"

namespace norva::cloud::test {

class CloudEnv {
 public:
  CloudEnv() : base_url_("NORVA_CLOUD_BASE_URL"), auth_file_("NORVA_CLOUD_AUTH_FILE") {}

  const std::filesystem::path& home() const { return home_.home(); }
  std::filesystem::path auth_path() const { return home_.home() / ".norva" / "auth.json"; }
  std::filesystem::path config_path() const { return home_.home() / ".norva" / "config.json"; }

  void use_service(const std::string& base_url) { base_url_override_.emplace("NORVA_CLOUD_BASE_URL", base_url); }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::optional<std::string> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  nlohmann::json auth_json() const { return nlohmann::json::parse(read(auth_path()).value_or("null")); }

 private:
  testing::TempHome home_;
  testing::ScopedEnv base_url_;
  testing::ScopedEnv auth_file_;
  std::optional<testing::ScopedEnv> base_url_override_;
};

// Sends everything written to standard error (where the loggers write) to a
// file for the life of the object, so a test can read what was logged.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.path() / "stderr.log") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Stops capturing and returns what was written.
  std::string finish() {
    restore();
    return CloudEnv::read(path_).value_or("");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace norva::cloud::test
