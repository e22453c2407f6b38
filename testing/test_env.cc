#include "testing/test_env.h"

#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace norva::testing {

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) != "" && std::string(ci) != "false" && std::string(ci) != "0";
}

std::filesystem::path temp_base_outside_tmp() { return "/var/tmp"; }

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    auto candidate = base / fmt::format("norva-test-{:08x}{:08x}", rd(), rd());
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
    if (attempt > 100) throw std::runtime_error("cannot create a temporary directory");
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    old_value_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    old_value_ = old;
  }
  ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    ::setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()), norva_home_("NORVA_HOME", (dir_.path() / ".norva").string()) {}

TempHome::TempHome(const std::filesystem::path& base)
    : dir_(base),
      home_("HOME", dir_.path().string()),
      norva_home_("NORVA_HOME", (dir_.path() / ".norva").string()) {}

}  // namespace norva::testing
