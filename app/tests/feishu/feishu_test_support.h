#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact_tool/desktop_launcher.h"
#include "shell/shared_state.h"
#include "shell/app_handle.h"
#include "shell/event_hub.h"
#include "testing/fake_lark_cli.h"
#include "testing/test_env.h"

namespace norva::feishu {

inline shell::AppHandle feishu_test_app() {
  return shell::AppHandle(shell::AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks({}),
                                          shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
                                          telemetry::DesktopTelemetry::disabled()},
                          4);
}

// The stand-in client first on PATH with a state folder of its own, an app
// handle whose events the test reads, and the URL opener recorded.
class FeishuFixture : public ::testing::Test {
 protected:
  FeishuFixture()
      : cli_home_(dir_.path() / "cli"),
        cli_env_("FAKE_LARK_CLI_HOME", cli_home_.dir().string()),
        path_env_("PATH", testing::fake_lark_cli_dir().string() + ":" + original_path()) {}

  void SetUp() override {
    previous_launcher_ = artifact_tool::set_program_launcher([this](const std::vector<std::string>& argv) {
      {
        std::lock_guard lock(opened_mutex_);
        opened_.push_back(argv.back());
      }
      if (fail_opener_) throw Error("no browser here");
      return artifact_tool::LaunchResult{};
    });
    events_ = app_.events().subscribe();
  }
  void TearDown() override { artifact_tool::set_program_launcher(previous_launcher_); }

  static std::string original_path() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
  }

  // The store of a client with these profiles ({name, signed in}); the first
  // is active.
  nlohmann::json store_with(const std::vector<std::pair<std::string, bool>>& profiles) const {
    nlohmann::json store = {{"active", profiles.empty() ? nlohmann::json() : nlohmann::json(profiles[0].first)},
                            {"profiles", nlohmann::json::array()}};
    for (const auto& [name, signed_in] : profiles) {
      store["profiles"].push_back({{"name", name},
                                   {"app_id", "cli_" + name},
                                   {"app_secret", "secret-of-" + name},
                                   {"brand", "feishu"},
                                   {"user", signed_in ? nlohmann::json("用户 " + name) : nlohmann::json()},
                                   {"token_status", signed_in ? "valid" : "none"},
                                   {"scopes", nlohmann::json::array()}});
    }
    return store;
  }

  // The "feishu:connect" payloads published so far.
  std::vector<nlohmann::json> connect_events() {
    while (true) {
      auto next = events_->next(Deadline::in(std::chrono::milliseconds(0)), kNoStop);
      if (next.status != shell::EventHub::Subscriber::Status::Message) break;
      if (next.message.event == "feishu:connect") received_.push_back(nlohmann::json::parse(next.message.data));
    }
    return received_;
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  // Puts another application handle in place of the default one; its events
  // are the ones connect_events() reads from then on.
  void use_app(shell::AppHandle app) {
    app_ = std::move(app);
    events_ = app_.events().subscribe();
    received_.clear();
  }

  testing::TempDir dir_;
  testing::FakeLarkCliHome cli_home_;
  testing::ScopedEnv cli_env_;
  testing::ScopedEnv path_env_;
  shell::AppHandle app_ = feishu_test_app();
  std::shared_ptr<shell::EventHub::Subscriber> events_;
  std::vector<nlohmann::json> received_;
  std::atomic<bool> fail_opener_{false};
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
  artifact_tool::ProgramLauncher previous_launcher_;
};

}  // namespace norva::feishu
