#include "commands/task_reads.h"

#include <gtest/gtest.h>

#include "tasks/task_snapshot.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::commands {
namespace {

using nlohmann::json;

TEST(TaskReadsTest, RelativeMediaPathsResolveAgainstTheRunOrItsMediaDir) {
  const std::filesystem::path run = "/runs/r1";
  json note = {{"note_id", "n1"},
               {"media_dir", "site_media"},
               {"media", json::array({json{{"src", "covers/1.jpg"}, {"poster", "p/1.jpg"}},
                                      json{{"src", "https://cdn.test/a.jpg"}, {"poster", "asset:x"}},
                                      json{{"src", "/abs/v.mp4"}, {"poster", ""}}, json("not an item"),
                                      json{{"src", 7}}})}};
  resolve_note_media_paths(note, run);
  const json& media = note["media"];
  EXPECT_EQ(media[0]["src"], "/runs/r1/site_media/covers/1.jpg");
  EXPECT_EQ(media[0]["poster"], "/runs/r1/site_media/p/1.jpg");
  EXPECT_EQ(media[1], (json{{"src", "https://cdn.test/a.jpg"}, {"poster", "asset:x"}}));
  EXPECT_EQ(media[2], (json{{"src", "/abs/v.mp4"}, {"poster", ""}}));
  EXPECT_EQ(media[3], "not an item");
  EXPECT_EQ(media[4]["src"], 7);

  json plain = {{"note_id", "n2"}, {"media", json::array({json{{"src", "a.jpg"}}})}};
  resolve_note_media_paths(plain, run);
  EXPECT_EQ(plain["media"][0]["src"], "/runs/r1/a.jpg");
}

TEST(TaskReadsTest, NotesFoldByIdInFirstSeenOrderAndNeedAStringId) {
  testing::TempDir dir;
  const json notes = json::array({
      json{{"note_id", "a"}, {"title", ""}, {"media", json::array({json{{"kind", "image"}, {"src", "1.jpg"}}})}},
      json{{"note_id", "b"}, {"title", "B"}},
      json{{"note_id", "a"}, {"title", "filled later"}},
      json{{"note_id", ""}, {"title", "blank id"}},
      json{{"note_id", 5}, {"title", "numeric id"}},
      json{{"title", "no id"}},
  });
  fs::write_file_atomic(dir.path() / "notes.json", notes.dump());
  tasks::AgentTaskSnapshot task;
  task.task_id = "task-1-1";
  task.run_dir = dir.path().string();

  const json folded = task_notes(task);
  ASSERT_EQ(folded.size(), 2u) << folded.dump();
  EXPECT_EQ(folded[0]["note_id"], "a");
  EXPECT_EQ(folded[0]["title"], "filled later");
  EXPECT_EQ(folded[0]["media"][0]["src"], (dir.path() / "1.jpg").string());
  EXPECT_EQ(folded[1]["note_id"], "b");

  tasks::AgentTaskSnapshot empty;
  empty.task_id = "task-2-2";
  EXPECT_EQ(task_notes(empty), json::array());
}

TEST(TaskReadsTest, ReadCommandsAnswerOverHttp) {
  testing::TempHome home;
  const std::filesystem::path run = home.home() / "run-1";
  std::filesystem::create_directories(run);
  fs::write_file_atomic(run / "notes.json", R"([{"note_id":"n1","title":"T"}])");
  tasks::AgentTaskSnapshot task;
  task.task_id = "task-1-1";
  task.task = "compare coffee grinders";
  task.sites = tasks::default_task_sites();
  task.status = "completed";
  task.created_at = 1000;
  task.run_dir = run.string();
  tasks::save_tasks({task});

  testing::NorvaApp app(testing::NorvaApp::Options{.home = home.home()});
  const auto got = app.invoke("agent_task_get", {{"taskId", "task-1-1"}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["task_id"], "task-1-1");
  const auto events = app.invoke("agent_task_events", {{"taskId", "task-1-1"}});
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_TRUE(events.json().is_array());
  const auto notes = app.invoke("agent_task_notes", {{"taskId", "task-1-1"}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(notes.json(), json::parse(R"([{"note_id":"n1","title":"T"}])"));
  for (const char* command : {"agent_task_get", "agent_task_events", "agent_task_notes"}) {
    const auto unknown = app.invoke(command, {{"taskId", "gone"}});
    EXPECT_EQ(unknown.status, 422) << command;
    EXPECT_EQ(unknown.json(), "unknown task: gone") << command;
  }
}

}  // namespace
}  // namespace norva::commands
