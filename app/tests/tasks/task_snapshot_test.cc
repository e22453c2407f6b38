#include "tasks/task_snapshot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

AgentTaskSnapshot minimal_task(std::string id = "task-5-1") {
  AgentTaskSnapshot task;
  task.task_id = std::move(id);
  task.task = "x";
  task.sites = default_task_sites();
  task.status = "queued";
  task.created_at = 5;
  return task;
}

AgentTaskSnapshot full_task() {
  AgentTaskSnapshot t;
  t.task_id = "task-1-1";
  t.task = "find caf\u00e9s";
  t.sites = {"xhs", "web"};
  t.provider = "kimi";
  t.model = "kimi-k3";
  t.status = "completed";
  t.created_at = 1000;
  t.started_at = 2000;
  t.finished_at = std::numeric_limits<std::uint64_t>::max();
  t.run_id = "r1";
  t.run_dir = "/runs/r1";
  t.session_dir = "/runs/s";
  t.target_id = "T1";
  t.page_url = "https://x.test/";
  t.page_title_marker = "[norva 1]";
  t.final_text = "answer";
  t.error = "boom";
  t.error_coded = Coded{"model.api_error", {{"provider", "kimi"}}};
  t.steps = std::numeric_limits<std::uint32_t>::max();
  t.input_tokens = 1;
  t.output_tokens = 2;
  t.cached_input_tokens = 3;
  t.cache_creation_input_tokens = 4;
  t.estimated_cost = 0.1;
  t.cost_currency = "CNY";
  t.partial = true;
  t.degraded_reason = "budget";
  t.current_message = "again";
  return t;
}

TEST(TaskSnapshotJson, FullFormHasAll28KeysInDeclaredOrder) {
  EXPECT_EQ(full_task().summary_json(),
            R"({"task_id":"task-1-1","task":"find caf)"
            "\u00e9"
            R"(s","sites":["xhs","web"],"provider":"kimi","model":"kimi-k3","status":"completed",)"
            R"("created_at":1000,"started_at":2000,"finished_at":18446744073709551615,"run_id":"r1",)"
            R"("run_dir":"/runs/r1","session_dir":"/runs/s","target_id":"T1","page_url":"https://x.test/",)"
            R"("page_title_marker":"[norva 1]","final_text":"answer","error":"boom",)"
            R"("error_coded":{"code":"model.api_error","params":{"provider":"kimi"}},"steps":4294967295,)"
            R"("input_tokens":1,"output_tokens":2,"cached_input_tokens":3,"cache_creation_input_tokens":4,)"
            R"("estimated_cost":0.1,"cost_currency":"CNY","partial":true,"degraded_reason":"budget",)"
            R"("current_message":"again"})");

  EXPECT_EQ(minimal_task().summary_json(),
            R"({"task_id":"task-5-1","task":"x","sites":["xhs"],"provider":null,"model":null,"status":"queued",)"
            R"("created_at":5,"started_at":null,"finished_at":null,"run_id":null,"run_dir":null,)"
            R"("session_dir":null,"target_id":null,"page_url":null,"page_title_marker":null,"final_text":null,)"
            R"("error":null,"error_coded":null,"steps":null,"input_tokens":null,"output_tokens":null,)"
            R"("cached_input_tokens":null,)"
            R"("cache_creation_input_tokens":null,"estimated_cost":null,"cost_currency":null,"partial":false,)"
            R"("degraded_reason":null,"current_message":null})");

  for (double cost : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    AgentTaskSnapshot task = minimal_task();
    task.estimated_cost = cost;
    EXPECT_EQ(json::parse(task.summary_json()).at("estimated_cost"), nullptr);
  }
  AgentTaskSnapshot whole = minimal_task();
  whole.estimated_cost = 3.0;
  EXPECT_NE(whole.summary_json().find(R"("estimated_cost":3.0,)"), std::string::npos);
}

class TasksFileTest : public ::testing::Test {
 protected:
  stdfs::path file() const { return home_.norva_home() / "app" / "tasks.json"; }
  void write(const std::string& text) { fs::write_file_atomic(file(), text); }

  testing::TempHome home_;
};

TEST_F(TasksFileTest, SavesTheSortedReducedForm) {
  save_tasks({});
  EXPECT_EQ(fs::read_file(file()), "[]");

  save_tasks({minimal_task(), full_task()});
  EXPECT_EQ(fs::read_file(file()), R"([
  {
    "created_at": 5,
    "degraded_reason": null,
    "finished_at": null,
    "model": null,
    "partial": false,
    "provider": null,
    "run_dir": null,
    "session_dir": null,
    "sites": [
      "xhs"
    ],
    "started_at": null,
    "status": "queued",
    "task": "x",
    "task_id": "task-5-1"
  },
  {
    "created_at": 1000,
    "degraded_reason": "budget",
    "finished_at": 18446744073709551615,
    "model": "kimi-k3",
    "partial": true,
    "provider": "kimi",
    "run_dir": "/runs/r1",
    "session_dir": "/runs/s",
    "sites": [
      "xhs",
      "web"
    ],
    "started_at": 2000,
    "status": "completed",
    "task": "find caf)"
                                     "\u00e9"
                                     R"(s",
    "task_id": "task-1-1"
  }
])");

  // What is stored reads back; the fields kept in memory only are gone.
  const auto loaded = load_tasks_file();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], minimal_task());
  AgentTaskSnapshot expected = full_task();
  expected.run_id.reset();
  expected.target_id.reset();
  expected.page_url.reset();
  expected.page_title_marker.reset();
  expected.final_text.reset();
  expected.error.reset();
  expected.error_coded.reset();
  expected.steps.reset();
  expected.input_tokens.reset();
  expected.output_tokens.reset();
  expected.cached_input_tokens.reset();
  expected.cache_creation_input_tokens.reset();
  expected.estimated_cost.reset();
  expected.cost_currency.reset();
  expected.current_message.reset();
  EXPECT_EQ(loaded[1], expected);
}

TEST_F(TasksFileTest, ReaderAcceptsOrRejectsTheWholeFile) {
  const std::string base = R"("task_id":"t1","task":"x","status":"completed")";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"minimal", "[{" + base + R"(,"created_at":7}])", true},
      {"white space around", " \n[{" + base + R"(,"created_at":7}]  )", true},
      {"missing created_at", "[{" + base + "}]", false},
      {"missing task", R"([{"task_id":"t1","status":"completed","created_at":7}])", false},
      {"duplicate key", "[{" + base + R"(,"created_at":7,"created_at":8}])", false},
      {"extra key", "[{" + base + R"(,"created_at":7,"colour":"blue"}])", true},
      {"final_text", "[{" + base + R"(,"created_at":7,"final_text":"old answer"}])", true},
      {"negative integer", "[{" + base + R"(,"created_at":-7}])", false},
      {"integer written 12.0", "[{" + base + R"(,"created_at":12.0}])", false},
      {"steps above 32 bits", "[{" + base + R"(,"created_at":7,"steps":4294967296}])", false},
      {"null for a required field", "[{" + base + R"(,"created_at":7,"sites":null}])", false},
      {"null for an optional field", "[{" + base + R"(,"created_at":7,"model":null,"steps":null}])", true},
      {"one bad element rejects all", "[{" + base + R"(,"created_at":7},{"task_id":"t2"}])", false},
      {"not an array", "{" + base + R"(,"created_at":7})", false},
      {"trailing text", "[{" + base + R"(,"created_at":7}] x)", false},
      {"element not an object", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.accepted) {
      EXPECT_THROW(parse_tasks(c.text), Error);
      continue;
    }
    const auto tasks = parse_tasks(c.text);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].created_at, 7u);
    EXPECT_EQ(tasks[0].sites, std::vector<std::string>{"xhs"});  // missing sites
    EXPECT_FALSE(tasks[0].partial);                              // missing partial
    EXPECT_FALSE(tasks[0].final_text);
  }
  EXPECT_THROW(parse_tasks("[{\"task_id\":\"t\xff\"}]"), Error);  // invalid UTF-8
}

TEST_F(TasksFileTest, ARejectedFileIsKeptAsideAtTheNextSave) {
  const std::string broken = R"([{"task_id":"t1","task":"keep me","status":"completed"}])";
  write(broken);
  EXPECT_TRUE(load_tasks_file().empty());
  EXPECT_EQ(fs::read_file(file()), broken);  // untouched until a save

  save_tasks({minimal_task()});
  save_tasks({minimal_task(), minimal_task("task-6-2")});
  std::vector<stdfs::path> aside;
  for (const auto& entry : stdfs::directory_iterator(file().parent_path())) {
    if (entry.path().filename().string().starts_with("tasks.json.bad-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_file(aside[0]), broken);
  EXPECT_EQ(load_tasks_file().size(), 2u);
}

TEST_F(TasksFileTest, AProcessKilledWhileSavingLeavesTheOldFileWhole) {
  save_tasks({minimal_task()});
  const std::string old_text = fs::read_file(file());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fs::detail::set_before_rename_hook_for_testing([] { _exit(0); });
    save_tasks({minimal_task(), full_task()});
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the save never reached its rename";
  EXPECT_EQ(fs::read_file(file()), old_text);
  EXPECT_EQ(load_tasks_file().size(), 1u);
}

TEST(AppDataDir, FollowsNorvaHomeThenTheHomeFolder) {
  testing::TempDir dir;
  {
    testing::ScopedEnv norva_home("NORVA_HOME", "/srv/norva home ");
    EXPECT_EQ(app_data_dir(), stdfs::path("/srv/norva home ") / "app");  // not trimmed
    EXPECT_EQ(tasks_file_path(), stdfs::path("/srv/norva home ") / "app" / "tasks.json");
  }
  {
    testing::ScopedEnv norva_home("NORVA_HOME", "");
    EXPECT_EQ(app_data_dir(), stdfs::path("app"));
  }
  {
    testing::ScopedEnv norva_home("NORVA_HOME");
    testing::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(app_data_dir(), dir.path() / ".norva" / "app");
  }
}

}  // namespace
}  // namespace norva::tasks
