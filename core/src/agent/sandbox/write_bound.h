#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/coded.h"

// The bound on what a run's sandboxed commands take of the disk.
//
// Commands write the task's folders directly, as a plain command would: a
// change lands as the kernel makes it, a file the person or another program
// writes meanwhile is theirs, and nothing is ever moved or taken back. While a
// command runs, the free blocks and free inodes of each file system that
// holds a writable folder are read every few tens of milliseconds. Those
// counters are shared with every other program, so they only trigger: once
// they say the run may have passed its bound (kSandboxMaxWritableBytes and
// kSandboxMaxEntries of sandbox_bounds.h, summed over the run's calls), one
// walk of the task's folders confirms it against the figure taken at the
// run's start, and only then is the command ended; a download or a backup
// elsewhere on the disk costs a walk, never the command. A command is also
// ended when the disk's free space falls below the reserve that keeps the
// machine usable (disk_reserve_bytes), with no walk. What a call frees
// counts back for the run at the next walk.
//
// The walk counts what commands can write: the conversation folder without
// norva's records and the run folders of its turns, and the run folder
// without norva's records but with what was published (outputs/). A file
// counts the blocks it holds (a sparse file what it holds, not its size),
// once whatever its names; every name counts as an entry.
namespace norva::agent {

// The space kept free on a file system of `total_bytes` that holds a task's
// folder: the larger of 1 GiB (or a test's lower floor) and 1% of it.
std::uint64_t disk_reserve_bytes(std::uint64_t total_bytes);

// A size as the notes show it: "2 GiB", "1.4 GiB", "730 MiB", "12 KiB".
std::string disk_size_text(std::uint64_t bytes);

// What the run's commands have taken since its figure was taken.
struct RunWrites {
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
};

// Takes the figure of the run at `run_dir` (canonical) now, on a thread of
// its own, so that its first call need not wait for it; the run is forgotten
// when the scope ends. The agent loop holds one for each run.
class RunWritesScope {
 public:
  explicit RunWritesScope(const std::filesystem::path& run_dir);
  ~RunWritesScope();
  RunWritesScope(const RunWritesScope&) = delete;
  RunWritesScope& operator=(const RunWritesScope&) = delete;

 private:
  std::filesystem::path run_dir_;
};

// One call's watch.
class WriteWatch {
 public:
  // For a call of the run at `run_dir` whose commands write `writable`
  // (sandbox_writable_dirs, canonical; the first is the top one).
  WriteWatch(const std::filesystem::path& run_dir, const std::vector<std::filesystem::path>& writable);
  ~WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // Before the command starts (while the sandbox is set up): takes the run's
  // figure where none was taken yet, and reads the counters.
  void prepare();
  // Watches while the command runs: `end` is called once, from the watch's
  // thread, when the command must end.
  void start(std::function<void()> end);
  // After the command: stops watching. The note for the call's answer (in
  // brackets there): why the command was ended, or that the run's bound is
  // spent while it is, with its code (the shell family's; sizes in bytes).
  std::optional<CodedText> finish();
  // Whether the watch ended the command.
  bool ended() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What the run at `run_dir` (whose commands write `writable`) has taken since
// its figure, by a walk now; nothing taken before its figure exists. For a
// publication, which counts against the same bound.
RunWrites run_writes_now(const std::filesystem::path& run_dir, const std::vector<std::filesystem::path>& writable);

// The run's bound in bytes, and as the notes show it ("2 GiB").
std::uint64_t run_write_bound_bytes();
std::string run_write_bound_text();

// Removes, beside the conversation folders in `runs_dir`, what earlier
// versions of norva left there for a cap that held a call's writes apart
// (their set-aside and overlay folders) and whose norva is gone: called once
// at start.
void sweep_earlier_write_areas(const std::filesystem::path& runs_dir);

}  // namespace norva::agent
