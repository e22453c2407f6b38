#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "runner/browser_admission.h"
#include "runner/browser_recovery.h"
#include "testing/chromium.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::runner {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The pid that holds a Chromium profile ("<host>-<pid>" in SingletonLock).
std::optional<pid_t> recovery_profile_pid(const stdfs::path& profile) {
  std::error_code ec;
  const std::string target = stdfs::read_symlink(profile / "SingletonLock", ec).string();
  const auto dash = target.rfind('-');
  if (ec || dash == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(target.substr(dash + 1)));
}

// A running task on a tab of the application's managed browser, with the
// recovery its run would get.
class BrowserRecoveryBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    executable_.emplace("NORVA_CHROME_EXECUTABLE", testing::chromium_binary()->string());
    config_set_value("chrome.profile", "managed");
    runtime::RuntimeSettings settings;
    settings.connect_backoff = std::chrono::milliseconds(300);
    settings.sources.extra_launch_args = {"--headless=new", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage",
                                          "--disable-background-networking", "--disable-sync",
                                          testing::kNoBrowserUiPagesArg};
    runtime_ = runtime::NorvaRuntime::create(settings);
    options_ = runtime::ChromeConnectOptions::from_config();
    auto admitted = try_admit_browser_run(*runtime_);
    ASSERT_TRUE(std::holds_alternative<BrowserRunSlot>(admitted));
    slot_ = std::move(std::get<BrowserRunSlot>(admitted));
    lease_ = runtime_->acquire_browser_run(slot_, "session:sess-1:xhs", "about:blank", options_, kNoStop);

    tasks::AgentTaskSnapshot task;
    task.task_id = "task-1-1";
    task.task = "find coffee";
    task.status = "running";
    task.target_id = lease_.target_id;
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));

    DesktopBrowserRecovery::Inputs in;
    in.recording.registry = *registry_;
    in.recording.task_id = "task-1-1";
    in.recording.emit = [this](std::string_view, std::string_view kind, std::string text,
                               std::optional<tasks::AgentTaskSnapshot>) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::string(kind) + ": " + text);
    };
    in.emit_app_event = [this](std::string_view, const json& payload) {
      std::lock_guard lock(mutex_);
      reports_.push_back("status: " + payload.at("status").get<std::string>());
    };
    in.session_id = "sess-1";
    in.browser_options = options_;
    in.runtime = runtime_;
    in.page = lease_.session;
    in.start_url = "about:blank";
    in.browser_tools = {"navigate_site", "read_site_skills", "run_site_browser_tool"};
    recovery_ = std::make_shared<DesktopBrowserRecovery>(std::move(in));
  }
  void TearDown() override {
    lease_ = {};
    runtime_.reset();
    if (auto pid = recovery_profile_pid(profile_)) {
      ::kill(*pid, SIGKILL);
      sleep_for(std::chrono::milliseconds(200), {});
    }
  }

  // Kills the managed browser the way a crash does and waits until the page
  // knows its transport is gone.
  void kill_browser() {
    const auto pid = recovery_profile_pid(profile_);
    ASSERT_TRUE(pid.has_value());
    const pid_t group = ::getpgid(*pid);
    if (group > 1) ::kill(-group, SIGKILL);
    ::kill(*pid, SIGKILL);
    for (int i = 0; i < 300 && !lease_.session->is_disconnected(); ++i) sleep_for(std::chrono::milliseconds(50), {});
    ASSERT_TRUE(lease_.session->is_disconnected());
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
  }

  testing::TempHome home_;
  stdfs::path profile_ = home_.home() / "managed-profile";
  testing::ScopedEnv profile_env_{"NORVA_CHROME_PROFILE_DIR", profile_.string()};
  std::optional<testing::ScopedEnv> executable_;
  std::shared_ptr<runtime::NorvaRuntime> runtime_;
  runtime::ChromeConnectOptions options_;
  BrowserRunSlot slot_;
  runtime::PageLease lease_;
  std::optional<tasks::AgentTaskRegistry> registry_;
  std::shared_ptr<DesktopBrowserRecovery> recovery_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(BrowserRecoveryBrowserTest, AKilledBrowserIsReopenedOnceAndASecondLossDegrades) {
  // Healthy: nothing to do, but the page's address is remembered.
  EXPECT_EQ(recovery_->recover("navigate_site", agent::AlreadyRetried::No, {}), agent::RecoveryOutcome{});
  EXPECT_EQ(recovery_->last_page_url(), "about:blank");
  EXPECT_TRUE(reports().empty());

  const std::string old_tab = lease_.target_id;
  kill_browser();
  EXPECT_EQ(recovery_->recover("navigate_site", agent::AlreadyRetried::No, {}),
            agent::RecoveryOutcome{agent::RecoveryRecovered{}});
  EXPECT_EQ(reports(), (std::vector<std::string>{"tab: browser connection lost; automatically reconnecting",
                                                 "status: recovering", "tab: chrome tab marked as controlled by norva",
                                                 "tab: browser connection recovered; retrying the interrupted operation",
                                                 "status: recovered"}));
  const std::string new_tab = lease_.session->target_id();
  EXPECT_NE(new_tab, old_tab);
  const auto task = *registry_->get("task-1-1");
  EXPECT_EQ(task.target_id, new_tab);
  EXPECT_EQ(task.page_title_marker, "task:task-1-1");
  EXPECT_EQ(lease_.session->evaluate("document.title", kNoStop).get<std::string>(),
            "◼ norva · task:task-1-1 · recovered task");
  // The run's page works in the new tab, which stays open.
  EXPECT_EQ(lease_.session->evaluate("1 + 1", kNoStop), 2);

  // A loss during the retried call gives up at once.
  kill_browser();
  const auto outcome = recovery_->recover("navigate_site", agent::AlreadyRetried::Yes, {});
  ASSERT_TRUE(std::holds_alternative<agent::RecoveryUnavailable>(outcome));
  EXPECT_EQ(std::get<agent::RecoveryUnavailable>(outcome).reason.rfind(
                "browser disconnected again after automatically retrying navigate_site: ", 0),
            0u)
      << std::get<agent::RecoveryUnavailable>(outcome).reason;
  EXPECT_EQ(reports(), (std::vector<std::string>{"tab: browser disconnected again; summarizing the collected results",
                                                 "status: degraded"}));
  EXPECT_FALSE(registry_->get("task-1-1")->target_id.has_value());
}

}  // namespace
}  // namespace norva::runner
