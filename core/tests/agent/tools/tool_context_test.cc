#include "agent/tools/tool_context.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class ToolContextTest : public ::testing::Test {
 protected:
  norva::testing::TempDir dir_;
  stdfs::path run_dir_ = dir_.path() / "run";
};

TEST_F(ToolContextTest, WriteArtifactNamesNumberedFilesInSafeFolders) {
  const ToolContext context("session", run_dir_);
  const struct {
    const char* name;
    std::string_view stem, extension, subdir;
    stdfs::path expected;  // relative to the run dir
  } kCases[] = {
      {"first is 001", "note 1", ".json", "artifacts", "artifacts/001_note_1.json"},
      {"slashes only", "///", ".png", "shots", "shots/002_artifact.png"},
      {"empty extension", "x", "", "artifacts", "artifacts/003_x.bin"},
      {"extension keeps dots and underscores", "x", ".tar_gz", "", "artifacts/004_x.tar_gz"},
      {"empty subdir", "x", ".txt", "", "artifacts/005_x.txt"},
      {"parent references only", "x", ".txt", "../..", "artifacts/006_x.txt"},
      {"a, parent, b", "x", ".txt", "a/../b", "a/b/007_x.txt"},
      {"absolute subdir stays inside", "x", ".txt", "/etc", "etc/008_x.txt"},
      {"unicode names survive", "咖啡 notes", ".md", "报告", "报告/009_咖啡_notes.md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto path = context.write_artifact(c.stem, c.extension, c.subdir);
    EXPECT_EQ(path, run_dir_ / c.expected);
    EXPECT_TRUE(stdfs::is_directory(path.parent_path()));
  }
}

TEST_F(ToolContextTest, CopiesShareTheArtifactCounterAndTheThousandthHasFourDigits) {
  const ToolContext context("session", run_dir_);
  const ToolContext copy = context.with_tool_name("search").with_step(3);
  for (int i = 0; i < 999; ++i) (i % 2 ? copy : context).write_artifact("a", ".json", "");
  EXPECT_EQ(copy.write_artifact("a", ".json", "").filename(), "1000_a.json");
}

TEST_F(ToolContextTest, WriteJsonArtifactWritesTheFileAndRecordsIt) {
  auto state = std::make_shared<RunState>("task");
  const ToolContext context =
      ToolContext("s", run_dir_).with_run_state(state).with_tool_name("search").with_step(4);
  const json value = {{"note_id", "n1"}, {"title", "Tea"}};
  const std::string shown = context.write_json_artifact("note", value, "artifacts", "", "json",
                                                        "Note", {{"k", 1}});
  EXPECT_EQ(shown, "artifacts/001_note.json");
  EXPECT_EQ(fs::read_file(run_dir_ / shown), value.dump(2));

  const auto artifacts = state->artifacts();
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0], (ArtifactRecord{"001_note", shown, "note", "json", "search", "Note", 4,
                                          json{{"k", 1}}}));
  EXPECT_EQ(state->entities().at("n1")["artifact_path"], shown);

  // A path outside the run is shown whole; an explicit tool name wins.
  const std::string outside = context.record_artifact(dir_.path() / "elsewhere.png", "shot",
                                                      "image", "", json::object(), std::nullopt,
                                                      "publish_artifact");
  EXPECT_EQ(outside, (dir_.path() / "elsewhere.png").string());
  EXPECT_EQ(state->artifacts()[1].tool, "publish_artifact");
}

TEST_F(ToolContextTest, WriteJsonArtifactReportsAWriteFailure) {
  stdfs::create_directories(run_dir_);
  std::ofstream(run_dir_ / "blocked") << "a file where the folder should be";
  const ToolContext context("s", run_dir_);
  EXPECT_THROW(context.write_json_artifact("x", json::object(), "blocked", "", "json", "", {}),
               Error);
}

TEST_F(ToolContextTest, RecordEntityKeepsFirstSeenOrderWithoutRepeats) {
  const ToolContext context("s", run_dir_);
  context.record_entity({"", "a", "a", "b"});
  context.with_step(2).record_entity({"b", "c"});
  EXPECT_EQ(context.entity_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ToolContextTest, EventsGoToTheCallsSinkAndAreDroppedWithout) {
  const ToolContext context("s", run_dir_);
  context.emit_event(ToolProgress{});  // no sink: dropped, no failure
  auto [sender, receiver] = make_tool_event_channel();
  const ToolContext call = context.with_event_sink(sender);
  call.emit_event(ToolProgress{std::nullopt, std::nullopt, 0, 12, 1, 0});
  call.emit_event(ToolProgress{3, "Tea", 4, 12, 1, 1});
  const auto events = receiver.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].total, 12u);
  EXPECT_EQ(events[1].title, "Tea");

  { auto gone = std::move(receiver); }
  call.emit_event(ToolProgress{});  // receiver gone: dropped, no failure
}

TEST_F(ToolContextTest, NoteArchiveIsSeededFromNotesJsonAndSavedOnChange) {
  stdfs::create_directories(run_dir_);
  std::ofstream(run_dir_ / "notes.json") << R"([
    {"note_id": "  n1  ", "title": "first"},
    {"id": 7, "title": "numeric id: no key"},
    {"note_id": null, "id": "x", "title": "null note_id decides: no key"},
    {"url": "https://e.test/p", "title": "by url"},
    "bare string",
    {"note_id": "n1", "title": "same key kept too"}
  ])";
  const ToolContext context("s", run_dir_);
  const auto archive = context.note_archive();
  ASSERT_EQ(archive.size(), 3u);
  EXPECT_EQ(archive[0].first, "n1");
  EXPECT_EQ(archive[1].first, "https://e.test/p");
  EXPECT_EQ(archive[2].first, "n1");

  // Replaces only the first entry of the key, in place, and saves at once.
  context.persist_note_archive("n1", {{"title", "replaced"}});
  context.persist_note_archive("n2", {{"title", "new"}});
  context.persist_note_archive("", {{"title", "dropped"}});
  const json saved = json::parse(fs::read_file(run_dir_ / "notes.json"));
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0], json({{"note_id", "n1"}, {"title", "replaced"}}));
  EXPECT_EQ(saved[2]["title"], "same key kept too");
  EXPECT_EQ(saved[3], json({{"note_id", "n2"}, {"title", "new"}}));

  EXPECT_TRUE(context.update_note_archive_with("n2", [](json& note) { note["seen"] = true; }));
  EXPECT_FALSE(context.update_note_archive_with("absent", [](json&) { FAIL(); }));
  EXPECT_EQ(json::parse(fs::read_file(run_dir_ / "notes.json"))[3]["seen"], true);
}

TEST_F(ToolContextTest, LoadedSkillsCountOnlyFromEarlierSteps) {
  const ToolContext at3 = ToolContext("s", run_dir_).with_step(3);
  at3.mark_skill_loaded("  xhs  ");
  EXPECT_FALSE(at3.skill_loaded_before("xhs"));
  EXPECT_TRUE(at3.with_step(4).skill_loaded_before(" xhs"));
  at3.clear_loaded_skills();
  EXPECT_FALSE(at3.with_step(4).skill_loaded_before("xhs"));
}

TEST_F(ToolContextTest, ConsumingARecoveryClearsOnlyTheMatchingOne) {
  const ToolContext context("s", run_dir_);
  const VerifiedRecovery recovery{"open_note", "sig", 2, 4};
  context.update_recovery_state([&](RecoveryState& state) {
    state.pending_failure = PendingToolFailure{"open_note", "sig", 2};
    state.verified = recovery;
  });
  context.consume_verified_recovery(VerifiedRecovery{"open_note", "sig", 2, 5});
  EXPECT_EQ(context.verified_recovery(), recovery);
  context.with_step(9).consume_verified_recovery(recovery);
  EXPECT_EQ(context.verified_recovery(), std::nullopt);
  context.update_recovery_state(
      [](RecoveryState& state) { EXPECT_FALSE(state.pending_failure.has_value()); });
}

TEST_F(ToolContextTest, ToolDirGivesAFreshCallCounter) {
  const ToolContext context("s", run_dir_);
  context.call_counter()->fetch_add(5);
  const ToolContext command = context.with_tool_dir(dir_.path() / "cmd");
  EXPECT_EQ(command.call_counter()->load(), 0u);
  EXPECT_EQ(command.output_dir(), dir_.path() / "cmd");
  EXPECT_EQ(context.output_dir(), run_dir_);
  EXPECT_EQ(context.call_counter()->load(), 5u);
}

TEST_F(ToolContextTest, ArchivedVideoUpdatesCountOnlyVideoItems) {
  const ToolContext context("s", run_dir_);
  const json note = {{"note_id", "n"},
                     {"media",
                      {{{"kind", "image"}, {"src", "i.jpg"}},
                       {{"kind", "video"}, {"status", "loading"}, {"error", "old"}},
                       {{"kind", "video"}, {"status", "loading"}}}}};
  const auto fresh = [&] { context.persist_note_archive("n", note); };
  const auto stored = [&] { return context.note_archive().at(0).second; };

  // A src on the first video: set, the note saved, that video moved first.
  fresh();
  ASSERT_TRUE(context.update_archived_video("n", {0, std::nullopt, std::nullopt, "site_media/n/video.mp4"}));
  json media = stored()["media"];
  EXPECT_EQ(media[0], json({{"kind", "video"}, {"src", "site_media/n/video.mp4"}}));
  EXPECT_EQ(media[1]["kind"], "image");
  EXPECT_EQ(media[2], note["media"][2]);
  EXPECT_EQ(stored()["saved"], true);
  EXPECT_EQ(json::parse(fs::read_file(run_dir_ / "notes.json"))[0], stored());

  // A src on the second video changes only that one, in place.
  fresh();
  ASSERT_TRUE(context.update_archived_video("n", {1, std::nullopt, std::nullopt, "v1.mp4"}));
  media = stored()["media"];
  EXPECT_EQ(media[0]["kind"], "image");
  EXPECT_EQ(media[1], note["media"][1]);
  EXPECT_EQ(media[2], json({{"kind", "video"}, {"src", "v1.mp4"}}));

  // A failure sets both keys; beyond the last video nothing changes, but the
  // note is still found.
  fresh();
  ASSERT_TRUE(context.update_archived_video("n", {1, "failed", "video download failed", std::nullopt}));
  EXPECT_EQ(stored()["media"][2], json({{"kind", "video"}, {"status", "failed"}, {"error", "video download failed"}}));
  EXPECT_FALSE(stored().contains("saved"));
  ASSERT_TRUE(context.update_archived_video("n", {2, "loading", std::nullopt, std::nullopt}));
  EXPECT_EQ(stored()["media"][2]["status"], "failed");

  EXPECT_FALSE(context.update_archived_video("absent", {0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(context.update_archived_video("", {0, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace norva::agent
