#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task_event.h"
#include "tasks/task_snapshot.h"

// A task's timeline: the events of all its runs, derived on demand from its
// conversation, its run directories and its snapshot. Nothing is stored.
namespace norva::timeline {

// One run of a task: its directory and, when the conversation knows the run,
// a copy of that record.
struct TaskRunRef {
  struct Run {
    std::string user;
    std::string run_dir;
    std::string status;
    std::optional<std::string> assistant_fallback;
    std::uint64_t timestamp_ms = 0;
    bool operator==(const Run&) const = default;
  };
  std::filesystem::path path;
  std::optional<Run> run;  // absent for the snapshot's own run directory
  bool operator==(const TaskRunRef&) const = default;
};

// The conversation's runs in stored order, then the snapshot's run_dir when
// it is not blank and not listed yet. Never fails.
std::vector<TaskRunRef> list_task_runs(const tasks::AgentTaskSnapshot& snapshot);
inline std::vector<TaskRunRef> load_task_timeline(const tasks::AgentTaskSnapshot& snapshot) {
  return list_task_runs(snapshot);
}

// Every run's events, numbered 1..n and stamped base + i + 1 (base: the
// snapshot's started_at, else created_at), then the final events that the
// snapshot's status calls for. Never fails; works on a copy and takes no lock.
std::vector<tasks::AgentTaskEvent> build_task_timeline(const tasks::AgentTaskSnapshot& snapshot);
inline std::vector<tasks::AgentTaskEvent> timeline_from_events(const tasks::AgentTaskSnapshot& snapshot) {
  return build_task_timeline(snapshot);
}
// How many events build_task_timeline gives: where the numbers of the task's
// live events continue (what the registry's record_event is given).
inline std::uint64_t task_timeline_size(const tasks::AgentTaskSnapshot& snapshot) {
  return build_task_timeline(snapshot).size();
}

// Appends an event numbered one past the highest sequence, stamped with the
// snapshot's finished_at (else now).
void append_final_event(const tasks::AgentTaskSnapshot& snapshot, std::vector<tasks::AgentTaskEvent>& timeline,
                        tasks::AgentTaskEventKind kind);

}  // namespace norva::timeline
