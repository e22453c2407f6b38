#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva::testing {

// The folder that holds the stand-in `lark-cli` (testing/fake_lark_cli),
// for a test's PATH.
std::filesystem::path fake_lark_cli_dir();

// The stand-in's state folder (see testing/fake_lark_cli/main.cc): its store,
// script and log, and the sign-in verdicts a test gives.
class FakeLarkCliHome {
 public:
  explicit FakeLarkCliHome(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }

  void write_store(const nlohmann::json& store) const;
  // Nothing when the client is not configured.
  nlohmann::json store() const;
  void write_script(const nlohmann::json& rules) const;
  // One entry per run, oldest first.
  std::vector<nlohmann::json> log() const;
  // The argument vectors of the runs, oldest first.
  std::vector<std::vector<std::string>> runs() const;
  // Ends a waiting "auth login" of the profile: approve or deny it.
  void answer_login(const std::string& profile, bool approve) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace norva::testing
