#include "timeline/task_timeline.h"

#include <gtest/gtest.h>

#include "agent/runs/conversation.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::timeline {
namespace {

namespace stdfs = std::filesystem;
namespace k = tasks::event_kinds;

std::vector<std::string> timeline_kinds(const std::vector<tasks::AgentTaskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(tasks::kind_name(event.kind));
  return out;
}

class TaskTimelineTest : public ::testing::Test {
 protected:
  // A run directory whose run.json names the run; status "completed" adds a
  // done event of its own.
  stdfs::path make_run(const std::string& name, const std::string& status) const {
    const stdfs::path dir = session_ / name;
    fs::write_file_atomic(dir / "run.json", R"({"id":")" + name + R"(","status":")" + status + R"("})");
    fs::write_file_atomic(dir / "llm" / "001.response.json", R"({"text_blocks":["answer of )" + name + R"("]})");
    return dir;
  }
  void record_runs(const std::vector<std::pair<stdfs::path, std::string>>& runs) const {
    auto conversation = agent::create_conversation_session(session_, std::nullopt);
    for (const auto& [dir, status] : runs) conversation.finish_run("request " + dir.filename().string(), "", dir, status);
  }

  testing::TempDir dir_;
  stdfs::path session_ = dir_.path() / "conv";
  tasks::AgentTaskSnapshot task_ = [] {
    tasks::AgentTaskSnapshot t;
    t.task_id = "task-1-1";
    t.task = "first request";
    t.model = "kimi-k3";
    t.status = "queued";
    t.created_at = 1000;
    return t;
  }();
};

TEST_F(TaskTimelineTest, TasksWithoutRuns) {
  EXPECT_TRUE(build_task_timeline(task_).empty());
  task_.status = "running";
  task_.run_dir = "   ";  // blank: ignored
  EXPECT_TRUE(list_task_runs(task_).empty());
  EXPECT_TRUE(build_task_timeline(task_).empty());

  task_.status = "failed";
  task_.finished_at = 7000;
  auto timeline = build_task_timeline(task_);
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0].kind, tasks::AgentTaskEventKind(k::Failed{"task failed"}));
  EXPECT_EQ(timeline[0].sequence, 1u);
  EXPECT_EQ(timeline[0].created_at, 7000u);

  task_.status = "interrupted";
  task_.error = "app was closed before this task finished";
  EXPECT_EQ(tasks::kind_text(build_task_timeline(task_)[0].kind), "app was closed before this task finished");
  // A run the lost browser cut short keeps its cause as the degraded reason.
  task_.error.reset();
  task_.degraded_reason = "browser connection lost and automatic recovery failed: CDP session is closed";
  EXPECT_EQ(tasks::kind_text(build_task_timeline(task_)[0].kind), *task_.degraded_reason);
  task_.degraded_reason.reset();

  task_.status = "completed";
  task_.run_dir = (dir_.path() / "no-run-json").string();
  task_.partial = true;
  task_.steps = 4;
  task_.started_at = 5000;
  task_.finished_at = 4000;  // earlier than the start: duration 0
  timeline = build_task_timeline(task_);
  ASSERT_EQ(timeline_kinds(timeline), (std::vector<std::string>{"done", "completed"}));
  const auto& done = std::get<k::Done>(timeline[0].kind);
  EXPECT_EQ(done.steps, 4u);
  EXPECT_EQ(done.duration_ms, 0u);
  EXPECT_TRUE(done.partial);
  EXPECT_EQ(timeline[0].sequence, 1u);
  EXPECT_EQ(timeline[1].sequence, 2u);
  EXPECT_EQ(tasks::kind_text(timeline[1].kind), "task completed with partial results");
}

TEST_F(TaskTimelineTest, RunsOfTheConversationThenTheSnapshot) {
  const auto a = make_run("turn-01_a", "failed");
  const auto b = make_run("turn-02_b", "completed");
  record_runs({{a, "failed"}});
  task_.session_dir = session_.string();
  task_.run_dir = b.string();
  task_.status = "completed";

  const auto runs = list_task_runs(task_);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].path, a);
  ASSERT_TRUE(runs[0].run);
  EXPECT_EQ(runs[0].run->user, "request turn-01_a");
  EXPECT_EQ(runs[0].run->status, "failed");
  EXPECT_EQ(runs[1].path, b);
  EXPECT_FALSE(runs[1].run);

  const auto timeline = build_task_timeline(task_);
  EXPECT_EQ(timeline_kinds(timeline), (std::vector<std::string>{"started", "step", "assistant", "failed", "started", "step",
                                                          "assistant", "done", "completed"}));
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    EXPECT_EQ(timeline[i].sequence, i + 1);
  }
  EXPECT_EQ(timeline[0].created_at, 1001u);  // no started_at: numbered from created_at
  EXPECT_EQ(tasks::kind_text(timeline[3].kind), "task failed");

  // Recorded in the conversation too: still listed once.
  record_runs({{a, "failed"}, {b, "completed"}});
  EXPECT_EQ(list_task_runs(task_).size(), 2u);
}

// An earlier run that failed says how from its own record, code and all, so
// that its turn keeps its card in a window opened after later turns.
TEST_F(TaskTimelineTest, AnEarlierRunThatFailedSaysHowFromItsRecord) {
  const auto a = make_run("turn-01_a", "failed");
  const auto b = make_run("turn-02_b", "completed");
  const std::string error = "API error: kimi API error | status=400 | code=context_length_exceeded";
  const Coded coded{"model.context_length_exceeded", {{"provider", "kimi"}, {"status", 400}}};
  fs::write_file_atomic(a / "run.json", nlohmann::json{{"id", "turn-01_a"},
                                                       {"status", "failed"},
                                                       {"error", error},
                                                       {"error_coded", coded.to_json()}}
                                            .dump());
  record_runs({{a, "failed"}});
  task_.session_dir = session_.string();
  task_.run_dir = b.string();
  task_.status = "completed";

  const auto timeline = build_task_timeline(task_);
  ASSERT_EQ(timeline_kinds(timeline), (std::vector<std::string>{"started", "step", "assistant", "failed", "started",
                                                                "step", "assistant", "done", "completed"}));
  EXPECT_EQ(timeline[3].kind, tasks::AgentTaskEventKind(k::Failed{error, coded}));
  EXPECT_EQ(timeline[3].to_json().at("coded").dump(), coded.to_json().dump());
}

TEST_F(TaskTimelineTest, FinalEventsLookAtTheWholeTimeline) {
  const auto a = make_run("turn-01_a", "failed");
  const auto b = make_run("turn-02_b", "failed");
  record_runs({{a, "failed"}});
  task_.session_dir = session_.string();
  task_.run_dir = b.string();
  task_.status = "failed";
  task_.error = "the second run failed";
  // The failed event of the earlier run counts: none is added for the last.
  EXPECT_EQ(timeline_kinds(build_task_timeline(task_)),
            (std::vector<std::string>{"started", "step", "assistant", "failed", "started", "step", "assistant"}));
}

TEST_F(TaskTimelineTest, RunsWithoutRecordsAndMissingStarts) {
  const stdfs::path lost = session_ / "turn-01_lost";
  const auto b = make_run("turn-02_b", "running");
  fs::write_file_atomic(b / "run.json", R"({"status":"running"})");
  record_runs({{lost, "cancelled"}});
  task_.session_dir = session_.string();
  task_.run_dir = b.string();
  task_.status = "cancelled";
  task_.started_at = std::numeric_limits<std::uint64_t>::max() - 2;

  const auto timeline = build_task_timeline(task_);
  ASSERT_EQ(timeline_kinds(timeline), (std::vector<std::string>{"started", "cancelled", "started", "step", "assistant"}));
  const auto& placeholder = std::get<k::Started>(timeline[0].kind);
  EXPECT_EQ(placeholder.run_id, "");
  EXPECT_EQ(placeholder.task, "request turn-01_lost");
  EXPECT_EQ(placeholder.model, "kimi-k3");
  EXPECT_EQ(placeholder.text, "task: request turn-01_lost\nmodel unknown model");
  // The numbering saturates instead of wrapping.
  EXPECT_EQ(timeline[0].created_at, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(timeline[1].created_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(timeline[4].created_at, std::numeric_limits<std::uint64_t>::max());

  tasks::AgentTaskSnapshot only_final = task_;
  only_final.session_dir.reset();
  only_final.run_dir.reset();
  only_final.status = "completed";
  only_final.run_id = "run-9";
  std::vector<tasks::AgentTaskEvent> events;
  append_final_event(only_final, events, k::Completed{"task completed"});
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_GT(events[0].created_at, 0u);
  append_final_event(only_final, events, k::Completed{"again"});
  EXPECT_EQ(events[1].sequence, 2u);
}

TEST_F(TaskTimelineTest, AConversationThatCannotBeReadContributesNothing) {
  fs::write_file_atomic(session_ / "conversation.json", "{truncated");
  task_.session_dir = session_.string();
  task_.status = "completed";
  EXPECT_TRUE(list_task_runs(task_).empty());
  EXPECT_EQ(timeline_kinds(build_task_timeline(task_)), (std::vector<std::string>{"done", "completed"}));
}

}  // namespace
}  // namespace norva::timeline
