#pragma once

// A clean environment for the cloud account tests: a temporary home (with
// NORVA_HOME inside it), no cloud address or credentials file from outside.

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

}  // namespace norva::cloud::test
