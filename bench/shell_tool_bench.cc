// What the sandbox costs a `shell` call: `true` run through the tool in the
// run directory of a conversation's second turn, in the bubblewrap sandbox
// and unconfined (NORVA_SHELL_SANDBOX=off). The tool's own work (the
// supervisor's fork, the pipes, the output) is in both; the difference is
// bwrap's namespaces and mounts, and the writable folders' cap, which walks
// what the run's commands wrote after each call. The earlier turn holds
// 0, 1,000 or 20,000 files (a cloned repository, an npm install): the cap
// leaves them out, so the call costs the same; files the run's own commands
// wrote in earlier calls are walked (the last case).
//
// Measured on 2026-12-28 on the shared 15-core machine (RelWithDebInfo, gcc,
// bwrap 0.8.0, as root, 4 cores by taskset) at a load of 5-11: five
// repetitions of at least 2 s each, median per call sandboxed 35.7 / 38.4 /
// 37.9 ms with 0 / 1,000 / 20,000 earlier files (CPU of norva's process
// 13.2 / 13.5 / 13.7 ms); 118 ms (CPU 94 ms) with 20,000 files the run's own
// commands wrote before; 4.1 ms unconfined. Before, the cap listed the whole
// conversation twice a call: 141 / 249 / 1,051 ms with 1,000 / 5,000 /
// 20,000 earlier files.
//
// With credential stores in the home (the last case: 250 stores laid out as
// a home of many apps holds them, each beside a file that is none), on
// 2026-12-28 (RelWithDebInfo, clang 14, bwrap 0.12.0, as root, 5 cores by
// taskset, load 8-14), each count in a process of its own, two rounds of
// five repetitions: median per call sandboxed 24.9 / 25.0 ms with no store,
// 28.1 / 27.9 ms with 250 (CPU of norva's process 3.0 against 3.4-3.5 ms):
// the 250 stores take 4 masks (~/.config, ~/.local/share, ~/.var/app,
// ~/projects whole, past the bound of 48), and the deny-list is made once.
// Before, each store was a mount of its own: 20 ms with none, 48 ms with
// 64, 212 ms with 250. The same run: 25.7 ms with no file of earlier turns,
// 28.3 ms with 20,000, 4.4 ms unconfined. Of a call's cost, up to 4 ms (2 ms
// on average) is the wait for the file system's clock to pass the cap's
// stamp, and one `sh` the write of its oom_score_adj.
//
// Commands see a closed set (agent/sandbox/visible_set.h): the home is an
// empty folder of the call's own with the person's tools over it, and
// nothing searches it for stores any more. The stores' cases therefore
// measure that a home of 0, 64 or 250 stores laid out in app folders, and a
// home of 210,000 folders with 250 stores, cost a call what the empty home
// does (the goal: within 2 ms of it at every count). On 2026-12-29
// (RelWithDebInfo, gcc, bwrap 0.12.0, as root, 4 cores by taskset while a
// two-core test run used two others), each count in a process of its own,
// two rounds of five repetitions: median per call 16.0 / 14.4 ms with no
// store, 15.8 / 16.2 ms with 64, 17.3 / 15.5 ms with 250, 15.0 / 14.9 ms in
// a home of 210,000 folders and 250 stores (CPU of norva's process 2.3-2.4
// against 2.4-2.9 ms): within 2 ms of the empty home in each round.
//
// Since then the command starts without a shell of its own in front of bwrap
// (the supervisor's child writes the oom_score_adj before it execs bwrap),
// the cap's wait for the file system's clock runs while bwrap sets the
// sandbox up (bwrap holds the command back on --block-fd until it is done),
// and the cap walks folders in chunks and counts their blocks. Figures for
// the sandboxed `true` at 0, 1,000 and 20,000 earlier files of the turn
// before and of the run's own commands, beside 4bbdc98's (the same bench
// source built against both trees, builds alternated round by round). On
// 2026-12-29, the same conditions, three rounds of five repetitions, that
// source being 4bbdc98's own bench (`true` in a conversation's first turn):
// 4bbdc98 9.5 / 9.9 / 9.4 ms sandboxed (CPU of norva 1.2 ms), 2.1-2.4 ms
// unconfined; this tree 12.9 / 13.2 / 12.0 ms (CPU 2.0-2.2 ms), 2.3-3.2 ms
// unconfined: 1.28-1.37 times, the goal of 1.2 missed by about 1.5 ms. Of
// the difference, bwrap's own work for the closed home's mounts and the
// private /dev/shm is about 0.8 ms (the two command lines run bare, 100
// times each: 9.0 against 9.8 ms); the system-call filter, which 4bbdc98
// did not have, and the visible set made at each call take the rest. This
// bench in the same run: 14.7 / 14.1 / 12.9 ms with 0 / 1,000 / 20,000
// files of the turn before (flat), 15.4 / 16.3 / 59.9 ms with 0 / 1,000 /
// 20,000 files the run's own commands wrote in earlier calls (the walk,
// about 2 us a file; 118 ms on 2026-12-28), 5.2 ms unconfined.
//
// Without the count of the user's tasks for root (ASan build, as root, 4
// cores by taskset, load 5-7, 226-272 processes): median per call sandboxed
// 42.7-69.7 ms against 50.3-86.6 ms unconfined (CPU of norva's process
// 11.4-18.7 against 11.8-22.2 ms); with the count put back 82.7-85.4 ms
// (CPU 32.7-34.0 ms) against 50.7-64.1 ms.
//
// Since then commands write the task's folders through an overlay
// (agent/sandbox/conversation_overlay.h): after a call only its upper layer
// is counted and applied, so no walk of what earlier calls wrote is left,
// and a user's process bound is set inside the sandbox's user namespace
// with no count of the user's tasks through /proc. The rows now go to
// 200,000 files, of earlier turns and of the run's own earlier calls (made
// by one call of the run through the tool, as an npm install would, before
// the measured calls).

// The system is shown by an allow-list and read_file reads through the
// sandbox's own view (agent/sandbox/tool_view.h); every shown folder is
// searched for stores, and a search is kept while its folders keep their
// modification times. `BM_ShellTrueSandboxedWithChosenFolders` measures a
// call with no folder shared and with 1 and 5 chosen folders of 10,000 and
// 50,000 entries (the goal: within 2 ms of no folder shared), and
// `BM_ReadFileSmall` the median read_file of a 5-byte file with nothing
// shared and with 5 chosen folders of 50,000 entries (the goal: within 2 ms
// of nothing shared).
//
// Figures of 2026-12-29, this source built against this tree and against
// c84ed710 (RelWithDebInfo, gcc 12, bwrap 0.12.0, as root on a cgroup v1
// host, `taskset -c 0-3`, three repetitions a row, medians; two rounds,
// the trees alternated, while a test run used other cores), in ms, this
// tree / c84ed710:
//   sandboxed `true`, nothing shared     27.1 / 23.5    36.9 / 23.4
//   after 20,000 files of the run's own  50.8 / 122     35.5 / 110
//   1 chosen folder of 10,000 entries    39.3 / 43.7    35.7 / 48.3
//   5 chosen folders of 50,000 entries   50.6 / 294     45.8 / 430
//   read_file, nothing shared            2.02 / 0.72    1.65 / 1.14
//   read_file, 5 chosen of 50,000        2.37 / 282     3.41 / 287
// Chosen folders and the run's own files no longer cost a call their
// size; the call with nothing shared is 4-13 ms slower, short of the
// +1 ms goal: bwrap makes about twice the mounts (the allow-list's, /etc's
// masks, /var's), and the kernel takes them down again at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "agent/sandbox/shell_sandbox.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/shell_tool.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/log.h"

namespace norva::agent {
namespace {

// A conversation whose earlier turn holds `earlier_files` files (in folders
// of 100), and the run folder of its second turn as the run's start leaves it.
struct BenchConversation {
  testing::TempHome home{testing::temp_base_outside_tmp()};
  std::filesystem::path conversation = home.norva_home() / "runs" / "20260101_000000_bench";
  std::filesystem::path run_dir = conversation / "turn-02_bench";

  explicit BenchConversation(std::int64_t earlier_files) {
    // The earlier turn first, as a conversation makes it.
    const std::filesystem::path earlier = conversation / "turn-01_bench" / "node_modules";
    std::filesystem::create_directories(earlier);
    fs::write_file_atomic(conversation / "conversation.json", "{}");
    for (std::int64_t i = 0; i < earlier_files; ++i) {
      fs::write_file_atomic(earlier / std::to_string(i / 100) / (std::to_string(i) + ".js"), "x",
                            fs::kDefaultFileMode, fs::Durability::ProgramCrash);
    }
    std::filesystem::create_directories(run_dir);
    for (const char* folder : {"llm", "tools", "outputs", "artifacts", "stats", "site_media", "snapshots"}) {
      std::filesystem::create_directories(run_dir / folder);
    }
  }
};

// What the run's own commands wrote before (an npm install of this turn):
// `run_files` files in folders of 100, made by one call of the run.
void write_run_files(ShellTool& tool, const ToolContext& context, std::int64_t run_files) {
  if (run_files == 0) return;
  const std::string command = fmt::format(
      "mkdir -p node_modules && cd node_modules && perl -e 'for my $i (0..{}) {{ my $d = int($i / 100); "
      "mkdir $d unless -d $d; open(my $h, \">\", \"$d/$i.js\") or die; print $h \"x\" }}'",
      run_files - 1);
  const ToolResult made = tool.call({{"command", command}, {"timeout_ms", 600000}}, context);
  if (made.is_error) std::fprintf(stderr, "the run's files were not made\n");
}

// `count` credential stores in the home, as a home of many apps holds
// them: Electron-style profiles and token files of apps under ~/.config,
// keys under ~/.local/share, Flatpak apps' profiles, projects' .env files.
void write_stores(const std::filesystem::path& home, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::filesystem::path store;
    switch (i % 5) {
      case 0: store = home / ".config" / ("app-" + std::to_string(i)) / "Cookies"; break;
      case 1: store = home / ".config" / ("tool-" + std::to_string(i)) / "credentials.json"; break;
      case 2: store = home / ".local" / "share" / ("app-" + std::to_string(i)) / "id_ed25519"; break;
      case 3: store = home / ".var" / "app" / ("org.example.App" + std::to_string(i)) / "config" / "app" / "Cookies"; break;
      default: store = home / "projects" / ("p-" + std::to_string(i)) / ".env"; break;
    }
    fs::write_file_atomic(store, "secret", fs::kDefaultFileMode, fs::Durability::ProgramCrash);
    fs::write_file_atomic(store.parent_path() / "settings.json", "{}", fs::kDefaultFileMode,
                          fs::Durability::ProgramCrash);
  }
}

// A home of `count` folders (210 folders of 1,000 each under ~/data, as a
// home with repositories, a photo library and a package cache holds them),
// made by descriptors so that a bench with 210,000 of them starts in a few
// seconds; removed with the home.
void write_folders(const std::filesystem::path& home, std::int64_t count) {
  if (count == 0) return;
  std::filesystem::create_directories(home / "data");
  const int data = ::open((home / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data < 0) return;
  for (std::int64_t group = 0; group * 1000 < count; ++group) {
    const std::string name = "g-" + std::to_string(group);
    ::mkdirat(data, name.c_str(), 0755);
    const int folder = ::openat(data, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    for (std::int64_t i = group * 1000; i < std::min(count, (group + 1) * 1000); ++i) {
      ::mkdirat(folder, std::to_string(i).c_str(), 0755);
    }
    ::close(folder);
  }
  ::close(data);
}

// `count` folders of `entries` entries each under ~/shared, in groups of
// 1,000 (a group's folder and its 999 files), listed in shell.readable:
// within the search's bound of 50,000 entries, so each is shown.
void write_chosen(const std::filesystem::path& home, const std::filesystem::path& norva_home, std::int64_t count,
                  std::int64_t entries) {
  if (count == 0) return;
  nlohmann::json readable = nlohmann::json::array();
  for (std::int64_t f = 0; f < count; ++f) {
    const std::filesystem::path folder = home / "shared" / ("folder-" + std::to_string(f));
    std::filesystem::create_directories(folder);
    const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) continue;
    for (std::int64_t group = 0; group * 1000 < entries; ++group) {
      const std::string name = "g-" + std::to_string(group);
      ::mkdirat(top, name.c_str(), 0755);
      const int inner = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (inner < 0) continue;
      for (std::int64_t i = 1; i < 1000 && group * 1000 + i < entries; ++i) {
        const int file = ::openat(inner, ("notes-" + std::to_string(i) + ".txt").c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (file >= 0) ::close(file);
      }
      ::close(inner);
    }
    ::close(top);
    readable.push_back(folder.string());
  }
  std::filesystem::create_directories(norva_home);
  fs::write_file_atomic(norva_home / "config.json", nlohmann::json{{"shell", {{"readable", readable}}}}.dump());
}

void run_true(benchmark::State& state, bool sandboxed, std::int64_t earlier_files, std::int64_t run_files,
              std::int64_t stores = 0, std::int64_t folders = 0, std::int64_t chosen = 0,
              std::int64_t chosen_entries = 0) {
  if (sandboxed) {
    ::unsetenv("NORVA_SHELL_SANDBOX");
  } else {
    ::setenv("NORVA_SHELL_SANDBOX", "off", 1);
  }
  configure_shell_sandbox();
  // Each unconfined call warns; the warnings are not what is measured.
  log::logger("norva_core::agent::shell")->set_level(spdlog::level::err);
  const BenchConversation bench(earlier_files);
  write_stores(bench.home.home(), stores);
  write_folders(bench.home.home(), folders);
  write_chosen(bench.home.home(), bench.home.norva_home(), chosen, chosen_entries);
  const ToolContext context("bench", bench.run_dir);
  ShellTool tool;
  write_run_files(tool, context, run_files);
  // The first call finds bwrap and asks for a scope once: not what a call
  // costs.
  tool.call({{"command", "true"}}, context);
  for (auto _ : state) {
    const ToolResult result = tool.call({{"command", "true"}}, context);
    if (result.is_error) state.SkipWithError("`true` failed");
  }
  ::unsetenv("NORVA_SHELL_SANDBOX");
  configure_shell_sandbox();
}

// The argument: files of earlier turns in the conversation.
void BM_ShellTrueSandboxed(benchmark::State& state) { run_true(state, true, state.range(0), 0); }
// The argument: files the run's own commands wrote in earlier calls.
void BM_ShellTrueSandboxedAfterRunFiles(benchmark::State& state) { run_true(state, true, 0, state.range(0)); }
void BM_ShellTrueUnconfined(benchmark::State& state) { run_true(state, false, 0, 0); }
// The argument: credential stores in the home.
void BM_ShellTrueSandboxedWithStores(benchmark::State& state) { run_true(state, true, 0, 0, state.range(0)); }
// The argument: folders in a home that holds 250 stores too.
void BM_ShellTrueSandboxedInAWideHome(benchmark::State& state) {
  run_true(state, true, 0, 0, 250, state.range(0));
}

// The arguments: chosen folders, and the entries of each.
void BM_ShellTrueSandboxedWithChosenFolders(benchmark::State& state) {
  run_true(state, true, 0, 0, 0, 0, state.range(0), state.range(1));
}

// read_file of a 5-byte file of the run, median per read; the argument:
// chosen folders of 50,000 entries each.
void BM_ReadFileSmall(benchmark::State& state) {
  ::unsetenv("NORVA_SHELL_SANDBOX");
  configure_shell_sandbox();
  const BenchConversation bench(0);
  write_chosen(bench.home.home(), bench.home.norva_home(), state.range(0), 50000);
  fs::write_file_atomic(bench.run_dir / "small.txt", "hello");
  const ToolContext context("bench", bench.run_dir);
  ReadFileTool tool;
  // The first read makes the searches the later ones keep.
  tool.call({{"path", "small.txt"}}, context);
  for (auto _ : state) {
    const ToolResult result = tool.call({{"path", "small.txt"}}, context);
    if (result.is_error) state.SkipWithError("read_file failed");
  }
}

BENCHMARK(BM_ShellTrueSandboxed)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ShellTrueSandboxedAfterRunFiles)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellTrueUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellTrueSandboxedWithStores)->Arg(0)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellTrueSandboxedInAWideHome)->Arg(210000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellTrueSandboxedWithChosenFolders)
    ->Args({0, 0})
    ->Args({1, 10000})
    ->Args({5, 10000})
    ->Args({1, 50000})
    ->Args({5, 50000})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadFileSmall)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace norva::agent

BENCHMARK_MAIN();
