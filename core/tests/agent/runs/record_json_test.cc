#include "agent/runs/record_json.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordJsonTest, RecordsAreSortedPrettyAndEndWithoutALineBreak) {
  json value;
  value["zeta"] = json::array();
  value["alpha"] = {{"b", json::object()}, {"a", "caf\xc3\xa9"}};
  EXPECT_EQ(format_record_json(value),
            "{\n  \"alpha\": {\n    \"a\": \"caf\xc3\xa9\",\n    \"b\": {}\n  },\n  \"zeta\": []\n}");
  // A string that is not UTF-8 is written with a replacement, not refused.
  EXPECT_EQ(format_record_json(json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(RecordJsonTest, ReplacesTheFileAndCreatesMissingFolders) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "a" / "b" / "run.json";
  write_record_json(path, {{"status", "running"}});
  write_record_json(path, {{"status", "completed"}});
  EXPECT_EQ(fs::read_file(path), "{\n  \"status\": \"completed\"\n}");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"run.json"});
}

TEST(RecordJsonTest, AFailedRenameKeepsWhatWasThereAndLeavesNoTemporaryFile) {
  norva::testing::TempDir dir;
  const auto path = dir.path() / "record.json";
  stdfs::create_directories(path / "occupied");  // a folder where the file should go
  EXPECT_THROW(write_record_json(path, json::object()), Error);
  EXPECT_TRUE(stdfs::is_directory(path / "occupied"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(RecordJsonTest, TimesAreUtcWithAnExplicitOffset) {
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace norva::agent
