#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::testing {

// The Chromium binary for tests: NORVA_TEST_CHROMIUM, else /usr/bin/chromium;
// nothing when it is not an executable file.
std::optional<std::filesystem::path> chromium_binary();

// Why browser tests can't run here, or nothing when they can.
std::optional<std::string> chromium_missing();

// Skips the test when Chromium is missing, but fails it under CI, where a missing
// browser is a broken set-up and not a reason to pass.
#define NORVA_REQUIRE_CHROMIUM()                                      \
  do {                                                                \
    if (auto norva_missing = ::norva::testing::chromium_missing()) {  \
      if (::norva::testing::running_under_ci()) {                     \
        FAIL() << *norva_missing;                                     \
      } else {                                                        \
        GTEST_SKIP() << *norva_missing;                               \
      }                                                               \
    }                                                                 \
  } while (0)

// Chromium builds the address bar's popup pages (two web pages of its own UI)
// in a renderer at every start, headless too: more than a second of CPU a
// launch, about half of a start, for UI no test shows. Every browser a test
// starts passes this.
inline constexpr const char* kNoBrowserUiPagesArg = "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup";

struct ChromiumOptions {
  std::vector<std::string> extra_args;
  std::chrono::seconds startup_timeout{30};
};

// A headless Chromium of the test's own: fresh profile, DevTools on a free port,
// every host name resolved to 127.0.0.1, certificate errors ignored. Runs in a
// process group of its own; the destructor kills and reaps it and removes the profile.
// Throws std::runtime_error when it can't start.
class ChromiumBrowser {
 public:
  ChromiumBrowser() : ChromiumBrowser(ChromiumOptions{}) {}
  explicit ChromiumBrowser(ChromiumOptions options);
  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // ws://127.0.0.1:<port>/devtools/browser/<id>
  const std::string& ws_url() const { return ws_url_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& user_data_dir() const { return user_data_dir_; }
  pid_t pid() const { return pid_; }

  // SIGKILL to the whole process group, then reaps it: the browser dies the way a
  // crash kills it, without closing its sockets politely.
  void kill();

 private:
  std::string log_tail() const;

  TempDir dir_;
  std::filesystem::path user_data_dir_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::uint16_t port_ = 0;
  std::string ws_url_;
};

}  // namespace norva::testing
