#include "artifact_tool/artifact_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/runs/conversation.h"
#include "artifact_tool/artifact_download.h"
#include "artifact_tool/artifact_preview.h"
#include "artifact_tool/desktop_launcher.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::artifact_tool {
namespace {

namespace stdfs = std::filesystem;

class CatalogueTest : public ::testing::Test {
 protected:
  stdfs::path put(const stdfs::path& relative, std::string_view data = "x") const {
    const auto path = session_ / relative;
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, data);
    return path;
  }
  // A conversation whose runs are the given directories, in order.
  void record_turns(const std::vector<std::string>& run_dirs) {
    auto conversation = agent::create_conversation_session(session_, std::nullopt);
    for (const auto& dir : run_dirs) {
      stdfs::create_directories(session_ / dir);
      conversation.finish_run("request", "", session_ / dir, "completed");
    }
    task_.session_dir = session_.string();
  }
  std::vector<std::string> relative_paths() const {
    std::vector<std::string> out;
    for (const auto& record : list_task_artifacts(task_)) {
      out.push_back(std::to_string(record.turn_index) + ":" + record.relative_path);
    }
    return out;
  }

  testing::TempDir dir_;
  stdfs::path session_ = stdfs::canonical(dir_.path()) / "conv";
  tasks::AgentTaskSnapshot task_ = [] {
    tasks::AgentTaskSnapshot t;
    t.task_id = "task-1";
    return t;
  }();
};

TEST_F(CatalogueTest, ListsOnlyOutputsAndArtifactsSortedByTurnThenPath) {
  EXPECT_TRUE(list_task_artifacts(task_).empty());
  record_turns({"turn-01", "turn-02"});
  put("turn-02/outputs/a.md");
  put("turn-01/outputs/z.md");
  put("turn-01/outputs/sub/deep/x.txt");
  put("turn-01/artifacts/x/posts.json");
  put("turn-01/report.md");
  put("turn-01/llm/001.response.json");
  // Links, to files or folders, are neither listed nor entered.
  stdfs::create_directories(session_ / "elsewhere");
  put("elsewhere/secret.txt");
  stdfs::create_symlink(session_ / "elsewhere/secret.txt", session_ / "turn-01/outputs/link.txt");
  stdfs::create_symlink(session_ / "elsewhere", session_ / "turn-01/artifacts/linked-dir");

  EXPECT_EQ(relative_paths(), (std::vector<std::string>{"0:artifacts/x/posts.json", "0:outputs/sub/deep/x.txt",
                                                        "0:outputs/z.md", "1:outputs/a.md"}));
}

TEST_F(CatalogueTest, TwoTurnsSharingADirectoryListEachFileOnce) {
  record_turns({"turn-01", "turn-01"});
  put("turn-01/outputs/a.md");
  EXPECT_EQ(relative_paths(), (std::vector<std::string>{"0:outputs/a.md"}));
}

TEST_F(CatalogueTest, RecordFieldsAndStableVersion) {
  task_.run_dir = (session_ / "turn-01").string();
  const auto file = put("turn-01/outputs/REPORT.PDF", std::string(1000, 'p'));
  const auto first = list_task_artifacts(task_);
  ASSERT_EQ(first.size(), 1u);
  const auto& record = first[0];
  EXPECT_EQ(record.name, "REPORT.PDF");
  EXPECT_EQ(record.path, file.string());
  EXPECT_EQ(record.kind, "PDF");
  EXPECT_EQ(record.preview_kind, "pdf");
  EXPECT_EQ(record.size_bytes, 1000u);
  // The version is token:size:mtime and survives a fresh listing unchanged.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto token = identity_token(identity_of_path(file));
  EXPECT_EQ(record.version, token + ":1000:" +
                                std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec)));
  EXPECT_EQ(list_task_artifacts(task_)[0].version, record.version);
  EXPECT_EQ(token.size(), 16u);

  const auto json = artifact_record_json(record);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"turn_index", "name", "path", "relative_path", "kind", "size_bytes",
                                            "version", "preview_kind"}));

  // A last-write time before 1970 reads as 0.
  const struct timespec times[2] = {{-1000, 0}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(list_task_artifacts(task_)[0].version.ends_with(":0"));
}

TEST(ArtifactKindTest, KindsAndPreviewKinds) {
  const struct {
    const char* name;
    std::uint64_t size;
    const char* kind;
    const char* preview;  // "" for none
  } cases[] = {
      {"data.TSV", 10, "TSV", "csv"},
      {"Makefile", 10, "FILE", ""},
      {"name.", 10, "FILE", ""},
      {".bashrc", 10, "FILE", ""},
      {"archive.tar.gz", 10, "GZ", ""},
      {"notes.md", kTextPreviewLimit, "MD", "markdown"},
      {"notes.md", kTextPreviewLimit + 1, "MD", ""},
      {"photo.png", kMediaPreviewLimit, "PNG", "image"},
      {"photo.png", kMediaPreviewLimit + 1, "PNG", ""},
      {"book.xlsm", kSpreadsheetPreviewLimit, "XLSM", "spreadsheet"},
      {"book.xlsx", kSpreadsheetPreviewLimit + 1, "XLSX", ""},
      {"script.PS1", 1, "PS1", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artifact_kind(c.name), c.kind);
    const auto preview = artifact_preview_kind(c.name, c.size);
    EXPECT_EQ(preview.value_or(""), c.preview);
  }
}

TEST_F(CatalogueTest, FindAcceptsOnlyTheExactPath) {
  task_.run_dir = (session_ / "turn-01").string();
  const auto file = put("turn-01/outputs/Report.md");
  EXPECT_EQ(find_task_artifact(list_task_artifacts(task_), file.string()).name, "Report.md");
  for (const std::string& other : {(session_ / "turn-01/outputs/report.md").string(),
                                  (session_ / "turn-01/outputs/../outputs/Report.md").string(), std::string("Report.md")}) {
    EXPECT_EQ(testing::error_of([&] { find_task_artifact(list_task_artifacts(task_), other); }),
              "artifact is not part of this task");
  }
}

TEST_F(CatalogueTest, OpenListedArtifactDetectsChangesAfterListing) {
  task_.run_dir = (session_ / "turn-01").string();
  const auto file = put("turn-01/outputs/sub/a.txt", "first");
  const auto listed = [&] { return find_task_artifact(list_task_artifacts(task_), file.string()); };

  EXPECT_TRUE(open_listed_artifact(listed()).valid());

  // Replaced by another file of the same name.
  auto record = listed();
  put("turn-01/outputs/sub/a.txt", "second");  // written atomically: a new file
  EXPECT_EQ(testing::error_of([&] { open_listed_artifact(record); }),
            "artifact changed while opening download: " + file.string());

  // The folder moved elsewhere and a link left in its place.
  record = listed();
  stdfs::rename(session_ / "turn-01/outputs/sub", session_ / "moved");
  stdfs::create_directory_symlink(session_ / "moved", session_ / "turn-01/outputs/sub");
  EXPECT_EQ(testing::error_of([&] { open_listed_artifact(record); }),
            "artifact path changed before download: " + file.string());
  stdfs::remove(session_ / "turn-01/outputs/sub");
  stdfs::rename(session_ / "moved", session_ / "turn-01/outputs/sub");

  // The file replaced by a link to itself elsewhere.
  record = listed();
  stdfs::rename(file, session_ / "a-moved.txt");
  stdfs::create_symlink(session_ / "a-moved.txt", file);
  EXPECT_EQ(testing::error_of([&] { open_listed_artifact(record); }),
            "artifact is no longer a regular file: " + file.string());
}

// A hard link in outputs/ is another name of a file that may lie anywhere
// (the stored keys): it is not listed, and a link made after the listing
// stops the preview and the download.
TEST_F(CatalogueTest, HardLinkedFilesAreNeitherListedNorOpened) {
  task_.run_dir = (session_ / "turn-01").string();
  const auto secret = put("auth.json", R"({"openai":{"api_key":"sk-stored"}})");
  const auto own = put("turn-01/outputs/own.json", "{}");
  stdfs::create_hard_link(secret, session_ / "turn-01/outputs/hard.json");
  EXPECT_EQ(relative_paths(), (std::vector<std::string>{"0:outputs/own.json"}));

  const auto record = find_task_artifact(list_task_artifacts(task_), own.string());
  stdfs::create_hard_link(own, session_ / "elsewhere.json");
  const std::string refused = "artifact has more than one hard link: " + own.string();
  EXPECT_EQ(testing::error_of([&] { open_listed_artifact(record); }), refused);
  EXPECT_EQ(testing::error_of([&] { build_artifact_preview(record, "text", kNoStop); }), refused);
  const auto downloads = session_ / "Downloads";
  stdfs::create_directories(downloads);
  EXPECT_EQ(testing::error_of([&] { download_artifact_copy(record, downloads, record.path); }), refused);
  EXPECT_TRUE(stdfs::is_empty(downloads));
}

TEST(RevealTest, ShowsTheItemOrFallsBackToTheFolder) {
  std::vector<std::vector<std::string>> started;
  int gdbus_status = 0;
  int opener_status = 0;
  set_program_launcher([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return LaunchResult{argv[0] == "gdbus" ? gdbus_status : opener_status, ""};
  });
  reveal_in_file_manager("/tmp/my report.pdf", UniqueFd());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0][9], "['file:///tmp/my%20report.pdf']");

  started.clear();
  gdbus_status = 1;
  reveal_in_file_manager("/tmp/my report.pdf", UniqueFd());
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1], (std::vector<std::string>{"xdg-open", "/tmp"}));

  opener_status = 4;
  EXPECT_EQ(testing::error_of([&] { reveal_in_file_manager("/tmp/a.pdf", UniqueFd()); }),
            "file manager could not reveal /tmp/a.pdf (status exit code: 4)");
  set_program_launcher([](const std::vector<std::string>&) -> LaunchResult { throw Error("No such file or directory"); });
  EXPECT_EQ(testing::error_of([&] { reveal_in_file_manager("/tmp/a.pdf", UniqueFd()); }),
            "failed to reveal /tmp/a.pdf: No such file or directory");
  set_program_launcher({});
}

}  // namespace
}  // namespace norva::artifact_tool
