#include "runner/artifact_cleanup.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::runner {
namespace {

namespace stdfs = std::filesystem;

class ArtifactCleanupTest : public ::testing::Test {
 protected:
  stdfs::path make_dir(const stdfs::path& path) const {
    stdfs::create_directories(path);
    fs::write_file_atomic(path / "report.md", "# report");
    return path;
  }
  std::string cleanup(const std::vector<std::string>& directories, const ForgetMedia& forget = {}) const {
    ::testing::internal::CaptureStderr();
    cleanup_task_artifacts(directories, "task-1-1", forget);
    return ::testing::internal::GetCapturedStderr();
  }

  testing::TempDir dir_;
  stdfs::path runs_ = dir_.path() / "runs";
  testing::ScopedEnv runs_env_{"NORVA_RUNS_DIR", runs_.string()};
};

TEST_F(ArtifactCleanupTest, RemovesTheTasksDirectoriesAndTellsTheMediaHistory) {
  const stdfs::path session = make_dir(runs_ / "20260101_120000_xhs_coffee");
  const stdfs::path run = make_dir(session / "turn-01_coffee");
  std::vector<stdfs::path> forgotten_under;
  const std::string lines = cleanup({run.string(), session.string(), (runs_ / "gone").string()},
                                    [&](const std::vector<stdfs::path>& paths) {
                                      forgotten_under = paths;
                                      return std::size_t{2};
                                    });
  EXPECT_FALSE(stdfs::exists(session));
  EXPECT_EQ(forgotten_under.size(), 3u);
  EXPECT_EQ(lines, "forgot cached media for 2 notes under deleted task task-1-1\n");
  EXPECT_EQ(cleanup({session.string()}, [](const auto&) { return std::size_t{0}; }), "");
}

TEST_F(ArtifactCleanupTest, KeepsPathsThatAreNotRealDirectoriesInsideTheRunsFolder) {
  const stdfs::path outside = make_dir(dir_.path() / "documents");
  const stdfs::path linked = runs_ / "link-to-documents";
  stdfs::create_directories(runs_);
  stdfs::create_directory_symlink(outside, linked);
  const stdfs::path inside_link = runs_ / "session" / "turn-01";
  stdfs::create_directories(inside_link.parent_path());
  stdfs::create_directory_symlink(outside, inside_link);
  fs::write_file_atomic(runs_ / "notes.txt", "a file");

  const std::vector<std::string> crafted = {
      outside.string(),                                   // outside the runs root
      (runs_ / ".." / "documents").string(),              // climbs out
      linked.string(),                                    // a link at the top
      inside_link.string(),                               // a link deeper down
      runs_.string(),                                     // the root itself
      (runs_ / "notes.txt").string(),                     // not a directory
  };
  const std::string lines = cleanup(crafted);
  EXPECT_TRUE(stdfs::exists(outside / "report.md"));
  EXPECT_TRUE(stdfs::is_symlink(linked));
  EXPECT_TRUE(stdfs::is_symlink(inside_link));
  EXPECT_TRUE(stdfs::exists(runs_ / "notes.txt"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6);
  EXPECT_NE(lines.find("kept task artifacts at " + outside.string()), std::string::npos);
}

}  // namespace
}  // namespace norva::runner
