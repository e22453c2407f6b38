// The task list and a task's timeline are read from disk for the front end:
// list() reads run.json and report.md of a task when they or the task changed
// since the last list, and the timeline walks every step record and tool call
// of a run.
// Goals: list() of 1,000 tasks with run directories under 100 ms;
// build_task_timeline of a 30-step run under 20 ms with a warm page cache.
//
// With the run folders guarded, a kept task costs two lstats and one statx
// of its folder, no guard (2 stats at 4bbdc98); a first read about 16
// system calls (12), and two more while the folder holding the run folders
// changed within the second before the look (their conversation record is
// asked for again). This file seeds its 1,000 run folders just before the
// first reply, so most of that row's rounds pay those two: in an app's
// first reply after a start the history is older. On 2026-12-29
// (RelWithDebInfo, clang 14, TMPDIR on a tmpfs, cores 12-14 by taskset),
// twenty rounds taking turns with this file built at 4bbdc98, medians
// (median of the rounds' ratios), at load average 0.9-1.0: BM_ListTasks
// 17.5 against 17.1 ms (1.03), BM_TaskListReply 12.4 against 11.7 ms
// (1.05), BM_TaskListFirstReply 126 against 103 ms (1.20),
// BM_BuildTaskTimeline 8.7 against 7.6 ms (1.12); at load 2.9-8.2: 1.04,
// 1.04, 1.21 and 1.06. Both sides have a fast and a slow mode from round to
// round (the reply 7.6-9 or 11-14 ms), so single rounds range 0.6-2.1. The
// first reply with its folders over a second old (a diagnostic sleep after
// seeding, eight rounds, load about 1): 1.09. Before (guard and record
// look-up for every task at every list): 36.1 / 12.2, 31.6 / 7.1 and
// 152 / 98 ms.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tasks/task_registry.h"
#include "testing/test_env.h"
#include "timeline/task_timeline.h"
#include "util/fs.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr int kTasks = 1000;
constexpr int kSteps = 30;

json run_json(const std::string& id, int steps) {
  return {{"id", id},
          {"status", "completed"},
          {"task", "compare coffee grinders under 100 euros"},
          {"model", "kimi-k3"},
          {"started_at", "2026-03-14T09:30:05.120+00:00"},
          {"duration_ms", 81234},
          {"steps", steps},
          {"usage",
           {{"input_tokens", 120000},
            {"output_tokens", 9000},
            {"cache_read_input_tokens", 40000},
            {"cache_creation_input_tokens", 0},
            {"cost", {{"total", 0.42}, {"currency", "CNY"}}}}}};
}

// 1,000 finished tasks, each with a run directory as a real run leaves it.
std::vector<AgentTaskSnapshot> seed_tasks(const stdfs::path& dir) {
  std::vector<AgentTaskSnapshot> tasks;
  for (int i = 0; i < kTasks; ++i) {
    const stdfs::path run = dir / ("run-" + std::to_string(i));
    fs::write_file_atomic(run / "run.json", run_json("run-" + std::to_string(i), 12).dump(2));
    fs::write_file_atomic(run / "report.md", std::string(4000, 'r'));
    AgentTaskSnapshot task;
    task.task_id = "task-1700000000000-" + std::to_string(i + 1);
    task.task = "compare coffee grinders under 100 euros";
    task.sites = default_task_sites();
    task.status = "completed";
    task.created_at = 1'700'000'000'000;
    task.run_dir = run.string();
    tasks.push_back(std::move(task));
  }
  return tasks;
}

void BM_ListTasks(benchmark::State& state) {
  testing::TempDir dir;
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks(seed_tasks(dir.path()));
  (void)registry.list();
  for (auto _ : state) {
    auto listed = registry.list();
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The whole reply of the task-list command, the list and its JSON text, once
// an earlier list has read the run files.
void BM_TaskListReply(benchmark::State& state) {
  testing::TempDir dir;
  const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks(seed_tasks(dir.path()));
  (void)registry.list_json();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.list_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_TaskListReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The first reply after start, which reads every run file (the page cache
// holds them).
void BM_TaskListFirstReply(benchmark::State& state) {
  testing::TempDir dir;
  const auto tasks = seed_tasks(dir.path());
  for (auto _ : state) {
    state.PauseTiming();
    const AgentTaskRegistry registry = AgentTaskRegistry::from_tasks(tasks);
    state.ResumeTiming();
    std::string text = registry.list_json();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TaskListFirstReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BuildTaskTimeline(benchmark::State& state) {
  testing::TempDir dir;
  const stdfs::path run = dir.path() / "run";
  fs::write_file_atomic(run / "run.json", run_json("run-1", kSteps).dump(2));
  for (int step = 1; step <= kSteps; ++step) {
    const std::string number = fmt::format("{:03}", step);
    const json input = {{"url", "https://example.test/article/" + std::to_string(step)}};
    fs::write_file_atomic(run / "llm" / (number + ".response.json"),
                          json{{"user_visible", true},
                               {"reasoning_content", "Checking the next source before comparing prices."},
                               {"text_blocks", {"Reading source " + std::to_string(step) + "."}},
                               {"tool_calls", {{{"id", "call-" + number}, {"name", "web_read"}, {"input", input}}}}}
                              .dump(2));
    const stdfs::path call = run / "tools" / fmt::format("step-{}-call-01-web_read", number);
    fs::write_file_atomic(call / "tool.json", json{{"input", input}, {"status", "completed"}, {"duration_ms", 1234}}.dump(2));
    fs::write_file_atomic(call / "output.json",
                          json::array({{{"type", "text"}, {"text", json{{"ok", true}, {"text", std::string(6000, 'w')}}.dump()}}})
                              .dump(2));
  }
  AgentTaskSnapshot task;
  task.task_id = "task-1700000000000-1";
  task.task = "compare coffee grinders under 100 euros";
  task.status = "completed";
  task.created_at = 1'700'000'000'000;
  task.run_dir = run.string();
  (void)timeline::build_task_timeline(task);  // warm the page cache
  for (auto _ : state) {
    auto events = timeline::build_task_timeline(task);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_BuildTaskTimeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace norva::tasks

BENCHMARK_MAIN();
