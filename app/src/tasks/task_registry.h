#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/run_summary_cache.h"
#include "tasks/task_event.h"
#include "tasks/task_snapshot.h"
#include "util/sync.h"

namespace norva::tasks {

// The handle by which a task's runner is stopped: requesting a stop ends the
// runner at its next wait.
using RunHandle = std::stop_source;

// The process-wide owner of the agent tasks. Copies share one state.
class AgentTaskRegistry {
 public:
  inline static constexpr std::size_t kRunSlots = 3;
  inline static constexpr std::string_view kInterruptedAtStart = "app was closed before this task finished";
  // What a tool call left "running" by a norva that is gone says once a
  // start closes it, and its code.
  inline static constexpr std::string_view kCallUnfinished = "norva ended before this call finished";
  inline static constexpr std::string_view kCallUnfinishedCode = "run.call_unfinished";

  // Everything the registry lock guards.
  struct State {
    std::vector<AgentTaskSnapshot> tasks;  // in creation order
    std::map<std::string, RunHandle, std::less<>> run_handles;
    std::map<std::string, std::uint64_t, std::less<>> event_sequences;  // next number per task
    // Serialise the numbering of one task's events; they guard no data.
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> event_locks;
    std::uint64_t id_counter = 0;

    AgentTaskSnapshot* find(std::string_view task_id);
  };

  // The state with the registry lock held, for callers that change tasks or
  // maps themselves and call save_tasks before they let go.
  class Locked {
   public:
    State& operator*() const { return *state_; }
    State* operator->() const { return state_; }

   private:
    friend class AgentTaskRegistry;
    Locked(std::mutex& mutex, State& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };

  // Reads tasks.json and repairs the tasks that an earlier process left
  // queued or running: each becomes "interrupted" with the error
  // kInterruptedAtStart, its run.json records that, and its conversation gets
  // the run. A non-empty list is saved back. Never fails.
  static AgentTaskRegistry load();
  // The tabs (target ids) the tasks repaired by load() had: their runs died
  // with the earlier process, but the tabs may still be open in the browser.
  const std::vector<std::string>& stale_target_ids() const;
  // A registry over the given list, as load builds it after the repair.
  static AgentTaskRegistry from_tasks(std::vector<AgentTaskSnapshot> tasks);

  Locked lock() const;

  // A copy refreshed from its run directory; nothing for an unknown id
  // (compared exactly).
  std::optional<AgentTaskSnapshot> get(std::string_view task_id) const;
  // Copies of all tasks in list order, each refreshed from its run directory.
  // The run files of a finished task are read again only when they or the
  // task changed; none is read with the registry lock held.
  std::vector<AgentTaskSnapshot> list() const;
  // The same list as a JSON array of the tasks' full forms, as text.
  std::string list_json() const;

  // Stores the runner's handle when the task exists and is queued or running
  // (stopping a runner whose handle it replaces) and gives nothing back;
  // otherwise gives the handle back, for the caller to stop that runner.
  std::optional<RunHandle> register_run(std::string_view task_id, RunHandle handle) const;
  std::optional<RunHandle> attach_run_handle(std::string_view task_id, RunHandle handle) const {
    return register_run(task_id, std::move(handle));
  }
  // Removes and returns the task's handle without stopping its runner.
  std::optional<RunHandle> remove_run_entry(std::string_view task_id) const;

  // Applies the change to the stored task and saves tasks.json; returns a
  // copy refreshed from its run directory (the stored task keeps the change
  // only), or nothing for an unknown id.
  std::optional<AgentTaskSnapshot> update_task(std::string_view task_id,
                                               const std::function<void(AgentTaskSnapshot&)>& change) const;

  // For the task-event path: a copy of the task and its event lock (made on
  // first use), or nothing when the registry does not hold the task.
  struct PreparedEvent {
    AgentTaskSnapshot snapshot;
    std::shared_ptr<std::mutex> event_lock;
  };
  std::optional<PreparedEvent> prepare_event(std::string_view task_id) const;
  // How many events a task's derived timeline holds (the timeline, which
  // stands on the registry, counts them from the task's files).
  using DerivedEventCount = std::function<std::uint64_t(const AgentTaskSnapshot&)>;
  // The number of the task's next event. The first one after start continues
  // after the `derived_events` of the task, counted outside the registry
  // lock. Call with the task's event lock held.
  std::uint64_t next_event_sequence(const AgentTaskSnapshot& snapshot, const DerivedEventCount& derived_events) const;
  // Numbers one event of the task under its event lock and builds it with
  // the task's id, the given kind and the caller's snapshot (never the
  // registry's copy), stamped now; nothing when the registry does not hold
  // the task.
  std::optional<AgentTaskEvent> record_event(std::string_view task_id, AgentTaskEventKind kind,
                                             std::optional<AgentTaskSnapshot> snapshot,
                                             const DerivedEventCount& derived_events) const;
  std::optional<AgentTaskEvent> record_task_event(std::string_view task_id, AgentTaskEventKind kind,
                                                  std::optional<AgentTaskSnapshot> snapshot,
                                                  const DerivedEventCount& derived_events) const {
    return record_event(task_id, std::move(kind), std::move(snapshot), derived_events);
  }

  // At most kRunSlots tasks run at once; a runner holds one permit per run.
  Semaphore& run_slots() const { return *run_slots_; }
  Semaphore& run_queue() const { return run_slots(); }

 private:
  struct Shared {
    std::mutex mutex;
    State state;
    RunSummaryCache summaries;  // has a lock of its own
    std::vector<std::string> stale_target_ids;  // set by load(), read-only after
  };
  AgentTaskRegistry();

  // The stored tasks, copied under the lock, and their summaries, made
  // without it.
  std::vector<std::shared_ptr<const RunSummary>> refreshed_summaries() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Semaphore> run_slots_;
};

}  // namespace norva::tasks
