#include "tasks/task_bookkeeping.h"

#include <gtest/gtest.h>

#include "agent/runs/conversation.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class TaskBookkeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::create_conversation_session(session_, std::nullopt);
    fs::write_file_atomic(run_ / "run.json", R"({"id":"run-2","status":"running"})");
    task_.task_id = "task-1-1";
    task_.task = "first request";
    task_.status = "running";
    task_.session_dir = session_.string();
    task_.run_dir = run_.string();
  }
  std::vector<agent::Run> runs() const { return agent::load_conversation_session(session_).runs; }

  testing::TempDir dir_;
  stdfs::path session_ = dir_.path() / "conv";
  stdfs::path run_ = session_ / "turn-02_reply";
  AgentTaskSnapshot task_;
};

TEST_F(TaskBookkeepingTest, RecordsTheRunWithTheMessageThatStartedIt) {
  sync_task_conversation(task_, "[cancelled by user]", "cancelled");
  task_.current_message = "a follow-up";
  sync_task_conversation(task_, "[task failed: boom]", "failed");
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].user, "first request");
  EXPECT_EQ(recorded[0].assistant_fallback, "[cancelled by user]");
  EXPECT_EQ(recorded[1].user, "a follow-up");  // a reply run
  EXPECT_EQ(recorded[1].status, "failed");
  EXPECT_EQ(recorded[1].run_dir, run_.string());
}

TEST_F(TaskBookkeepingTest, InterruptionMarksRunJsonAndTheConversation) {
  mark_task_interrupted(task_, "the browser tab was closed");
  const json run_json = json::parse(fs::read_file(run_ / "run.json"));
  EXPECT_EQ(run_json.at("status"), "interrupted");
  EXPECT_EQ(run_json.at("error"), "the browser tab was closed");
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].status, "interrupted");
  EXPECT_EQ(recorded[0].assistant_fallback, "[task interrupted: the browser tab was closed]");
}

TEST_F(TaskBookkeepingTest, NothingWithoutARunOrAReadableConversation) {
  AgentTaskSnapshot not_started = task_;
  not_started.run_dir.reset();
  mark_task_interrupted(not_started, "gone");
  sync_task_conversation(not_started, "[cancelled by user]", "cancelled");
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(json::parse(fs::read_file(run_ / "run.json")).at("status"), "running");

  AgentTaskSnapshot lost = task_;
  lost.session_dir = (dir_.path() / "missing").string();
  lost.run_dir = (dir_.path() / "missing-run").string();
  EXPECT_NO_THROW(mark_task_interrupted(lost, "gone"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "missing"));
}

}  // namespace
}  // namespace norva::tasks
