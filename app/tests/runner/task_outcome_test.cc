#include "runner/task_outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "testing/fake_telemetry_server.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::runner {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct OutcomeEvent {
  std::string kind;
  std::string text;
  std::optional<tasks::AgentTaskSnapshot> snapshot;
};

class TaskOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::create_conversation_session(session_, std::nullopt);
    stdfs::create_directories(run_);
    fs::write_file_atomic(run_ / "run.json", R"({"id":"run-1","status":"running"})");
    fs::write_file_atomic(
        run_ / "trace.json",
        R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"spanId":"r","attributes":[{"key":"norva.status","value":{"stringValue":"running"}}]}]}]}]})");
    tasks::AgentTaskSnapshot task;
    task.task_id = "task-1-1";
    task.task = "find coffee";
    task.status = "queued";
    task.session_dir = session_.string();
    task.run_dir = run_.string();
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));
    recording_ = TaskRecording{*registry_, [this](std::string_view, std::string_view kind, std::string text,
                                                  std::optional<tasks::AgentTaskSnapshot> snapshot) {
                                 events_.push_back({std::string(kind), std::move(text), std::move(snapshot)});
                               },
                               {}, "task-1-1", "openai", std::nullopt};
  }
  tasks::AgentTaskSnapshot task() const { return *registry_->get("task-1-1"); }
  void set_status(const std::string& status) const {
    registry_->update_task("task-1-1", [&](tasks::AgentTaskSnapshot& t) { t.status = status; });
  }
  std::vector<agent::Run> conversation_runs() const { return agent::load_conversation_session(session_).runs; }

  testing::TempHome home_;
  stdfs::path session_ = home_.home() / "runs" / "conv";
  stdfs::path run_ = session_ / "turn-01_coffee";
  std::optional<tasks::AgentTaskRegistry> registry_;
  std::vector<OutcomeEvent> events_;
  TaskRecording recording_;
};

TEST_F(TaskOutcomeTest, StartThenCompletionRecordsTheRun) {
  ASSERT_TRUE(record_task_start(recording_, "find coffee"));
  EXPECT_EQ(task().status, "running");
  EXPECT_TRUE(task().started_at.has_value());

  RunOutcome outcome;
  outcome.run_id = "run-1";
  outcome.run_dir = run_.string();
  outcome.final_text = "three cafés";
  outcome.steps = 4;
  outcome.partial = true;
  outcome.input_tokens = 120;
  record_task_completion(recording_, outcome);

  // As stored: reading a task back refreshes the figures from the run's own run.json.
  const tasks::AgentTaskSnapshot done = *registry_->lock()->find("task-1-1");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.steps, 4u);
  EXPECT_TRUE(done.partial);
  EXPECT_EQ(done.input_tokens, 120u);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, "running");
  EXPECT_EQ(events_[0].text, "task started");
  EXPECT_EQ(events_[1].kind, "completed");
  EXPECT_EQ(events_[1].text, "task completed with partial results");
  const auto runs = conversation_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].assistant_fallback, "three cafés");
}

TEST_F(TaskOutcomeTest, FailureMarksTheRunFilesAndTheConversation) {
  ASSERT_TRUE(record_task_start(recording_, "find coffee"));
  record_task_failure(recording_, "model call failed: HTTP 500\nbody");
  EXPECT_EQ(task().status, "failed");
  EXPECT_EQ(task().error, "model call failed: HTTP 500\nbody");
  EXPECT_EQ(json::parse(fs::read_file(run_ / "run.json")).at("status"), "failed");
  EXPECT_NE(fs::read_file(run_ / "trace.json").find(R"({"stringValue":"failed"})"), std::string::npos);
  ASSERT_EQ(events_.back().kind, "failed");
  EXPECT_EQ(events_.back().text, "model call failed: HTTP 500\nbody");
  EXPECT_EQ(conversation_runs().at(0).assistant_fallback, "[task failed: model call failed: HTTP 500\nbody]");
}

TEST_F(TaskOutcomeTest, AFinishedTaskKeepsItsStateAgainstEveryLateRecording) {
  set_status("cancelled");
  EXPECT_FALSE(record_task_start(recording_, "find coffee"));  // a cancel before the start stays
  record_task_completion(recording_, RunOutcome{});
  record_task_failure(recording_, "late failure");
  finish_agent_task(recording_, "late failure");
  EXPECT_EQ(task().status, "cancelled");
  EXPECT_FALSE(task().error.has_value());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(conversation_runs().empty());
  EXPECT_EQ(json::parse(fs::read_file(run_ / "run.json")).at("status"), "running");
}

TEST_F(TaskOutcomeTest, FinishingBeforeTheRunLeavesTheRunFilesAlone) {
  registry_->attach_run_handle("task-1-1", std::stop_source());
  finish_agent_task(recording_, R"({"code":"preflight_browser","detail":"no browser"})");
  EXPECT_EQ(task().status, "failed");
  EXPECT_FALSE(registry_->remove_run_entry("task-1-1").has_value());
  EXPECT_EQ(json::parse(fs::read_file(run_ / "run.json")).at("status"), "running");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "failed");
  EXPECT_EQ(conversation_runs().at(0).status, "failed");
}

// With chat text capture off the task text reaches neither the event log nor
// the telemetry service; its length still does.
TEST_F(TaskOutcomeTest, TheTaskTextLeavesOnlyWithChatTextOn) {
  for (const char* chat : {"off", "on"}) {
    SCOPED_TRACE(chat);
    testing::ScopedEnv chat_text("NORVA_TELEMETRY_CHAT_TEXT", chat);
    testing::FakeTelemetryServer service;
    const stdfs::path app_dir = home_.home() / ("app-" + std::string(chat));
    set_status("queued");
    {
      TaskRecording recording = recording_;
      recording.telemetry = telemetry::DesktopTelemetry::open(app_dir, {.service_url = service.base_url()});
      ASSERT_TRUE(record_task_start(recording, "find coffee near sk-live-secret"));
    }  // the last copy closes the store, which posts what it holds
    const auto events = service.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("task_len"), 31);
    const std::string log = fs::read_file(app_dir / "telemetry" / "events.jsonl");
    if (std::string_view(chat) == "off") {
      EXPECT_FALSE(events[0].contains("task_text"));
      EXPECT_EQ(log.find("find coffee"), std::string::npos) << log;
    } else {
      EXPECT_NE(events[0].value("task_text", "").find("find coffee"), std::string::npos);
      EXPECT_NE(log.find("find coffee"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace norva::runner
