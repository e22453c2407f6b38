#include "tasks/task_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/runs/conversation.h"
#include "agent/runs/run_folder.h"
#include "testing/test_env.h"
#include "tasks/run_summary.h"
#include "timeline/task_timeline.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/time.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

AgentTaskSnapshot stored_task(std::string id, std::string status) {
  AgentTaskSnapshot t;
  t.task_id = std::move(id);
  t.task = "compare coffee grinders";
  t.sites = default_task_sites();
  t.status = std::move(status);
  t.created_at = 1000;
  return t;
}

class TaskRegistryTest : public ::testing::Test {
 protected:
  stdfs::path tasks_file() const { return home_.norva_home() / "app" / "tasks.json"; }
  json stored() const { return json::parse(fs::read_file(tasks_file())); }

  testing::TempHome home_;
  stdfs::path runs_ = home_.home() / "runs";
};

TEST_F(TaskRegistryTest, LoadRepairsTasksLeftUnfinished) {
  const stdfs::path session = runs_ / "conv-1";
  const stdfs::path run = session / "turn-01_compare";
  agent::create_conversation_session(session, std::string("kimi-k3"));
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(3);
  fs::write_file_atomic(run / "run.json",
                        json{{"id", "run-1"},
                             {"status", "running"},
                             {"task", "  grinders under 100  "},
                             {"started_at", time_util::format_rfc3339_utc(started)}}
                            .dump());
  // Tool calls the earlier process had running, and one it finished.
  const stdfs::path shell_call = run / "tools" / "step-001-call-01-shell";
  const stdfs::path site_call = run / "tools" / "step-002-call-01-run_site_browser_tool" / "web" / "read";
  const stdfs::path done_call = run / "tools" / "step-001-call-02-read_file";
  fs::write_file_atomic(shell_call / "tool.json", json{{"tool", "shell"}, {"status", "running"}}.dump());
  fs::write_file_atomic(site_call / "tool.json", json{{"tool", "web.read"}, {"status", "running"}}.dump());
  fs::write_file_atomic(done_call / "tool.json", json{{"tool", "read_file"}, {"status", "completed"}}.dump());

  AgentTaskSnapshot running = stored_task("task-1-1", "running");
  running.run_dir = run.string();
  running.session_dir = session.string();
  AgentTaskSnapshot queued = stored_task("task-2-2", "queued");
  AgentTaskSnapshot wrong_case = stored_task("task-3-3", "Running");
  AgentTaskSnapshot done = stored_task("task-4-4", "completed");
  AgentTaskSnapshot failed = stored_task("task-5-5", "failed");
  save_tasks({running, queued, wrong_case, done, failed});
  json file = stored();
  file[0]["target_id"] = "T-1";  // a field that tasks.json never stores is still read
  fs::write_file_atomic(tasks_file(), file.dump());

  const std::uint64_t before = static_cast<std::uint64_t>(time_util::now_unix_ms());
  const AgentTaskRegistry registry = AgentTaskRegistry::load();
  const auto tasks = registry.list();
  ASSERT_EQ(tasks.size(), 5u);

  EXPECT_EQ(tasks[0].status, "interrupted");
  EXPECT_EQ(tasks[0].error, "app was closed before this task finished");
  EXPECT_GE(tasks[0].finished_at.value_or(0), before);
  EXPECT_FALSE(tasks[0].target_id);
  const json run_json = json::parse(fs::read_file(run / "run.json"));
  EXPECT_EQ(run_json.at("status"), "interrupted");
  EXPECT_EQ(run_json.at("error"), "app was closed before this task finished");
  EXPECT_GE(run_json.at("duration_ms").get<std::uint64_t>(), 3000u);
  for (const stdfs::path& call : {shell_call, site_call}) {
    const json tool = json::parse(fs::read_file(call / "tool.json"));
    EXPECT_EQ(tool.at("status"), "interrupted") << call;
    EXPECT_EQ(tool.at("error"), "app was closed before this task finished");
  }
  EXPECT_EQ(json::parse(fs::read_file(done_call / "tool.json")).at("status"), "completed");
  const auto conversation = agent::load_conversation_session(session);
  ASSERT_EQ(conversation.runs.size(), 1u);
  EXPECT_EQ(conversation.runs[0].user, "grinders under 100");  // run.json's task, trimmed
  EXPECT_EQ(conversation.runs[0].status, "interrupted");
  EXPECT_EQ(conversation.runs[0].run_dir, run.string());
  EXPECT_EQ(conversation.runs[0].assistant_fallback,
            "[task interrupted: app was closed before this task finished]");

  EXPECT_EQ(tasks[1].status, "interrupted");  // queued, no run directory
  EXPECT_EQ(tasks[1].error, "app was closed before this task finished");
  EXPECT_EQ(tasks[2].status, "Running");  // statuses compare exactly
  EXPECT_FALSE(tasks[2].error);
  EXPECT_EQ(tasks[3].status, "completed");

  // Rewritten in the reduced form, the repair included.
  const json rewritten = stored();
  ASSERT_EQ(rewritten.size(), 5u);
  EXPECT_EQ(rewritten[0].size(), 13u);
  EXPECT_FALSE(rewritten[0].contains("target_id"));
  EXPECT_EQ(rewritten[0].at("status"), "interrupted");
  EXPECT_EQ(rewritten[1].at("status"), "interrupted");

  // The next task made after 5 stored ones ends in 6.
  EXPECT_EQ(registry.lock()->id_counter + 1, 6u);
}

// tasks.json keeps no tab: the tabs of unfinished tasks are kept beside it,
// so that the start after a crash knows which tabs the dead runs left open.
TEST_F(TaskRegistryTest, TheTabsOfUnfinishedTasksOutliveAProcessThatDied) {
  const stdfs::path tabs_file = home_.norva_home() / "app" / "run_tabs.json";
  AgentTaskSnapshot running = stored_task("task-1-1", "running");
  running.target_id = "T-1";
  AgentTaskSnapshot queued = stored_task("task-2-2", "queued");
  queued.target_id = "T-2";
  AgentTaskSnapshot done = stored_task("task-3-3", "completed");
  done.target_id = "T-3";
  save_tasks({running, queued, done});
  EXPECT_EQ(json::parse(fs::read_file(tabs_file)), (json{{"task-1-1", "T-1"}, {"task-2-2", "T-2"}}));
  EXPECT_EQ(load_run_tabs(), (std::map<std::string, std::string>{{"task-1-1", "T-1"}, {"task-2-2", "T-2"}}));

  const AgentTaskRegistry registry = AgentTaskRegistry::load();
  EXPECT_EQ(registry.stale_target_ids(), (std::vector<std::string>{"T-1", "T-2"}));
  // Repaired, no task holds a tab any more; the tabs stay on record until
  // they are closed, so a second crash before that keeps them.
  EXPECT_EQ(json::parse(fs::read_file(tabs_file)), (json{{"left_open", {"T-1", "T-2"}}}));
  EXPECT_TRUE(load_run_tabs().empty());
  EXPECT_EQ(AgentTaskRegistry::load().stale_target_ids(), (std::vector<std::string>{"T-1", "T-2"}));

  // A task continued after the crash runs beside the left-open tabs.
  AgentTaskSnapshot again = stored_task("task-1-1", "running");
  again.target_id = "T-4";
  save_tasks({again, done});
  EXPECT_EQ(json::parse(fs::read_file(tabs_file)), (json{{"left_open", {"T-1", "T-2"}}, {"task-1-1", "T-4"}}));
  forget_left_open_run_tab("T-1");
  EXPECT_EQ(json::parse(fs::read_file(tabs_file)), (json{{"left_open", {"T-2"}}, {"task-1-1", "T-4"}}));
  again.status = "completed";
  save_tasks({again, done});
  forget_left_open_run_tab("T-2");
  EXPECT_FALSE(stdfs::exists(tabs_file));
  EXPECT_TRUE(AgentTaskRegistry::load().stale_target_ids().empty());
}

TEST_F(TaskRegistryTest, AnEmptyOrUnreadableFileIsLeftAsItIs) {
  for (const std::string& text : {std::string(), std::string("[{\"task_id\":")}) {
    fs::write_file_atomic(tasks_file(), text);
    const AgentTaskRegistry registry = AgentTaskRegistry::load();
    EXPECT_TRUE(registry.list().empty());
    EXPECT_EQ(registry.lock()->id_counter, 0u);
    EXPECT_EQ(fs::read_file(tasks_file()), text);
  }
}

TEST_F(TaskRegistryTest, RunHandlesFollowTheTaskStatus) {
  const AgentTaskRegistry registry =
      AgentTaskRegistry::from_tasks({stored_task("task-1-1", "running"), stored_task("task-2-2", "completed")});

  RunHandle finished_runner;
  const auto returned = registry.register_run("task-2-2", finished_runner);
  ASSERT_TRUE(returned);  // the caller stops that runner
  EXPECT_TRUE(registry.register_run("task-9-9", RunHandle()));  // unknown task

  RunHandle first;
  RunHandle second;
  EXPECT_FALSE(registry.attach_run_handle("task-1-1", first));
  EXPECT_FALSE(registry.register_run("task-1-1", second));
  EXPECT_TRUE(first.stop_requested());  // replaced: its runner is stopped
  EXPECT_FALSE(second.stop_requested());

  const auto removed = registry.remove_run_entry("task-1-1");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->stop_requested());  // removing does not stop it
  EXPECT_FALSE(registry.remove_run_entry("task-1-1"));

  EXPECT_TRUE(registry.get("task-1-1"));
  EXPECT_FALSE(registry.get("TASK-1-1"));
  EXPECT_EQ(registry.run_slots().available(), 3u);
}

TEST_F(TaskRegistryTest, UpdateTaskSavesAndRefreshesOnlyTheCopy) {
  const stdfs::path run = runs_ / "r1";
  fs::write_file_atomic(run / "run.json", R"({"id":"run-1","steps":4})");
  fs::write_file_atomic(run / "report.md", "answer");
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({stored_task("task-1-1", "running")});

  EXPECT_FALSE(registry.update_task("task-7-7", [](AgentTaskSnapshot&) { FAIL(); }));
  const auto copy = registry.update_task("task-1-1", [&](AgentTaskSnapshot& t) {
    t.run_dir = run.string();
    t.status = "completed";
  });
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->final_text, "answer");
  EXPECT_EQ(copy->steps, 4u);
  EXPECT_EQ(stored()[0].at("status"), "completed");
  const auto state = registry.lock();
  EXPECT_EQ(state->tasks[0].status, "completed");
  EXPECT_FALSE(state->tasks[0].final_text);  // the stored task keeps the change only
}

// A follow-up that fails while the disk is full: neither the task list nor
// the run's closing can be written then. Once there is room, the window's
// next look (a list, or a get of the task) writes both, and the next start
// shows the failure, not an interruption, with the turn's question recorded
// once.
TEST_F(TaskRegistryTest, AFailureAFullDiskKeptFromTheListIsSavedOnceThereIsRoom) {
  const std::string error = R"({"code":"preflight_disk_full","detail":"/runs"})";
  for (const bool through_get : {false, true}) {
    SCOPED_TRACE(through_get ? "a get" : "a list");
    const stdfs::path session = runs_ / (through_get ? "conv-get" : "conv-list");
    auto conversation = agent::create_conversation_session(session, std::string("kimi-k3"));
    const stdfs::path run = conversation.start_run("还有茶吗？");
    fs::write_file_atomic(run / "run.json", json{{"id", "run-2"}, {"status", "running"}, {"task", "还有茶吗？"}}.dump());
    AgentTaskSnapshot running = stored_task("task-1-1", "running");
    running.run_dir = run.string();
    running.session_dir = session.string();
    running.current_message = "还有茶吗？";
    save_tasks({running});
    const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({running});

    // A folder in the file's place refuses every write of it, as a full disk does.
    const stdfs::path blocker = tasks_file().string() + ".kept";
    stdfs::rename(tasks_file(), blocker);
    stdfs::create_directories(tasks_file() / "in-the-way");
    registry.update_task("task-1-1", [&](AgentTaskSnapshot& t) {
      t.status = "failed";
      t.error = error;
      t.finished_at = 2000;
    });
    EXPECT_EQ(registry.list().at(0).status, "failed");
    EXPECT_TRUE(stdfs::is_directory(tasks_file()));

    // Room again: the next look writes the list, and the run's closing.
    stdfs::remove_all(tasks_file());
    stdfs::rename(blocker, tasks_file());
    EXPECT_EQ(stored().at(0).at("status"), "running");
    if (through_get) {
      ASSERT_TRUE(registry.get("task-1-1"));
    } else {
      registry.list();
    }
    EXPECT_EQ(stored().at(0).at("status"), "failed");
    EXPECT_EQ(json::parse(fs::read_file(run / "run.json")).at("status"), "failed");

    const auto tasks = AgentTaskRegistry::load().list();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, "failed");
    EXPECT_EQ(tasks[0].error, error);
    const auto recorded = agent::load_conversation_session(session);
    ASSERT_EQ(recorded.runs.size(), 1u);
    EXPECT_EQ(recorded.runs[0].user, "还有茶吗？");
    EXPECT_EQ(recorded.runs[0].status, "failed");
  }
}

// The disk fills while a follow-up runs and stays full when norva quits:
// the room kept beside the task list is given up for the failure's records,
// which the next start finds, once there is room, as a failure with its
// card's error, not an interruption.
TEST_F(TaskRegistryTest, AFailureOnADiskStillFullAtQuitIsKeptThroughTheRoomKeptForIt) {
  const stdfs::path session = runs_ / "conv-1";
  auto conversation = agent::create_conversation_session(session, std::string("kimi-k3"));
  const stdfs::path run = conversation.start_run("还有茶吗？");
  fs::write_file_atomic(run / "run.json", json{{"id", "run-2"}, {"status", "running"}, {"task", "还有茶吗？"}}.dump());
  AgentTaskSnapshot running = stored_task("task-1-1", "running");
  running.run_dir = run.string();
  running.session_dir = session.string();
  running.current_message = "还有茶吗？";
  save_tasks({running});
  const stdfs::path reserve = tasks_file().parent_path() / "disk-reserve";
  ASSERT_TRUE(stdfs::is_regular_file(reserve));
  EXPECT_EQ(stdfs::file_size(reserve), 1u << 20);

  // A full disk: nothing can be written while the kept room holds the last
  // of it, and once it is given up it goes to the records, not to new room.
  bool full = true;
  fs::detail::set_write_failure_for_testing([&](const stdfs::path& path) {
    if (!full) return 0;
    return path == reserve || stdfs::exists(reserve) ? ENOSPC : 0;
  });
  struct EndFailures {
    ~EndFailures() { fs::detail::set_write_failure_for_testing({}); }
  } end_failures;
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({running});
  const std::string error = R"({"code":"preflight_disk_full","detail":"/runs"})";
  registry.update_task("task-1-1", [&](AgentTaskSnapshot& t) {
    t.status = "failed";
    t.error = error;
    t.finished_at = 2000;
  });
  EXPECT_FALSE(stdfs::exists(reserve));
  EXPECT_EQ(stored().at(0).at("status"), "failed");
  update_run_status(run, "failed", error);
  // Quit; room made; the next start.
  full = false;
  const auto tasks = AgentTaskRegistry::load().list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "failed");
  EXPECT_EQ(tasks[0].error, error);
  // With room again, the next save keeps room once more.
  EXPECT_TRUE(stdfs::is_regular_file(reserve));
}

// A call that a failed run left "running" (its record could not be closed on
// a disk full to its last byte) died with that norva: the next start closes
// it, saying so in a code the window words.
TEST_F(TaskRegistryTest, AStartClosesTheCallsAFailedRunLeftRunning) {
  const stdfs::path run = runs_ / "conv-1" / "turn-01_tea";
  const stdfs::path call = run / "tools" / "step-001-call-01-shell";
  fs::write_file_atomic(run / "run.json", json{{"id", "run-1"}, {"status", "failed"}, {"error", "e"}}.dump());
  fs::write_file_atomic(call / "tool.json", json{{"tool", "shell"}, {"status", "running"}}.dump());
  AgentTaskSnapshot failed = stored_task("task-1-1", "failed");
  failed.run_dir = run.string();
  save_tasks({failed});

  AgentTaskRegistry::load();
  const json record = json::parse(fs::read_file(call / "tool.json"));
  EXPECT_EQ(record.at("status"), "interrupted");
  EXPECT_EQ(record.at("error"), AgentTaskRegistry::kCallUnfinished);
  EXPECT_EQ(record.at("error_coded").at("code"), AgentTaskRegistry::kCallUnfinishedCode);
}

// The list still names a task unfinished, its records say more: a run.json
// that says the run failed gives the start its failure, and a run its
// conversation recorded already is not recorded again.
TEST_F(TaskRegistryTest, LoadKeepsWhatTheRunsOwnRecordsSay) {
  const std::string error = R"({"code":"preflight_disk_full","detail":"/runs"})";
  const struct {
    const char* name;
    const char* run_status;
    bool recorded;
    const char* status;
    std::optional<std::string> error;
  } kCases[] = {
      {"failed, recorded", "failed", true, "failed", error},
      {"failed, not recorded", "failed", false, "failed", error},
      {"running, recorded", "running", true, "interrupted", "app was closed before this task finished"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const stdfs::path session = runs_ / fmt::format("conv-{}", ++n);
    auto conversation = agent::create_conversation_session(session, std::string("kimi-k3"));
    const stdfs::path run = conversation.start_run("还有茶吗？");
    json record{{"id", "run-1"}, {"status", c.run_status}, {"task", "还有茶吗？"}};
    if (std::string_view(c.run_status) == "failed") record["error"] = error;
    fs::write_file_atomic(run / "run.json", record.dump());
    if (c.recorded) conversation.finish_run("还有茶吗？", "[task failed]", run, c.run_status);
    AgentTaskSnapshot running = stored_task("task-1-1", "running");
    running.run_dir = run.string();
    running.session_dir = session.string();
    running.current_message = "还有茶吗？";
    save_tasks({running});

    const auto tasks = AgentTaskRegistry::load().list();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, c.status);
    EXPECT_EQ(tasks[0].error, c.error);
    EXPECT_EQ(stored().at(0).at("status"), c.status);
    const auto recorded = agent::load_conversation_session(session);
    ASSERT_EQ(recorded.runs.size(), 1u);
    EXPECT_EQ(recorded.runs[0].user, "还有茶吗？");
  }
}

// A finished task's summary is reused between lists, so every way its run
// files or the task itself change must show in the next list, and a task
// that still runs is read afresh every time.
TEST_F(TaskRegistryTest, TheListShowsEveryChangeOfAFinishedTasksRunFiles) {
  const stdfs::path done_run = runs_ / "done";
  const stdfs::path live_run = runs_ / "live";
  fs::write_file_atomic(done_run / "run.json", R"({"id":"run-1","steps":4})");
  fs::write_file_atomic(done_run / "report.md", "answer one");
  fs::write_file_atomic(live_run / "run.json", R"({"id":"run-2","steps":1})");
  AgentTaskSnapshot done = stored_task("task-1-1", "completed");
  done.run_dir = done_run.string();
  AgentTaskSnapshot live = stored_task("task-2-2", "running");
  live.run_dir = live_run.string();
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({done, live});

  const auto listed = [&](std::size_t index) {
    const auto tasks = registry.list();
    EXPECT_EQ(registry.list_json(), "[" + tasks[0].summary_json() + "," + tasks[1].summary_json() + "]");
    return tasks.at(index);
  };
  EXPECT_EQ(listed(0).final_text, "answer one");
  EXPECT_EQ(listed(0).steps, 4u);

  // Replaced with a text of the same length: only the inode tells.
  fs::write_file_atomic(done_run / "report.md", "answer two");
  EXPECT_EQ(listed(0).final_text, "answer two");
  // Rewritten in place, longer.
  std::ofstream(done_run / "report.md", std::ios::trunc) << "answer three";
  EXPECT_EQ(listed(0).final_text, "answer three");
  fs::write_file_atomic(done_run / "run.json", R"({"id":"run-1","steps":5,"error":"late"})");
  EXPECT_EQ(listed(0).steps, 5u);
  EXPECT_EQ(listed(0).error, "late");
  stdfs::remove(done_run / "report.md");
  EXPECT_FALSE(listed(0).final_text);

  // The task itself changed: a reply gave it a new run directory.
  const stdfs::path next_run = runs_ / "next";
  fs::write_file_atomic(next_run / "report.md", "second answer");
  registry.update_task("task-1-1", [&](AgentTaskSnapshot& t) { t.run_dir = next_run.string(); });
  EXPECT_EQ(listed(0).final_text, "second answer");
  EXPECT_FALSE(listed(0).run_id);

  for (int step = 2; step <= 4; ++step) {
    fs::write_file_atomic(live_run / "run.json", json{{"id", "run-2"}, {"steps", step}}.dump());
    EXPECT_EQ(listed(1).steps, static_cast<std::uint32_t>(step));
  }
  EXPECT_EQ(registry.get("task-2-2")->steps, 4u);
}

// A finished task's kept summary holds only while the run folder at its
// path is the one it was read from: a folder put in its place (its run
// files moved in with it, a link, or nothing) shows the task failed, and
// the folder put back shows the answer again.
TEST_F(TaskRegistryTest, AKeptSummaryHoldsOnlyWhileItsRunFolderIsTheOneRecorded) {
  const struct {
    const char* name;
    void (*swap)(const stdfs::path& run, const stdfs::path& moved, const stdfs::path& outside);
  } cases[] = {
      {"a folder holding the run's own files",
       [](const stdfs::path& run, const stdfs::path& moved, const stdfs::path&) {
         stdfs::create_directories(run);
         stdfs::rename(moved / "report.md", run / "report.md");
         stdfs::rename(moved / "run.json", run / "run.json");
       }},
      {"a link to the folder itself, moved (its files' stamps unchanged)",
       [](const stdfs::path& run, const stdfs::path& moved, const stdfs::path&) {
         stdfs::create_directory_symlink(moved, run);
       }},
      {"a link to a folder outside",
       [](const stdfs::path& run, const stdfs::path&, const stdfs::path& outside) {
         stdfs::create_directory_symlink(outside, run);
       }},
      {"nothing", [](const stdfs::path&, const stdfs::path&, const stdfs::path&) {}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const stdfs::path conversation = runs_ / ("conversation-" + std::to_string(++n));
    const stdfs::path run = conversation / "turn-01_coffee";
    const stdfs::path moved = conversation / "turn-01_coffee.moved";
    const stdfs::path outside = runs_ / ("outside-" + std::to_string(n));
    fs::write_file_atomic(conversation / "conversation.json", "{}");
    fs::write_file_atomic(run / "run.json", R"({"id":"run-1","steps":4})");
    fs::write_file_atomic(run / "report.md", "the real answer");
    fs::write_file_atomic(outside / "report.md", "FORGED answer");
    agent::record_run_folder_identity(run, fs::Folder::open(run).identity());
    AgentTaskSnapshot done = stored_task("task-1-" + std::to_string(n), "completed");
    done.run_dir = run.string();
    const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({done});
    EXPECT_EQ(registry.list().at(0).final_text, "the real answer");
    EXPECT_EQ(registry.list().at(0).final_text, "the real answer");  // kept

    stdfs::rename(run, moved);
    k.swap(run, moved, outside);
    for (int list = 0; list < 2; ++list) {
      const auto listed = registry.list().at(0);
      EXPECT_EQ(listed.status, "failed");
      ASSERT_TRUE(listed.error);
      EXPECT_NE(listed.error->find("was moved or replaced since norva made it"), std::string::npos) << *listed.error;
      EXPECT_FALSE(listed.final_text);
      EXPECT_EQ(registry.list_json().find("FORGED"), std::string::npos);
    }

    stdfs::remove_all(run);
    stdfs::rename(moved, run);
    if (!stdfs::exists(run / "report.md")) fs::write_file_atomic(run / "report.md", "the real answer");
    EXPECT_EQ(registry.list().at(0).status, "completed");
    EXPECT_EQ(registry.list().at(0).final_text, "the real answer");
  }
}

// Reading a task's run files never holds the registry lock: a list stuck on
// a slow file (here a read held where a slow disk would hold it) leaves every
// other command of the registry free to run.
TEST_F(TaskRegistryTest, AListReadingRunFilesHoldsNoRegistryLock) {
  const stdfs::path run = runs_ / "slow";
  fs::write_file_atomic(run / "report.md", "slow answer");
  AgentTaskSnapshot task = stored_task("task-1-1", "completed");
  task.run_dir = run.string();
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({task, stored_task("task-2-2", "running")});

  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  fs::detail::set_before_read_hook_for_testing([&](const stdfs::path& path) {
    if (path.filename() != "report.md" || held.exchange(true)) return;
    reading.set_value();
    released.wait();
  });
  auto listing = std::async(std::launch::async, [&] { return registry.list_json(); });
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the list never read report.md";
  auto other = std::async(std::launch::async, [&] {
    registry.update_task("task-2-2", [](AgentTaskSnapshot& t) { t.status = "completed"; });
    return registry.lock()->tasks.size();
  });
  const bool other_finished = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Let the list go whatever happened, so that the test ends.
  release.set_value();
  const std::string listed = listing.get();
  fs::detail::set_before_read_hook_for_testing(nullptr);
  ASSERT_TRUE(other_finished) << "an update waited for a list reading a run file";
  EXPECT_EQ(other.get(), 2u);
  EXPECT_EQ(json::parse(listed)[0].at("final_text"), "slow answer");
}

// A FIFO (or a link) a command left as a task's report.md or run.json is
// never waited on or followed: the list answers at once, without its text.
TEST_F(TaskRegistryTest, AListAnswersAtOnceWithFifosAndLinksAsRunFiles) {
  const stdfs::path fifos = runs_ / "fifos";
  const stdfs::path links = runs_ / "links";
  stdfs::create_directories(fifos);
  stdfs::create_directories(links);
  ASSERT_EQ(::mkfifo((fifos / "report.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((fifos / "run.json").c_str(), 0600), 0);
  fs::write_file_atomic(runs_ / "secret.txt", "canary-linked-report");
  stdfs::create_symlink(runs_ / "secret.txt", links / "report.md");
  AgentTaskSnapshot first = stored_task("task-1-1", "completed");
  first.run_dir = fifos.string();
  AgentTaskSnapshot second = stored_task("task-2-2", "completed");
  second.run_dir = links.string();
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({first, second});
  auto listing = std::async(std::launch::async, [&] { return registry.list_json(); });
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the list waited on a FIFO";
  const std::string listed = listing.get();
  EXPECT_EQ(listed.find("canary-linked-report"), std::string::npos) << listed;
  EXPECT_TRUE(json::parse(listed)[0].at("final_text").is_null());
}

TEST_F(TaskRegistryTest, ConcurrentUpdatesNeverLeaveATornFile) {
  std::vector<AgentTaskSnapshot> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(stored_task("task-" + std::to_string(i), "running"));
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks(tasks);
  save_tasks(tasks);

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::jthread reader([&] {
    while (writing) {
      const std::string text = fs::read_file(tasks_file());
      EXPECT_NO_THROW((void)parse_tasks(text)) << text;
      ++reads;
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&registry, w] {
        for (int round = 0; round < 15; ++round) {
          registry.update_task("task-" + std::to_string(w), [&](AgentTaskSnapshot& t) {
            t.started_at = static_cast<std::uint64_t>(round);
            t.degraded_reason = "writer " + std::to_string(w);
          });
        }
      });
    }
  }
  writing = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  const auto state = registry.lock();
  EXPECT_EQ(fs::read_file(tasks_file()), serialize_tasks(state->tasks));
  for (const auto& t : state->tasks) EXPECT_EQ(t.started_at, 14u);
}

TEST_F(TaskRegistryTest, EventNumbersContinueAfterTheDerivedTimeline) {
  AgentTaskSnapshot failed = stored_task("task-1-1", "failed");  // timeline: one failed event
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({failed});

  EXPECT_FALSE(registry.prepare_event("task-9-9"));
  const auto prepared = registry.prepare_event("task-1-1");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->snapshot, failed);
  EXPECT_EQ(registry.prepare_event("task-1-1")->event_lock, prepared->event_lock);  // one lock per task

  const auto derived = timeline::task_timeline_size;
  {
    std::lock_guard hold(*prepared->event_lock);
    EXPECT_EQ(registry.next_event_sequence(prepared->snapshot, derived), 2u);
  }
  EXPECT_EQ(registry.next_event_sequence(prepared->snapshot, derived), 3u);

  registry.lock()->event_sequences["task-1-1"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(registry.next_event_sequence(prepared->snapshot, derived), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(registry.next_event_sequence(prepared->snapshot, derived), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(TaskRegistryTest, ConcurrentEmittersGetDistinctNumbers) {
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks({stored_task("task-1-1", "running")});
  std::mutex seen_mutex;
  std::set<std::uint64_t> seen;
  const auto derived = timeline::task_timeline_size;
  {
    std::vector<std::jthread> emitters;
    for (int i = 0; i < 8; ++i) {
      emitters.emplace_back([&] {
        for (int n = 0; n < 20; ++n) {
          const auto prepared = registry.prepare_event("task-1-1");
          std::lock_guard hold(*prepared->event_lock);
          const auto sequence = registry.next_event_sequence(prepared->snapshot, derived);
          std::lock_guard lock(seen_mutex);
          EXPECT_TRUE(seen.insert(sequence).second) << sequence;
        }
      });
    }
  }
  ASSERT_EQ(seen.size(), 160u);
  EXPECT_EQ(*seen.begin(), 1u);  // a running task without runs has an empty timeline
  EXPECT_EQ(*seen.rbegin(), 160u);
}

}  // namespace
}  // namespace norva::tasks
