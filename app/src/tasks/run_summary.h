#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/task_snapshot.h"
#include "util/beneath.h"

// The results of a task's current run, read back from its run directory, and
// the final status written into it when a run is ended from outside the loop.
namespace norva::tasks {

// The snapshot with final_text from report.md and the run's id, error (with
// its code, error_coded), steps,
// token usage and cost from run.json, read in the run folder norva made
// (agent/runs/run_folder.h: no link followed, no FIFO waited on). Never
// fails and never writes: a missing report.md clears final_text; an
// unreadable run.json leaves the run.json fields as they were; a run folder
// moved or replaced since norva made it makes the task "failed" with that
// error, and nothing of the folder is read.
AgentTaskSnapshot read_run_summary(AgentTaskSnapshot snapshot);

// read_run_summary, and which folder it read: the identity the run folder
// was held to (nothing when the task has no run folder or none is there),
// and whether the folder at the path was not that one.
// A run.json still open ("queued" or "running") under a task that ended is
// one whose closing could not be written (a full disk): the stored task's
// error stands then, and `left_open` says so.
struct RunSummaryRead {
  AgentTaskSnapshot snapshot;
  std::optional<fs::FolderIdentity> folder;
  bool replaced = false;
  bool left_open = false;
};
RunSummaryRead read_run_summary_held(AgentTaskSnapshot snapshot);

// "<run_dir> was moved or replaced since norva made it; ..." when the run
// folder, guarded by the caller, is not the one recorded; else nothing.
std::optional<std::string> replaced_run_folder(const std::filesystem::path& run_dir);

// Sets "status", "duration_ms" (now minus "started_at", at least 0, only when
// "started_at" is an RFC 3339 time) and "error" (when given, with
// "error_coded" when given, else without one) in <run_dir>/run.json and
// replaces the file crash-safely; every other key keeps its value. Throws
// Error when run.json cannot be read or parsed, its top level is not an
// object (null counts as an empty one), or the write fails.
void update_run_status(const std::filesystem::path& run_dir, std::string_view status,
                       const std::optional<std::string>& error, const std::optional<Coded>& error_coded = std::nullopt);

// Closes the run.json a failed task left open (see RunSummaryRead) as the
// task ended, with its error, and records the run in the task's
// conversation when that could not be written either. Does nothing for a
// task that is not failed or whose run.json is not open; problems are
// logged, and a later call tries again. The registry calls it at every read
// of a task that failed on a full disk, and for every failed task at start.
void close_left_open_failure(const AgentTaskSnapshot& task);

inline void write_run_status(const std::filesystem::path& run_dir, std::string_view status,
                             const std::optional<std::string>& error) {
  update_run_status(run_dir, status, error);
}

}  // namespace norva::tasks
