#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "cdp/debug_snapshot.h"
#include "page_browser_fixture.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using nlohmann::json;

// Collects the warnings of the snapshot logger while it lives.
class WarningSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::warn) messages_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

class DebugSnapshotBrowserTest : public PageBrowserTest {
 protected:
  void SetUp() override {
    PageBrowserTest::SetUp();
    logger_ = log::logger("norva_core::cdp::snapshot");
    logger_->sinks().push_back(sink_);
  }
  void TearDown() override {
    if (logger_) std::erase(logger_->sinks(), sink_);
  }

  std::vector<json> index_lines() const {
    std::vector<json> lines;
    const auto text = fs::read_file_if_exists(tool_dir_.path() / "snapshots" / "index.jsonl");
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = text->find('\n', start);
      lines.push_back(json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  testing::TempDir tool_dir_;
  std::shared_ptr<WarningSink> sink_ = std::make_shared<WarningSink>();
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(DebugSnapshotBrowserTest, TrailOfARealPageRecordsEachChangedStateOnce) {
  with_debug_snapshots(page_, tool_dir_.path(), DebugSnapshots::On, [&] {
    page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
    const std::size_t after_load = index_lines().size();
    // Unchanged page: hooked operations write nothing.
    page_->evaluate("1", kNoStop);
    page_->page_info(kNoStop);
    EXPECT_EQ(index_lines().size(), after_load);
    // A change is recorded by the next hooked operation, before it acts.
    page_->evaluate_without_snapshot("document.getElementById('text').textContent = 'changed'", kNoStop);
    page_->evaluate("2", kNoStop);
    EXPECT_EQ(index_lines().size(), after_load + 1);
    // An attribute set and set back moves the counter but not the HTML.
    page_->evaluate_without_snapshot("document.body.setAttribute('data-x', '1'); document.body.removeAttribute('data-x')", kNoStop);
    page_->evaluate("3", kNoStop);
    EXPECT_EQ(index_lines().size(), after_load + 1);
  }, kNoStop);
  // The final forced snapshot finds the same HTML and writes nothing.
  const std::vector<json> lines = index_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);

  const std::string raw = fs::read_file(tool_dir_.path() / "snapshots" / "index.jsonl");
  std::set<std::string> dirs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const json& line = lines[i];
    EXPECT_EQ(line.at("seq"), i + 1);
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("a11y_nodes", "dir", "dom_bytes", "dom_raw_bytes", "has_a11y",
                                             "has_full_screenshot", "has_screenshot", "seq", "ts", "url"));
    const std::string dir = line.at("dir");
    EXPECT_THAT(dir, ::testing::MatchesRegex(fmt::format("{:05}_[0-9]{{6}}_[0-9]{{3}}", i + 1)));
    dirs.insert(dir);
    const auto path = tool_dir_.path() / "snapshots" / dir;
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) files.insert(entry.path().filename());
    EXPECT_THAT(files, ::testing::ElementsAre("a11y.json", "dom.html", "dom.raw.html", "screenshot.jpg",
                                              "screenshot_full.jpg"));
    EXPECT_EQ(line.at("has_a11y"), true);
    EXPECT_EQ(line.at("has_screenshot"), true);
    EXPECT_EQ(line.at("has_full_screenshot"), true);
    EXPECT_EQ(line.at("dom_raw_bytes"), std::filesystem::file_size(path / "dom.raw.html"));
    EXPECT_EQ(line.at("dom_bytes"), std::filesystem::file_size(path / "dom.html"));
    const json tree = json::parse(fs::read_file(path / "a11y.json"));
    EXPECT_EQ(line.at("a11y_nodes"), tree.at("nodes").size());
  }
  EXPECT_EQ(dirs.size(), lines.size());
  EXPECT_EQ(lines.back().at("url"), page_url("blank.html"));
  EXPECT_THAT(fs::read_file(tool_dir_.path() / "snapshots" / lines.back().at("dir").get<std::string>() / "dom.html"),
              ::testing::HasSubstr("changed"));
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(DebugSnapshotBrowserTest, WriteFailureLeavesOneWarningAndAGap) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  // A file where the snapshots directory should be makes the first write fail.
  fs::write_file_atomic(tool_dir_.path() / "snapshots", "in the way");
  with_debug_snapshots(page_, tool_dir_.path(), DebugSnapshots::On, [&] {
    page_->evaluate("1", kNoStop);
    std::filesystem::remove(tool_dir_.path() / "snapshots");
    page_->evaluate_without_snapshot("document.body.append('more')", kNoStop);
    page_->evaluate("2", kNoStop);
  }, kNoStop);
  const std::vector<std::string> warnings = sink_->messages();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("debug-snapshot: node 1 failed: "));
  const std::vector<json> lines = index_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("seq"), 2);
}

TEST_F(DebugSnapshotBrowserTest, FailedWorkStillGetsItsFinalSnapshotAndAStopDetachesWithoutOne) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  EXPECT_THROW(with_debug_snapshots(page_, tool_dir_.path(), DebugSnapshots::On,
                                    [&]() -> int { throw Error("tool failed"); }, kNoStop),
               Error);
  EXPECT_EQ(index_lines().size(), 1u);
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);

  testing::TempDir other;
  EXPECT_THROW(with_debug_snapshots(page_, other.path(), DebugSnapshots::On,
                                    [&]() -> int { throw Cancelled("stopped"); }, kNoStop),
               Cancelled);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "snapshots"));
  EXPECT_EQ(page_->debug_snapshot_dir(), nullptr);
}

}  // namespace
}  // namespace norva::cdp
