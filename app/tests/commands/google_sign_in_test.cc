#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "artifact_tool/desktop_launcher.h"
#include "cloud/sms.h"
#include "commands/account_commands.h"
#include "testing/error_text.h"
#include "testing/fake_cloud_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/url.h"

namespace norva::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string google_test_param(const std::string& address, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = address.find('?'); at != std::string::npos; at = address.find('&', at + 1)) {
    if (address.compare(at + 1, key.size(), key) == 0) {
      const auto end = address.find('&', at + 1);
      return url::form_decode(
          address.substr(at + 1 + key.size(), end == std::string::npos ? end : end - at - 1 - key.size()));
    }
  }
  return "";
}

// The Google sign-in driven in process: the URL opener is replaced, so the
// test plays the browser (it follows the redirect with a code) and sees the
// window controls.
class GoogleSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.set_login("user-7", "+8613900000000", "someone@example.test");
    previous_ = artifact_tool::set_program_launcher([this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mutex_);
      opened_.push_back(argv.back());
      return artifact_tool::LaunchResult{0, ""};
    });
    app_.set_controls(shell::AppControls{.focus_main = [this] { focused_.fetch_add(1); }});
  }
  void TearDown() override { artifact_tool::set_program_launcher(previous_); }

  // Waits for the n-th opened address.
  std::string opened(std::size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (opened_.size() >= n) return opened_[n - 1];
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Plays the browser coming back from Google with `code`.
  void return_from_google(const std::string& address, const std::string& code) {
    cloud_.expect_google_code(code, google_test_param(address, "code_challenge"));
    const std::string redirect = google_test_param(address, "redirect_uri");
    const auto port_end = redirect.find('/', 17);
    httplib::Client browser("127.0.0.1", std::stoi(redirect.substr(17, port_end - 17)));
    auto reply =
        browser.Get(redirect.substr(port_end) + "?code=" + code + "&state=" + google_test_param(address, "state"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }

  testing::TempHome home_;
  testing::ScopedEnv auth_file_{"NORVA_CLOUD_AUTH_FILE"};
  testing::FakeCloudServer cloud_;
  testing::ScopedEnv base_url_{"NORVA_CLOUD_BASE_URL", cloud_.base_url()};
  shell::AppHandle app_{shell::AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks({}),
                                        shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
                                        telemetry::DesktopTelemetry::disabled()}};
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::atomic<int> focused_{0};
  artifact_tool::ProgramLauncher previous_;
};

TEST_F(GoogleSignInTest, TheApplicationEndingCancelsAndASuccessFocusesTheWindow) {
  std::stop_source exiting;
  auto cancelled = std::async(
      std::launch::async, [&] { return testing::error_of([&] { google_login(app_, false, exiting.get_token()); }); });
  ASSERT_FALSE(opened(1).empty());
  exiting.request_stop();
  EXPECT_EQ(cancelled.get(), "Google login cancelled");
  EXPECT_EQ(focused_.load(), 0);

  // Linking sends the stored account's token; the window gets the focus back.
  fs::write_file_atomic(home_.norva_home() / "auth.json", json{{"norva_pro",
                                                                {{"user_id", "user-7"},
                                                                 {"device_id", "device-7"},
                                                                 {"device_token", "stored-token"},
                                                                 {"phone", "+8613900000000"},
                                                                 {"status", "active"}}}}
                                                              .dump());
  auto linked = std::async(std::launch::async, [&] { return google_login(app_, true, kNoStop); });
  return_from_google(opened(2), "code-2");
  const cloud::CloudAccount account = linked.get();
  EXPECT_TRUE(account.logged_in);
  EXPECT_EQ(account.email, "someone@example.test");
  EXPECT_EQ(focused_.load(), 1);
  const auto links = cloud_.requests_to("/v1/auth/google/link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].authorization, "Bearer stored-token");
  EXPECT_EQ(json::parse(account_reply(account).dump()), json::parse(cloud::auth_session_json().dump()));

  // The slot is free again; a cancel with nothing running changes nothing.
  cancel_google_login(app_);
  auto again = std::async(std::launch::async,
                          [&] { return testing::error_of([&] { google_login(app_, false, kNoStop); }); });
  ASSERT_FALSE(opened(3).empty());
  cancel_google_login(app_);
  EXPECT_EQ(again.get(), "Google login cancelled");
}

}  // namespace
}  // namespace norva::commands
