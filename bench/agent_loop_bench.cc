// The step loop's own cost per step: an in-process model that answers at
// once and a tool that returns at once, so what is measured is the loop's
// bookkeeping, its events and the records it writes into the run directory
// (request and reply records, the tool call's folder, run.json).
// Goal: under 5 ms per step.
//
// ms_per_step is wall time; cpu_ms_per_step is the CPU time of the whole
// process (the tool runs on a thread of its own), which is what the loop
// costs when the machine is busy with other work.
//
// Measured on the shared 8-core build machine (RelWithDebInfo, ext4 on a
// virtual disk), never idle while measured: other builds kept the load at
// 13-18.
//   With step records written without fsync: 17 runs of 500 steps gave 1.1 to
//   8.3 ms per step, median 4.2 ms; the five runs at the lightest load 1.1 to
//   1.8 ms (median 1.2 ms), CPU 0.8 to 3.1 ms per step. 0.16 fsyncs per step
//   (the final run.json and report.md, each file and folder, once per run)
//   and 6.3 renames per step.
//   The same code flushing every record (as before): 6.7 to 10.7 ms per step
//   at the same load, 12.6 fsyncs per step.
//   Later, on 4 otherwise quiet cores (taskset): five runs gave 1.0 to 1.5 ms
//   per step, median 1.2 ms, CPU 0.9 to 1.2 ms per step.
//
// BM_AgentLoopStepAfterRuns runs the same in a conversation after 0 or 1,000
// earlier turns of the process (500 in the figures of 2026-12-28); BM_RecordReadAfterRuns and
// BM_RecordWriteAfterRuns read and write one record in a guarded run folder
// after 0 or 1,000. On 2026-12-28 (RelWithDebInfo, gcc, TMPDIR on a tmpfs, 4
// cores by taskset, load 20-40 from other builds), three rounds taking turns
// with the same file built at 4bbdc98: 0.75 to 0.82 ms per step against 0.68
// to 0.71 (1.11 to 1.19 times, CPU 1.13 to 1.19 times), 116 system calls per
// step against 89 (175 before the guards were held open and found by path);
// after 500 turns 0.77 to 0.82 ms, as after none. A record read 14 to 15 us
// after 1,000 runs as after none (4bbdc98: 8 to 9 us, without the file
// layer), a write 54 to 56 us against 53 to 55 us (4bbdc98: 50 to 52 us).
//
// With the run folder found at its path once a step (and after each tool
// call), the record folders held open and the answering heartbeat woken by
// nothing but its interval, on 2026-12-29 (RelWithDebInfo, clang 14, TMPDIR
// on a tmpfs, cores 12-14 by taskset, load average 0.1-0.9), eight rounds
// taking turns with this file built at 4bbdc98 (the record and identity rows
// left out there): BM_AgentLoopStep median 0.50 against 0.51 ms per step
// (median of the rounds' ratios 1.02, range 0.72-1.40; CPU 0.52 against
// 0.52 ms), after 1,000 turns 0.48 against 0.49 ms, as after none (0.51 ms);
// 88.9 system calls per step against 89.1 (strace -f -c of BM_AgentLoopStep).
// BM_RunIdentitiesAfterRestart: median 21 us a run at 10 turns and 18 us at
// 3,000 (before, with each look-up parsing the whole record for its line,
// 3,000 turns took 18.4 s).

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "agent/loop/agent_loop.h"
#include "agent/runs/run_folder.h"
#include "testing/test_env.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::agent {
namespace {

constexpr std::uint32_t kStepsPerRun = 20;

class InstantProvider : public llm::LlmProvider {
 public:
  std::string label() const override { return "bench:instant"; }
  std::string provider_name() const override { return "bench"; }
  std::string model() const override { return "instant"; }
  nlohmann::json request_body(const std::string& system, const std::vector<llm::ChatMessage>& messages,
                              const std::vector<llm::ToolDefinition>& tools, std::uint32_t max_tokens) const override {
    return {{"system", system}, {"messages", messages.size()}, {"tools", tools.size()}, {"max_tokens", max_tokens}};
  }
  llm::LLMResponse complete(const std::string&, const std::vector<llm::ChatMessage>& messages,
                            const std::vector<llm::ToolDefinition>& tools, std::uint32_t,
                            std::stop_token) const override {
    llm::LLMResponse reply;
    reply.usage.input_tokens = 100;
    reply.usage.output_tokens = 10;
    if (tools.empty() || messages.size() >= 2 * kStepsPerRun) {
      reply.text_blocks = {"done"};
      return reply;
    }
    const auto n = calls_.fetch_add(1);
    reply.text_blocks = {"Looking further."};
    reply.tool_calls = {{"call-" + std::to_string(n), "noop", {{"n", n}}}};
    reply.stop_reason = llm::StopReason::ToolUse;
    return reply;
  }

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
};

class NoopTool : public AgentTool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "does nothing"; }
  nlohmann::json input_schema() const override { return {{"type", "object"}}; }
  bool works_without_browser() const override { return true; }
  ToolResult call(nlohmann::json input, const ToolContext&) override { return ToolResult::text(input.dump()); }
};

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void report_per_step(benchmark::State& state, std::uint64_t steps, std::chrono::steady_clock::time_point started,
                     double cpu_started) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  const double cpu = process_cpu_ms() - cpu_started;
  state.counters["ms_per_step"] = steps == 0 ? 0.0 : elapsed.count() / static_cast<double>(steps);
  state.counters["cpu_ms_per_step"] = steps == 0 ? 0.0 : cpu / static_cast<double>(steps);
}

// One run of the step loop per iteration, each in the folder `next_run_dir`
// gives; the counters per step. Includes draining the events, which a task
// listener would do anyway.
template <class NextRunDir>
void measure_steps(benchmark::State& state, NextRunDir next_run_dir) {
  const auto provider = std::make_shared<InstantProvider>();
  const ToolList tools = {std::make_shared<NoopTool>()};
  AgentEventSender events(4096);
  auto receiver = events.subscribe();
  std::uint64_t steps = 0;
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = process_cpu_ms();
  for (auto _ : state) {
    AgentLoopConfig config;
    config.max_steps = kStepsPerRun + 5;
    config.run_dir = next_run_dir();
    steps += run_agent_loop(std::move(config), tools, "benchmark task", provider, events, kNoStop).steps;
    while (receiver.try_recv().ok()) {
    }
  }
  report_per_step(state, steps, started, cpu_started);
  state.counters["steps"] = static_cast<double>(steps);
}

void BM_AgentLoopStep(benchmark::State& state) {
  testing::TempDir dir;
  std::uint64_t runs = 0;
  measure_steps(state, [&] { return dir.path() / ("run-" + std::to_string(runs++)); });
}
BENCHMARK(BM_AgentLoopStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Runs of one step each, turns of one conversation, as a long-lived process
// makes them: what they leave behind (guards of their folders) must not make
// the runs after them dearer.
class OneStepProvider : public InstantProvider {
 public:
  llm::LLMResponse complete(const std::string&, const std::vector<llm::ChatMessage>&,
                            const std::vector<llm::ToolDefinition>&, std::uint32_t, std::stop_token) const override {
    llm::LLMResponse reply;
    reply.text_blocks = {"done"};
    return reply;
  }
};

struct BenchConversation {
  testing::TempDir dir;
  std::filesystem::path conversation = dir.path() / "conversation";
  std::uint64_t turns = 0;

  BenchConversation() : BenchConversation(std::filesystem::temp_directory_path()) {}
  explicit BenchConversation(const std::filesystem::path& base) : dir(base) {
    std::filesystem::create_directories(conversation);
    std::ofstream(conversation / "conversation.json") << "{}";
  }
  std::filesystem::path next_turn() { return conversation / ("turn-" + std::to_string(++turns)); }

  // `count` finished one-step runs.
  void run_turns(std::int64_t count) {
    const auto provider = std::make_shared<OneStepProvider>();
    const ToolList tools;
    AgentEventSender events(64);
    for (std::int64_t i = 0; i < count; ++i) {
      AgentLoopConfig config;
      config.run_dir = next_turn();
      (void)run_agent_loop(std::move(config), tools, "earlier task", provider, events, kNoStop);
    }
  }
};

// The argument: runs the process made before.
void BM_AgentLoopStepAfterRuns(benchmark::State& state) {
  BenchConversation bench;
  bench.run_turns(state.range(0));
  measure_steps(state, [&] { return bench.next_turn(); });
}
BENCHMARK(BM_AgentLoopStepAfterRuns)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One record read, and one written, in a guarded run folder, as a run's tools
// do, after the argument's count of runs of the same process. The folders lie
// on a tmpfs where there is one, so that the file layer's own cost is what is
// measured, not the disk's (ext4 allocating inodes and discarding freed
// blocks makes a write of it cost some 300 us, and more as the disk fills).
std::filesystem::path record_bench_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
}

void BM_RecordReadAfterRuns(benchmark::State& state) {
  BenchConversation bench(record_bench_base());
  bench.run_turns(state.range(0));
  const std::filesystem::path run = bench.next_turn();
  const fs::FolderGuard guard(run);
  const std::filesystem::path record = run / "tools" / "step-001-call-01-noop" / "output.json";
  fs::write_file_atomic(record, std::string(1024, 'r'), fs::kDefaultFileMode, fs::Durability::ProgramCrash);
  for (auto _ : state) benchmark::DoNotOptimize(fs::read_file(record));
}
BENCHMARK(BM_RecordReadAfterRuns)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RecordWriteAfterRuns(benchmark::State& state) {
  BenchConversation bench(record_bench_base());
  bench.run_turns(state.range(0));
  const std::filesystem::path run = bench.next_turn();
  const fs::FolderGuard guard(run);
  const std::filesystem::path record = run / "tools" / "step-001-call-01-noop" / "output.json";
  const std::string text(1024, 'r');
  for (auto _ : state) fs::write_file_atomic(record, text, fs::kDefaultFileMode, fs::Durability::ProgramCrash);
}
BENCHMARK(BM_RecordWriteAfterRuns)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Every run folder of a conversation of the argument's count of turns held
// to its recorded identity, as the task list and the views do after a
// restart: a process that read nothing of the conversation before. Each
// iteration is a conversation no earlier one read (its folder is new), made
// with the clock stopped; us_per_run is the time of one run's guard and
// check.
void BM_RunIdentitiesAfterRestart(benchmark::State& state) {
  const auto turns = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir(record_bench_base());
  std::size_t made = 0;
  std::size_t runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path conversation = dir.path() / ("conversation-" + std::to_string(made++));
    std::filesystem::create_directories(conversation);
    std::ofstream(conversation / "conversation.json") << "{}";
    std::vector<std::filesystem::path> folders;
    std::string record;
    for (std::size_t turn = 1; turn <= turns; ++turn) {
      const std::string name = "turn-" + std::to_string(turn);
      folders.push_back(conversation / name);
      std::filesystem::create_directory(folders.back());
      const fs::FolderIdentity identity = fs::Folder::open(folders.back()).identity();
      record += fmt::format(R"({{"run":"{}","device":{},"inode":{},"birth_ns":{}}})"
                            "\n",
                            name, static_cast<std::uint64_t>(identity.device),
                            static_cast<std::uint64_t>(identity.inode), identity.birth_ns);
    }
    std::ofstream(conversation / "run_folders.jsonl") << record;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    for (const auto& folder : folders) {
      const auto guard = guard_run_folder(folder);
      check_run_folder(folder);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    runs += folders.size();
  }
  state.counters["us_per_run"] = runs == 0 ? 0.0 : seconds * 1e6 / static_cast<double>(runs);
}
BENCHMARK(BM_RunIdentitiesAfterRestart)->Arg(10)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace norva::agent

BENCHMARK_MAIN();
