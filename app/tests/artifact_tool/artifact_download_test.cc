#include "artifact_tool/artifact_download.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "artifact_tool/artifact_save.h"
#include "artifact_tool/desktop_launcher.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::artifact_tool {
namespace {

namespace stdfs = std::filesystem;

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    task_.task_id = "task-1";
    task_.run_dir = run_.string();
  }
  ArtifactRecord artifact(const std::string& name, std::string_view data = "content") const {
    const auto path = run_ / "outputs" / name;
    if (!stdfs::exists(path)) {
      stdfs::create_directories(path.parent_path());
      fs::write_file_atomic(path, data);
    }
    return find_task_artifact(list_task_artifacts(task_), path.string());
  }
  std::string check(const std::string& artifact_path, const std::string& download_path, const std::string& token) {
    const auto valid = validate_download_path(task_, artifact_path, download_path, downloads_);
    if (std::holds_alternative<NoDownloadsFolder>(valid)) return "no folder";
    const auto copy = open_verified_download(std::get<ValidDownloadPath>(valid).canonical_downloads, download_path, token);
    return copy ? "present" : "absent";
  }

  testing::TempDir dir_;
  stdfs::path root_ = stdfs::canonical(dir_.path());
  stdfs::path run_ = root_ / "run";
  stdfs::path downloads_ = root_ / "Downloads";
  tasks::AgentTaskSnapshot task_;
};

TEST_F(DownloadTest, CopiesUnderTheFirstFreeName) {
  const auto report = artifact("report.pdf", "%PDF-data");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back(download_artifact_copy(report, downloads_, report.path).path.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf"}));
  EXPECT_EQ(fs::read_file(downloads_ / "report (2).pdf"), "%PDF-data");

  stdfs::remove(downloads_ / "report (1).pdf");
  EXPECT_EQ(download_artifact_copy(report, downloads_, report.path).path.filename(), "report (1).pdf");

  const auto readme = artifact("README");
  EXPECT_EQ(download_artifact_copy(readme, downloads_, readme.path).path.filename(), "README");
  EXPECT_EQ(download_artifact_copy(readme, downloads_, readme.path).path.filename(), "README (1)");
}

TEST_F(DownloadTest, AChangedArtifactLeavesNothingInDownloads) {
  const auto report = artifact("report.pdf");
  fs::write_file_atomic(run_ / "outputs/report.pdf", "replaced");
  EXPECT_EQ(testing::error_of([&] { download_artifact_copy(report, downloads_, report.path); }),
            "artifact changed while opening download: " + report.path);
  EXPECT_TRUE(stdfs::is_empty(downloads_));
}

TEST(DownloadNameTest, AcceptsOnlyNamesADownloadCouldGet) {
  const struct {
    const char* file;
    bool accepted;
  } cases[] = {
      {"report.pdf", true},       {"report (1).pdf", true},   {"report (9999).pdf", true},
      {"report (01).pdf", false}, {"report (+1).pdf", false}, {"report (0).pdf", false},
      {"report (10000).pdf", false}, {"report ( 1).pdf", false}, {"report ().pdf", false},
      {"report (1).txt", false},  {"Report.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_download_name(c.file, "report.pdf"), c.accepted) << c.file;
  EXPECT_TRUE(is_download_name("README (2)", "README"));
  EXPECT_FALSE(is_download_name("README (2).", "README"));
}

TEST_F(DownloadTest, ExistsOnlyWhileTheVeryCopyIsThere) {
  const auto report = artifact("report.pdf");
  download_artifact_copy(report, downloads_, report.path);
  const auto copy = download_artifact_copy(report, downloads_, report.path);
  ASSERT_EQ(copy.path, downloads_ / "report (1).pdf");
  EXPECT_EQ(check(report.path, copy.path.string(), copy.identity), "present");

  for (const char* name : {"report (01).pdf", "report (+1).pdf", "report (0).pdf", "report (10000).pdf"}) {
    EXPECT_EQ(testing::error_of([&] { check(report.path, (downloads_ / name).string(), copy.identity); }),
              "artifact download filename does not match the task artifact");
  }
  EXPECT_EQ(testing::error_of([&] { check(report.path, "Downloads/report.pdf", copy.identity); }),
            "artifact download path must be absolute");
  EXPECT_EQ(testing::error_of([&] { check(report.path, (downloads_ / "sub/report.pdf").string(), copy.identity); }),
            "artifact download is outside the Downloads directory");
  // The artifact is checked first, whatever the download path.
  EXPECT_EQ(testing::error_of([&] { check(report.path + "x", "relative", copy.identity); }),
            "artifact is not part of this task");

  // Deleted and created anew under the same name: another file.
  stdfs::remove(copy.path);
  EXPECT_EQ(check(report.path, copy.path.string(), copy.identity), "absent");
  fs::write_file_atomic(copy.path, "content");
  EXPECT_EQ(check(report.path, copy.path.string(), copy.identity), "absent");
  // A link to the copy is not the copy.
  stdfs::remove(copy.path);
  stdfs::create_symlink(downloads_ / "report.pdf", copy.path);
  EXPECT_EQ(check(report.path, copy.path.string(), identity_token(identity_of_path(downloads_ / "report.pdf"))),
            "absent");

  stdfs::remove_all(downloads_);
  EXPECT_EQ(check(report.path, copy.path.string(), copy.identity), "no folder");
  EXPECT_EQ(download_artifact_copy(report, downloads_, report.path).path, downloads_ / "report.pdf");
}

TEST_F(DownloadTest, SaveAsReplacesAnotherFileButNeverTheOriginal) {
  const auto report = artifact("report.pdf", "artifact bytes");
  const auto other = root_ / "chosen" / "old.pdf";
  stdfs::create_directories(other.parent_path());
  fs::write_file_atomic(other, "old content");
  save_artifact_copy(report, report.path, other);
  EXPECT_EQ(fs::read_file(other), "artifact bytes");
  for (const auto& entry : stdfs::directory_iterator(other.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }

  for (const auto& target : {stdfs::path(report.path), run_ / "outputs" / ".." / "outputs" / "report.pdf"}) {
    EXPECT_EQ(testing::error_of([&] { save_artifact_copy(report, report.path, target); }),
              "cannot save an artifact over its original file")
        << target;
  }
  // Another name of the original: the artifact itself is refused first.
  const auto hard_link = root_ / "chosen" / "hard.pdf";
  stdfs::create_hard_link(report.path, hard_link);
  EXPECT_EQ(testing::error_of([&] { save_artifact_copy(report, report.path, hard_link); }),
            "artifact has more than one hard link: " + report.path);
  EXPECT_EQ(fs::read_file(report.path), "artifact bytes");
}

TEST(SaveDialogTest, AnswersPathOrCancel) {
  std::vector<std::string> seen;
  int status = 0;
  set_program_launcher([&](const std::vector<std::string>& argv) {
    seen = argv;
    return LaunchResult{status, "/home/u/report final.pdf\n"};
  });
  EXPECT_EQ(choose_save_destination("report.pdf"), stdfs::path("/home/u/report final.pdf"));
  EXPECT_EQ(seen, (std::vector<std::string>{"zenity", "--file-selection", "--save", "--filename=report.pdf"}));
  status = 1;
  EXPECT_EQ(choose_save_destination("report.pdf"), std::nullopt);
  status = 5;
  EXPECT_EQ(testing::error_of([&] { choose_save_destination("report.pdf"); }), "save dialog failed: exit code: 5");
  set_program_launcher({});
}

}  // namespace
}  // namespace norva::artifact_tool
