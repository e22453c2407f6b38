#include "artifact_tool/artifact_commands.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact_tool/artifact_save.h"
#include "artifact_tool/desktop_launcher.h"
#include "held_previews.h"
#include "package_fixtures.h"
#include "testing/stopped_call.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::artifact_tool {
namespace {

namespace stdfs = std::filesystem;

class ArtifactCommandsTest : public ::testing::Test {
 protected:
  ArtifactCommandsTest() {
    task_.task_id = "t";
    task_.run_dir = (root_ / "run").string();
    stdfs::create_directories(root_ / "run/outputs");
    fs::write_file_atomic(report_, "report body");
    fs::write_file_atomic(root_ / "run/outputs/bundle.zip", "PK");
    set_program_launcher([this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      if (argv[0] == "zenity") return dialog_;
      return LaunchResult{0, ""};
    });
  }
  ~ArtifactCommandsTest() override { set_program_launcher({}); }

  testing::TempDir dir_;
  stdfs::path root_ = stdfs::canonical(dir_.path());
  stdfs::path report_ = root_ / "run/outputs/report.md";
  stdfs::path downloads_ = root_ / "Downloads";
  tasks::AgentTaskSnapshot task_;
  std::vector<std::vector<std::string>> started_;
  LaunchResult dialog_{1, ""};
};

TEST_F(ArtifactCommandsTest, ListPreviewAndReveal) {
  const auto list = task_artifacts_reply(task_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "report.md");
  EXPECT_EQ(task_artifact_preview(task_, report_.string(), kNoStop), "report body");
  EXPECT_EQ(testing::error_of([&] { task_artifact_preview(task_, (root_ / "run/outputs/bundle.zip").string(), kNoStop); }),
            "artifact type is not previewable");
  EXPECT_EQ(testing::error_of([&] { task_artifact_preview(task_, (root_ / "run/outputs/REPORT.md").string(), kNoStop); }),
            "artifact is not part of this task");

  task_artifact_reveal(task_, report_.string());
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0][0], "gdbus");
}

// A later preview of a file being read shares the reading: both get its
// answer. One that stops leaves within a second while the other keeps the
// reading; the last to leave stops it.
TEST_F(ArtifactCommandsTest, PreviewsOfOneFileShareItsReading) {
  const auto workbook = root_ / "run/outputs/shared.xlsx";
  testing_packages::write_zip(workbook, testing_packages::slow_workbook_entries(1), false, 1);
  const auto preview = [&](std::stop_token stop) { return task_artifact_preview(task_, workbook.string(), stop); };
  testing_previews::HeldPreviews held;
  auto first = std::async(std::launch::async, [&] { return preview(kNoStop); });
  ASSERT_TRUE(held.wait_for_readings(1)) << "the first preview never began its reading";
  auto second = std::async(std::launch::async, [&] { return preview(kNoStop); });
  const auto left = testing::stop_after([&](std::stop_token stop) { preview(stop); }, std::chrono::milliseconds(300));
  EXPECT_EQ(left.outcome, "cancelled");
  EXPECT_LT(left.took, std::chrono::seconds(1));
  EXPECT_EQ(held.readings(), 1u) << "a request for a file being read began a reading of its own";
  held.release();
  const std::string answer = first.get();
  EXPECT_EQ(nlohmann::json::parse(answer)["sheets"][0]["rows"][0][0], "x");
  EXPECT_EQ(second.get(), answer);

  // Alone, a preview that stops ends its reading.
  held.hold_again();
  const std::size_t before = held.readings();
  const auto alone = testing::stop_after([&](std::stop_token stop) { preview(stop); }, std::chrono::milliseconds(300));
  EXPECT_EQ(alone.outcome, "cancelled");
  EXPECT_LT(alone.took, std::chrono::seconds(1));
  EXPECT_EQ(held.readings(), before + 1);
}

TEST_F(ArtifactCommandsTest, DownloadThenCheckAndOpen) {
  const auto reply = task_artifact_download(task_, report_.string(), downloads_);
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "identity"}));
  const std::string copy = reply["path"];
  const std::string identity = reply["identity"];
  EXPECT_TRUE(task_artifact_download_exists(task_, report_.string(), copy, identity, downloads_));
  EXPECT_TRUE(task_artifact_open(task_, report_.string(), copy, identity, downloads_));
  ASSERT_FALSE(started_.empty());
  EXPECT_NE(started_.back()[9].find("Downloads/report.md"), std::string::npos);
  stdfs::remove(copy);
  EXPECT_FALSE(task_artifact_open(task_, report_.string(), copy, identity, downloads_));
  EXPECT_EQ(testing::error_of([&] { task_artifact_download(task_, report_.string(), std::nullopt); }),
            "could not resolve the Downloads directory");
}

TEST_F(ArtifactCommandsTest, SaveAsCancelOrCopy) {
  EXPECT_EQ(task_artifact_save_as(task_, report_.string()), std::nullopt);
  EXPECT_EQ(started_.back(), (std::vector<std::string>{"zenity", "--file-selection", "--save", "--filename=report.md"}));
  const auto chosen = root_ / "saved.md";
  dialog_ = LaunchResult{0, chosen.string() + "\n"};
  EXPECT_EQ(task_artifact_save_as(task_, report_.string()), chosen.string());
  EXPECT_EQ(fs::read_file(chosen), "report body");
  dialog_ = LaunchResult{0, report_.string() + "\n"};
  EXPECT_EQ(testing::error_of([&] { task_artifact_save_as(task_, report_.string()); }),
            "cannot save an artifact over its original file");
}

// The folder dialog opens at the folder given and answers the chosen one,
// nothing for a cancel; a dialog that cannot be shown or an answer that is
// no local folder is an error.
TEST_F(ArtifactCommandsTest, AFolderIsChosenInTheDesktopsDialog) {
  EXPECT_EQ(choose_folder("/data/runs"), std::nullopt);
  EXPECT_EQ(started_.back(),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--filename=/data/runs/"}));
  dialog_ = LaunchResult{0, "/mnt/big/runs\n"};
  EXPECT_EQ(choose_folder(""), stdfs::path("/mnt/big/runs"));
  EXPECT_EQ(started_.back(), (std::vector<std::string>{"zenity", "--file-selection", "--directory"}));
  dialog_ = LaunchResult{0, "runs\n"};
  EXPECT_EQ(testing::error_of([] { choose_folder("/data/runs/"); }), "invalid folder: not a local folder path: runs");
  dialog_ = LaunchResult{5, ""};
  EXPECT_EQ(testing::error_of([] { choose_folder("/data/runs/"); }).rfind("folder dialog failed: ", 0), 0u);
}

}  // namespace
}  // namespace norva::artifact_tool
