#pragma once

#include <filesystem>
#include <string>

namespace norva::testing {

// True when the suite runs under CI (CI=true). Tests that need an outside
// program (Chromium) must fail there instead of skipping.
bool running_under_ci();

// Where temporary folders go that a sandboxed shell command must still see:
// /var/tmp, since the sandbox gives every command a private /tmp.
std::filesystem::path temp_base_outside_tmp();

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  // Under `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards. Not thread-safe: use in test
// bodies and fixtures only.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  // Unsets the variable for the life of the object.
  explicit ScopedEnv(std::string name);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// A temporary home: HOME and NORVA_HOME point into a fresh directory
// (NORVA_HOME = <home>/.norva) for the life of the object.
class TempHome {
 public:
  TempHome();
  // The home folder under `base` (temp_base_outside_tmp() for a home that
  // shell commands see).
  explicit TempHome(const std::filesystem::path& base);
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path norva_home() const { return dir_.path() / ".norva"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv norva_home_;
};

}  // namespace norva::testing
