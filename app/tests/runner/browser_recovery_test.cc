#include "runner/browser_recovery.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "timeline/sign_in_record.h"

namespace norva::runner {
namespace {

using nlohmann::json;

// A recovery over a runtime that never connected, recording what it reports.
class BrowserRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks::AgentTaskSnapshot task;
    task.task_id = "task-1-1";
    task.task = "find coffee";
    task.status = "running";
    task.target_id = "tab-1";
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));
  }

  std::shared_ptr<DesktopBrowserRecovery> recovery(std::string last_page_url = {}) {
    DesktopBrowserRecovery::Inputs in;
    in.recording.registry = *registry_;
    in.recording.task_id = "task-1-1";
    in.recording.emit = [this](std::string_view, std::string_view kind, std::string text,
                               std::optional<tasks::AgentTaskSnapshot>) {
      reports_.push_back(std::string(kind) + ": " + text);
    };
    in.emit_app_event = [this](std::string_view event, const json& payload) {
      reports_.push_back(std::string(event) + " " + payload.dump());
      if (on_app_event_) on_app_event_(payload);
    };
    in.session_id = "20260101_120000_web_find_coffee";
    in.runtime = runtime_;
    in.start_url = "about:blank";
    in.browser_tools = {"navigate_site", "read_site_skills", "run_site_browser_tool", "xhs_search"};
    in.last_page_url = std::move(last_page_url);
    in.page = page_;
    in.run_dir = run_dir_;
    return std::make_shared<DesktopBrowserRecovery>(std::move(in));
  }

  testing::TempHome home_;
  std::shared_ptr<runtime::NorvaRuntime> runtime_ = runtime::NorvaRuntime::create();
  std::optional<tasks::AgentTaskRegistry> registry_;
  std::vector<std::string> reports_;
  std::shared_ptr<cdp::PageSession> page_;  // the run's page, when a test gives one
  std::function<void(const json& payload)> on_app_event_;
  std::filesystem::path run_dir_;  // where steps are kept, when a test gives one
};

TEST_F(BrowserRecoveryTest, ToolsThatDoNotDriveTheBrowserNeedNoRecovery) {
  runtime_->connection().set_disconnected("browser connection lost: eof");
  EXPECT_EQ(recovery()->recover("read_file", agent::AlreadyRetried::No, {}), agent::RecoveryOutcome{});
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(registry_->get("task-1-1")->target_id, "tab-1");
}

TEST_F(BrowserRecoveryTest, LossesThatCannotBeRecoveredDegradeWithTheirReason) {
  const std::string degraded_event = R"(cdp:recovery_changed {"status":"degraded","task_id":"task-1-1"})";
  const struct {
    std::string name;
    std::string reason;  // of the disconnected status
    std::string tool;
    agent::AlreadyRetried retried;
    std::string outcome;
    std::vector<std::string> reports;
  } cases[] = {
      {"user disconnect",
       "user_disconnected",
       "navigate_site",
       agent::AlreadyRetried::No,
       "browser was disconnected by the user",
       {"tab: browser was disconnected; summarizing the collected results", degraded_event}},
      {"lost again in the retry",
       "browser connection lost: eof",
       "xhs_search",
       agent::AlreadyRetried::Yes,
       "browser disconnected again after automatically retrying xhs_search: browser connection lost: eof",
       {"tab: browser disconnected again; summarizing the collected results", degraded_event}},
      {"no page to return to",
       "browser connection lost: eof",
       "read_site_skills",
       agent::AlreadyRetried::No,
       "browser connection lost while running read_site_skills, and the active page URL is unavailable",
       {"tab: browser connection lost; automatically reconnecting",
        R"(cdp:recovery_changed {"status":"recovering","task_id":"task-1-1"})",
        "tab: browser recovery failed; summarizing the collected results", degraded_event}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    registry_->update_task("task-1-1", [](tasks::AgentTaskSnapshot& task) { task.target_id = "tab-1"; });
    runtime_->connection().set_disconnected(c.reason);
    const testing::TempDir run;
    run_dir_ = run.path();
    const agent::RecoveryOutcome outcome = recovery()->recover(c.tool, c.retried, {}, "call_7");
    EXPECT_EQ(outcome, agent::RecoveryOutcome{agent::RecoveryUnavailable{c.outcome}});
    EXPECT_EQ(reports_, c.reports);
    // Each step shown is kept with the run, after the call that met the loss.
    std::vector<std::string> kept;
    for (const auto& step : timeline::read_recovery_records(run.path())) {
      EXPECT_EQ(step.id, "call_7");
      kept.push_back("tab: " + step.text);
    }
    std::vector<std::string> shown = c.reports;
    std::erase_if(shown, [](const std::string& report) { return !report.starts_with("tab: "); });
    EXPECT_EQ(kept, shown);
    EXPECT_FALSE(registry_->get("task-1-1")->target_id.has_value());  // the lost tab is forgotten
  }
}

// The user stops the run just as the reconnect begins: the run ends as stopped,
// with no recovery failure recorded or shown, and the task keeps its tab.
TEST_F(BrowserRecoveryTest, AStopDuringTheReconnectEndsTheRunStoppedNotFailed) {
  runtime_->connection().set_disconnected("browser connection lost: eof");
  page_ = cdp::PageSession::create(cdp::BrowserConnection(), "tab-1", "S1", cdp::RawCdpClient(),
                                   cdp::RemoteBrowser::No, cdp::BackgroundTab::No);
  std::stop_source stop;
  on_app_event_ = [&](const json& payload) {
    if (payload.at("status") == "recovering") stop.request_stop();
  };
  EXPECT_THROW(recovery("https://www.xiaohongshu.com/explore")
                   ->recover("run_site_browser_tool", agent::AlreadyRetried::No, stop.get_token()),
               Cancelled);
  EXPECT_EQ(reports_, (std::vector<std::string>{"tab: browser connection lost; automatically reconnecting",
                                                R"(cdp:recovery_changed {"status":"recovering","task_id":"task-1-1"})"}));
  EXPECT_EQ(registry_->get("task-1-1")->target_id, "tab-1");
}

TEST_F(BrowserRecoveryTest, AFinishedTaskKeepsItsTabWhenRecoveryGivesUp) {
  registry_->update_task("task-1-1", [](tasks::AgentTaskSnapshot& task) { task.status = "cancelled"; });
  runtime_->connection().set_disconnected("user_disconnected");
  recovery()->recover("navigate_site", agent::AlreadyRetried::No, {});
  EXPECT_EQ(registry_->get("task-1-1")->target_id, "tab-1");
}

TEST_F(BrowserRecoveryTest, TheDebugFormNamesOnlyItsIdentity) {
  const std::string text = recovery()->debug_string();
  EXPECT_EQ(text.rfind("DesktopBrowserRecovery { task_id: \"task-1-1\"", 0), 0u) << text;
  EXPECT_NE(text.find("site_id: \"xhs\""), std::string::npos) << text;
  EXPECT_EQ(text.find("about:blank"), std::string::npos) << text;
}

}  // namespace
}  // namespace norva::runner
