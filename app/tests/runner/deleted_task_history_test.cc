#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "runner/task_control.h"
#include "sites/xhs/tools/history.h"
#include "telemetry/desktop_telemetry.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::runner {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Deleting a task forgets the media of its run that the Xiaohongshu read
// history points to; media of other runs stay remembered.
TEST(DeletedTaskHistory, DeletingATaskForgetsItsMediaInTheReadHistory) {
  testing::TempHome home;
  const stdfs::path runs = home.home() / "runs";
  testing::ScopedEnv runs_env("NORVA_RUNS_DIR", runs.string());
  const stdfs::path run = runs / "20260101_120000_xhs_coffee";
  const stdfs::path other = runs / "20260102_120000_xhs_tea";
  for (const stdfs::path& dir : {run, other}) {
    stdfs::create_directories(dir / "site_media");
    fs::write_file_atomic(dir / "site_media" / "v.mp4", "video");
  }
  auto history = sites::xhs::XhsHistory::load();
  history->record({{"note_id", "n1"}, {"video", {{"local_path", (run / "site_media" / "v.mp4").string()}}}}, "deep",
                  true);
  history->record({{"note_id", "n2"}, {"video", {{"local_path", (other / "site_media" / "v.mp4").string()}}}},
                  "deep", true);

  clean_up_deleted_task("completed", {run.string()}, "task-1-1", std::nullopt, telemetry::DesktopTelemetry(), kNoStop);

  EXPECT_FALSE(stdfs::exists(run));
  const json notes = json::parse(fs::read_file(home.norva_home() / "xhs" / "history.json")).at("notes");
  EXPECT_EQ(notes.at("n1").at("entity").at("video"), json::object());
  EXPECT_FALSE(notes.at("n1").at("downloaded"));
  EXPECT_EQ(notes.at("n2").at("entity").at("video").at("local_path"), (other / "site_media" / "v.mp4").string());
  EXPECT_TRUE(notes.at("n2").at("downloaded"));
}

}  // namespace
}  // namespace norva::runner
