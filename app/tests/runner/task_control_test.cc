#include "runner/task_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::runner {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class TaskControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::create_conversation_session(session_, std::nullopt);
    stdfs::create_directories(run_);
    fs::write_file_atomic(run_ / "run.json", R"({"id":"run-1","status":"running"})");
    tasks::AgentTaskSnapshot task;
    task.task_id = "task-1-1";
    task.task = "find coffee";
    task.status = "running";
    task.started_at = 1000;
    task.session_dir = session_.string();
    task.run_dir = run_.string();
    task.target_id = "  ";
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));
    control_ = TaskControl{*registry_,
                           [this](std::string_view, std::string_view kind, std::string text,
                                  std::optional<tasks::AgentTaskSnapshot>) {
                             events_.push_back(std::string(kind) + ": " + text);
                           },
                           {}, nullptr, {}};
  }
  tasks::AgentTaskSnapshot task() const { return *registry_->get("task-1-1"); }

  testing::TempHome home_;
  stdfs::path runs_ = home_.home() / "runs";
  testing::ScopedEnv runs_env_{"NORVA_RUNS_DIR", runs_.string()};
  stdfs::path session_ = runs_ / "20260101_120000_xhs_find_coffee";
  stdfs::path run_ = session_ / "turn-01_find_coffee";
  std::optional<tasks::AgentTaskRegistry> registry_;
  std::vector<std::string> events_;
  TaskControl control_;
};

TEST_F(TaskControlTest, CancellingARunningTaskStopsItsRunnerAndClosesItsBooks) {
  std::stop_source runner;
  registry_->attach_run_handle("task-1-1", runner);
  const json summary = json::parse(agent_task_cancel(control_, "task-1-1"));
  EXPECT_EQ(summary.at("status"), "cancelled");
  EXPECT_TRUE(runner.stop_requested());
  EXPECT_EQ(task().status, "cancelled");
  EXPECT_FALSE(task().target_id.has_value());
  EXPECT_EQ(json::parse(fs::read_file(run_ / "run.json")).at("status"), "cancelled");
  EXPECT_EQ(agent::load_conversation_session(session_).runs.at(0).assistant_fallback, "[cancelled by user]");
  EXPECT_EQ(events_, std::vector<std::string>{"cancelled: task cancelled"});

  // A second cancel only answers.
  EXPECT_EQ(json::parse(agent_task_cancel(control_, "task-1-1")).at("status"), "cancelled");
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(agent::load_conversation_session(session_).runs.size(), 1u);
  EXPECT_EQ(testing::error_of([&] { agent_task_cancel(control_, "task-9"); }), "unknown task: task-9");
}

TEST_F(TaskControlTest, DeleteRefusesAnActiveTaskAndRemovesAFinishedOnesDirectories) {
  EXPECT_EQ(testing::error_of([&] { agent_task_delete(control_, "task-1-1"); }),
            "task is still active; cancel it before deleting");
  EXPECT_TRUE(registry_->get("task-1-1").has_value());

  agent_task_cancel(control_, "task-1-1");
  agent_task_delete(control_, "task-1-1");
  EXPECT_FALSE(registry_->get("task-1-1").has_value());
  EXPECT_FALSE(stdfs::exists(session_));
  EXPECT_EQ(testing::error_of([&] { agent_task_delete(control_, "task-1-1"); }), "unknown task: task-1-1");
}

TEST_F(TaskControlTest, DeleteKeepsACraftedRunDirectoryOutsideTheRunsRoot) {
  const stdfs::path outside = home_.home() / "Documents";
  stdfs::create_directories(outside);
  fs::write_file_atomic(outside / "thesis.docx", "precious");
  registry_->update_task("task-1-1", [&](tasks::AgentTaskSnapshot& t) {
    t.status = "completed";
    t.run_dir = outside.string();
  });
  ::testing::internal::CaptureStderr();
  agent_task_delete(control_, "task-1-1");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stdfs::exists(outside / "thesis.docx"));
  EXPECT_FALSE(stdfs::exists(session_));
  EXPECT_NE(lines.find(outside.string()), std::string::npos);
}

}  // namespace
}  // namespace norva::runner
