// What the sandbox costs a `shell` call and a `read_file`, through the tools
// as the agent calls them, in the run folder of a conversation's second turn:
// - `BM_ShellTrue`: a sandboxed `true` with nothing shared, and beside it
//   `BM_ShellTrueBareLine`, the call's own bubblewrap line run bare (with and
//   without its system-call filter), so that what norva adds is read in one
//   run; `BM_ShellTrueUnconfined` with the sandbox off;
// - `BM_ShellTrueWithToolPrefix`: a home tool prefix (~/tool/bin beside
//   ~/tool/lib, the shape of conda, pyenv and nvm installs) of 0 to 30,000
//   folders on PATH, which is searched whole once and kept;
// - `BM_ShellTrueWithChosenFolders`: 5 shared folders of 50,000 entries, and
//   one of 30,000 subfolders;
// - `BM_ReadFileSmall`: a 5-byte file, with nothing shared and with 5 shared
//   folders of 50,000 entries (reads after the first open through the
//   sandbox kept for them);
// - `BM_ShellAppendToEarlierFile`: one line appended to an earlier turn's
//   file of 10 MB, 100 MB and 1 GB, and `BM_ShellWriteNewFiles` a call that
//   writes 20,000 new files;
// - `BM_WriteWatch`: the watch's CPU for each second a command runs, and the
//   bytes a writer as fast as it can be writes past a lowered bound before
//   it is ended (on the disk of the bench's home; on a tmpfs as root).
// Each row counts norva's own CPU for a call (`cpu_ms`, this process's
// user and system time) beside the wall time. The rows of the tree as it
// was before (no bare line, no watch) build against earlier trees too.
// Figures come from one row per process (`--benchmark_filter`): each
// command starts from a fork of norva, and what earlier rows left in its
// memory (their searches, a heap grown by their set-up) weighs on every
// later fork.
//
// Figures: see docs/architecture.md ("The shell sandbox", "What a call
// costs"), where they are kept with the trees they were measured against.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#if __has_include("agent/sandbox/shell_sandbox.h")
#include "agent/sandbox/shell_sandbox.h"
#else
#include "agent/tools/shell_sandbox.h"  // where earlier trees kept it
#endif
#include "agent/tools/file_tools.h"
#include "agent/tools/shell_tool.h"
#include "testing/test_env.h"
#include "util/log.h"

#if __has_include("agent/sandbox/write_bound.h")
#define NORVA_BENCH_WATCHED_WRITES 1
#include "agent/sandbox/sandbox_bounds.h"
#include "agent/sandbox/sandbox_filter.h"
#include "agent/sandbox/tool_view.h"
#include "agent/sandbox/write_bound.h"
#endif

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// This process's CPU time so far, in ms.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A conversation of two turns as the runs make them, the second one's run
// folder as its start leaves it, in a home outside /tmp.
struct BenchConversation {
  testing::TempHome home{testing::temp_base_outside_tmp()};
  stdfs::path conversation = home.norva_home() / "runs" / "20260101_000000_bench";
  stdfs::path run_dir = conversation / "turn-02_bench";

  BenchConversation() {
    stdfs::create_directories(conversation / "turn-01_bench");
    write_text(conversation / "conversation.json", "{}");
    for (const char* folder : {"llm", "tools", "outputs", "artifacts", "stats", "site_media", "snapshots"}) {
      stdfs::create_directories(run_dir / folder);
    }
  }
};

void sandbox_on(bool on) {
  if (on) {
    ::unsetenv("NORVA_SHELL_SANDBOX");
  } else {
    ::setenv("NORVA_SHELL_SANDBOX", "off", 1);
  }
  configure_shell_sandbox();
  // Each unconfined call warns; the warnings are not what is measured.
  log::logger("norva_core::agent::shell")->set_level(spdlog::level::err);
}

// `count` folders (in groups of 1,000) under `top`, made by descriptors.
void make_folders(const stdfs::path& top, std::int64_t count) {
  stdfs::create_directories(top);
  const int base = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  for (std::int64_t group = 0; group * 1000 < count; ++group) {
    const std::string name = "g-" + std::to_string(group);
    ::mkdirat(base, name.c_str(), 0755);
    const int folder = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    for (std::int64_t i = group * 1000 + 1; i < std::min(count, (group + 1) * 1000); ++i) {
      ::mkdirat(folder, std::to_string(i).c_str(), 0755);
    }
    ::close(folder);
  }
  ::close(base);
}

// `entries` entries under `top`: groups of a folder and its 999 files.
void make_entries(const stdfs::path& top, std::int64_t entries) {
  stdfs::create_directories(top);
  const int base = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  for (std::int64_t group = 0; group * 1000 < entries; ++group) {
    const std::string name = "g-" + std::to_string(group);
    ::mkdirat(base, name.c_str(), 0755);
    const int inner = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inner < 0) continue;
    for (std::int64_t i = 1; i < 1000 && group * 1000 + i < entries; ++i) {
      const int file =
          ::openat(inner, ("notes-" + std::to_string(i) + ".txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (file >= 0) ::close(file);
    }
    ::close(inner);
  }
  ::close(base);
}

void share(const BenchConversation& bench, const std::vector<stdfs::path>& folders) {
  nlohmann::json readable = nlohmann::json::array();
  for (const stdfs::path& folder : folders) readable.push_back(folder.string());
  write_text(bench.home.home() / ".norva" / "config.json",
             nlohmann::json{{"shell", {{"readable", readable}}}}.dump());
}

// Runs `command` through the tool once per iteration, counting norva's CPU.
void measure_calls(benchmark::State& state, const ToolContext& context, const std::string& command) {
  ShellTool tool;
  // The first call finds bwrap, makes the view and its searches: not what
  // a call costs.
  tool.call({{"command", command}}, context);
  const double cpu_before = cpu_ms();
  for (auto _ : state) {
    const ToolResult result = tool.call({{"command", command}, {"timeout_ms", 600000}}, context);
    if (result.is_error) state.SkipWithError("the command failed");
  }
  state.counters["cpu_ms"] = (cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}

void BM_ShellTrue(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  measure_calls(state, ToolContext("bench", bench.run_dir), "true");
}

void BM_ShellTrueUnconfined(benchmark::State& state) {
  sandbox_on(false);
  const BenchConversation bench;
  measure_calls(state, ToolContext("bench", bench.run_dir), "true");
  sandbox_on(true);
}

// The argument: folders below the prefix's lib folder.
void BM_ShellTrueWithToolPrefix(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  const stdfs::path prefix = bench.home.home() / "tool";
  stdfs::create_directories(prefix / "bin");
  make_folders(prefix / "lib", state.range(0));
  const char* path = std::getenv("PATH");
  const testing::ScopedEnv on_path("PATH", (prefix / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  measure_calls(state, ToolContext("bench", bench.run_dir), "true");
}

// The arguments: shared folders, and the entries of each (1) or the
// subfolders of one (0).
void BM_ShellTrueWithChosenFolders(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  std::vector<stdfs::path> folders;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    folders.push_back(bench.home.home() / "shared" / ("folder-" + std::to_string(i)));
    if (state.range(2) == 1) {
      make_entries(folders.back(), state.range(1));
    } else {
      make_folders(folders.back(), state.range(1));
    }
  }
  share(bench, folders);
  measure_calls(state, ToolContext("bench", bench.run_dir), "true");
}

// The argument: shared folders of 50,000 entries.
void BM_ReadFileSmall(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  std::vector<stdfs::path> folders;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    folders.push_back(bench.home.home() / "shared" / ("folder-" + std::to_string(i)));
    make_entries(folders.back(), 50000);
  }
  share(bench, folders);
  write_text(bench.run_dir / "small.txt", "hello");
  const ToolContext context("bench", bench.run_dir);
  ReadFileTool tool;
  tool.call({{"path", "small.txt"}}, context);
  const double cpu_before = cpu_ms();
  for (auto _ : state) {
    const ToolResult result = tool.call({{"path", "small.txt"}}, context);
    if (result.is_error) state.SkipWithError("read_file failed");
  }
  state.counters["cpu_ms"] = (cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}

// The argument: the earlier file's size in MB, real data (what the disk
// holds of it, not a hole).
void BM_ShellAppendToEarlierFile(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  {
    std::ofstream out(bench.conversation / "earlier.bin", std::ios::binary);
    const std::string chunk(std::size_t{1} << 20, 'x');
    for (std::int64_t i = 0; i < state.range(0); ++i) out << chunk;
  }
  measure_calls(state, ToolContext("bench", bench.run_dir), "echo line >> ../earlier.bin");
}

// A call that writes 20,000 new files (in folders of 100), removed between
// calls.
void BM_ShellWriteNewFiles(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  const ToolContext context("bench", bench.run_dir);
  ShellTool tool;
  const std::string command =
      "mkdir made && cd made && perl -e 'for my $i (0..19999) { my $d = int($i / 100); mkdir $d unless -d $d; "
      "open(my $h, \">\", \"$d/$i.js\") or die }'";
  tool.call({{"command", "true"}}, context);
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_ms();
    const ToolResult result = tool.call({{"command", command}, {"timeout_ms", 600000}}, context);
    cpu += cpu_ms() - before;
    if (result.is_error) state.SkipWithError("the command failed");
    state.PauseTiming();
    stdfs::remove_all(bench.run_dir / "made");
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

#ifdef NORVA_BENCH_WATCHED_WRITES

// The call's bubblewrap line, run bare: its mounts, namespaces and (with the
// argument 1) its system-call filter, with none of the tool's work around
// it.
void BM_ShellTrueBareLine(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  const ToolContext context("bench", bench.run_dir);
  ShellTool().call({{"command", "true"}}, context);
  const ToolView view = tool_view(bench.run_dir, sandbox_writable_dirs(bench.run_dir));
  std::vector<std::string> line = sandbox_line_for_bench(view, "true", state.range(0) == 1);
  if (std::getenv("NORVA_BENCH_PRINT_LINE") != nullptr) {
    for (const std::string& arg : line) std::fprintf(stderr, "%s\n", arg.c_str());
  }
  std::vector<char*> argv;
  for (std::string& arg : line) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int filter = sandbox_syscall_filter_fd();
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Out of the way first, then at 3 and 4 without close-on-exec.
      const int status = ::fcntl(::open("/dev/null", O_WRONLY | O_CLOEXEC), F_DUPFD, 10);
      const int program = ::fcntl(filter, F_DUPFD, 10);
      ::lseek(program, 0, SEEK_SET);
      ::dup2(status, 3);
      ::dup2(program, 4);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the bare line failed");
  }
  ::close(filter);
}

// The argument 0: norva's CPU for each second of a running `sleep 2` (the
// watch reads the disk's counters every 20 ms). 1: a writer as fast as it
// can be on the bench home's disk past a bound lowered to 256 MiB, and 2 on
// a tmpfs of the bench's own (as root): the bytes it wrote past the bound
// before it was ended (`overshoot_mib`).
void BM_WriteWatch(benchmark::State& state) {
  sandbox_on(true);
  const BenchConversation bench;
  if (state.range(0) == 0) {
    const ToolContext context("bench", bench.run_dir);
    ShellTool tool;
    tool.call({{"command", "true"}}, context);
    double per_second = 0;
    for (auto _ : state) {
      const double before = cpu_ms();
      tool.call({{"command", "sleep 2"}}, context);
      per_second += (cpu_ms() - before) / 2;
    }
    state.counters["cpu_ms_per_s"] = per_second / static_cast<double>(state.iterations());
    return;
  }
  stdfs::path top = bench.home.home();
  if (state.range(0) == 2) {
    top = bench.home.home() / "small";
    stdfs::create_directories(top);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=2g") != 0) {
      state.SkipWithError("no tmpfs of the bench's own (root only)");
      return;
    }
  }
  const std::uint64_t bound = std::uint64_t{256} << 20;
  set_sandbox_bounds_for_testing(SandboxBoundValues{.writable_bytes = bound, .disk_reserve_bytes = 64u << 20});
  double overshoot = 0;
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path run = top / "runs" / "c" / fmt::format("turn-{}", ++turn);
    stdfs::create_directories(run);
    write_text(run.parent_path() / "conversation.json", "{}");
    const RunWritesScope writes(run);
    state.ResumeTiming();
    ShellTool().call({{"command", "cat /dev/zero > fill.bin"}, {"timeout_ms", 600000}}, ToolContext("bench", run));
    state.PauseTiming();
    struct stat st {};
    if (::stat((run / "fill.bin").c_str(), &st) == 0) {
      overshoot += static_cast<double>(st.st_blocks * 512 - static_cast<std::int64_t>(bound)) / (1 << 20);
    }
    stdfs::remove_all(run);
    state.ResumeTiming();
  }
  set_sandbox_bounds_for_testing(std::nullopt);
  state.counters["overshoot_mib"] = overshoot / static_cast<double>(state.iterations());
  if (state.range(0) == 2) ::umount2(top.c_str(), MNT_DETACH);
}

BENCHMARK(BM_ShellTrueBareLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteWatch)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteWatch)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

BENCHMARK(BM_ShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellTrueUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellTrueWithToolPrefix)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ShellTrueWithChosenFolders)
    ->Args({5, 50000, 1})
    ->Args({1, 30000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ReadFileSmall)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellAppendToEarlierFile)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ShellWriteNewFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace norva::agent

BENCHMARK_MAIN();
