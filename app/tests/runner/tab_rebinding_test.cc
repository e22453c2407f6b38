#include "runner/tab_rebinding.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::runner {
namespace {

TEST(NormalizeSiteUrlTest, KeysAreLowerCaseHostsWithoutWww) {
  const struct {
    std::string url;
    std::string key;
  } cases[] = {
      {"https://www.www.XiaoHongShu.com/explore?q=1", "xiaohongshu.com"},
      {"  http://www.Example.COM:8080/a/b  ", "example.com:8080"},
      {"example.com", "example.com"},
      {"about:blank", "about:blank"},
      {"https://host?q=1#frag", "host?q=1#frag"},  // no "/" after the host: query and fragment stay
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_site_url(c.url), c.key) << c.url;
}

tasks::AgentTaskSnapshot rebind_task(std::string id, std::string status, std::optional<std::string> target,
                                     std::optional<std::string> url, std::optional<std::string> marker) {
  tasks::AgentTaskSnapshot task;
  task.task_id = std::move(id);
  task.task = "find coffee";
  task.status = std::move(status);
  task.target_id = std::move(target);
  task.page_url = std::move(url);
  task.page_title_marker = std::move(marker);
  return task;
}

class TabRebindingTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
};

TEST_F(TabRebindingTest, RunningTasksFollowTheirMarkerOrTheirOnlySiteTab) {
  const auto registry = tasks::AgentTaskRegistry::from_tasks({
      // stale tab, title marker matches the second target
      rebind_task("task-1-1", "running", "gone-1", "https://a.com/x", "task:task-1-1"),
      // no tab yet: bound by its marker alone
      rebind_task("task-1-2", "running", std::nullopt, std::nullopt, "task:task-1-2"),
      // stale tab, one target on its site
      rebind_task("task-1-3", "running", "gone-3", "https://www.b.com/p", std::nullopt),
      // stale tab, two targets on its site: ambiguous
      rebind_task("task-1-4", "running", "gone-4", "https://c.com/", "task:none"),
      // no tab and no marker match: never bound by URL
      rebind_task("task-1-5", "running", std::nullopt, "https://b.com/", std::nullopt),
      // live tab: left alone
      rebind_task("task-1-6", "running", "t-live", "https://a.com/", "task:task-1-1"),
      // finished: left alone
      rebind_task("task-1-7", "completed", "gone-7", "https://b.com/", "task:task-1-2"),
      // a blank page names no site: another blank tab is not its tab
      rebind_task("task-1-8", "running", "gone-8", "about:blank", std::nullopt),
  });
  const std::vector<cdp::TargetInfo> targets = {
      {"t-live", "page", "◼ norva · task:task-1-1 · first", "https://a.com/"},
      {"t-a", "page", "◼ norva · task:task-1-1 · second", "https://a.com/"},
      {"t-b", "page", "B · task:task-1-2", "https://B.com/other"},
      {"t-c1", "page", "C", "https://c.com/1"},
      {"t-c2", "page", "C", "http://www.c.com/2"},
      {"t-blank", "page", "about:blank", "about:blank"},
  };
  const auto rebound = rebind_task_tabs(registry, targets);
  std::vector<std::pair<std::string, std::string>> moved;
  for (const auto& task : rebound) moved.emplace_back(task.task_id, task.target_id.value_or(""));
  // The first title match wins, even over a live tab of another task.
  EXPECT_EQ(moved, (std::vector<std::pair<std::string, std::string>>{
                       {"task-1-1", "t-live"}, {"task-1-2", "t-b"}, {"task-1-3", "t-b"}}));
  EXPECT_EQ(registry.get("task-1-3")->page_url, "https://B.com/other");
  EXPECT_EQ(registry.get("task-1-4")->target_id, "gone-4");
  EXPECT_FALSE(registry.get("task-1-5")->target_id.has_value());

  // What is still missing is interrupted; tasks without a tab never are.
  std::stop_source runner;
  registry.attach_run_handle("task-1-4", runner);
  const auto interrupted = interrupt_tasks_without_tabs(registry, targets, "chrome tab was closed by user");
  ASSERT_EQ(interrupted.size(), 2u);
  EXPECT_EQ(interrupted[1].snapshot.task_id, "task-1-8");
  EXPECT_EQ(interrupted[0].snapshot.task_id, "task-1-4");
  ASSERT_TRUE(interrupted[0].runner.has_value());
  const auto task = *registry.get("task-1-4");
  EXPECT_EQ(task.status, "interrupted");
  EXPECT_EQ(task.error, "chrome tab was closed by user");
  EXPECT_FALSE(task.target_id.has_value());
  EXPECT_TRUE(task.finished_at.has_value());
  EXPECT_EQ(registry.get("task-1-5")->status, "running");
  EXPECT_EQ(registry.get("task-1-7")->status, "completed");
  // The saved list holds the change.
  EXPECT_EQ(tasks::AgentTaskRegistry::load().get("task-1-4")->finished_at, task.finished_at);
}

TEST_F(TabRebindingTest, AnEmptyTargetListInterruptsEveryRunningTaskWithATab) {
  const auto registry = tasks::AgentTaskRegistry::from_tasks({
      rebind_task("task-1-1", "running", "t-1", "https://a.com/", "task:task-1-1"),
      rebind_task("task-1-2", "running", std::nullopt, std::nullopt, "task:task-1-2"),
  });
  EXPECT_TRUE(running_task_lost_its_tab(registry, {}));
  EXPECT_TRUE(rebind_task_tabs(registry, {}).empty());
  const auto interrupted = interrupt_tasks_without_tabs(registry, {}, "browser connection lost: eof");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].snapshot.task_id, "task-1-1");
  EXPECT_FALSE(interrupted[0].runner.has_value());
  EXPECT_EQ(registry.get("task-1-2")->status, "running");
  EXPECT_FALSE(running_task_lost_its_tab(registry, {}));
}

// Suspects read from one list: a task whose tab a later list showed is no
// longer among them, and one that recorded another tab since is left alone.
TEST_F(TabRebindingTest, OnlySuspectsStillNamingTheTabTheyNamedAreJudged) {
  const auto registry = tasks::AgentTaskRegistry::from_tasks({
      rebind_task("task-1-1", "running", "gone-1", "https://b.com/", std::nullopt),
      rebind_task("task-1-2", "running", "listed-later", "https://a.com/", std::nullopt),
      rebind_task("task-1-3", "running", "old-3", "https://a.com/", "task:task-1-3"),
  });
  TabSuspects suspects = tasks_missing_their_tab(registry, {});
  ASSERT_EQ(suspects.size(), 3u);
  EXPECT_EQ(suspects.at("task-1-3"), "old-3");
  suspects.erase("task-1-2");
  registry.update_task("task-1-3", [](tasks::AgentTaskSnapshot& t) { t.target_id = "new-3"; });

  const std::vector<cdp::TargetInfo> listed = {{"t-x", "page", "◼ norva · task:task-1-3", "https://a.com/"}};
  EXPECT_TRUE(rebind_task_tabs(registry, listed, &suspects).empty());
  const auto interrupted = interrupt_tasks_without_tabs(registry, listed, "chrome tab was closed", &suspects);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].snapshot.task_id, "task-1-1");
  EXPECT_EQ(registry.get("task-1-2")->status, "running");
  EXPECT_EQ(registry.get("task-1-3")->target_id, "new-3");
  EXPECT_EQ(registry.get("task-1-3")->status, "running");
}

}  // namespace
}  // namespace norva::runner
