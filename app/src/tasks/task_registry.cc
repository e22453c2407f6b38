#include "tasks/task_registry.h"

#include <algorithm>
#include <limits>

#include "agent/runs/conversation.h"
#include "agent/runs/record_json.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/run_record.h"
#include "tasks/run_summary.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/unicode.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;

auto logger() { return log::logger("norva_app::tasks"); }

// The user text of a run that the repair records: the reply that started it,
// else the task text that run.json names, else the task's own text.
std::string interrupted_run_user_text(const AgentTaskSnapshot& task) {
  if (task.current_message) return *task.current_message;
  try {
    const auto document = norva::json::parse_strict(fs::read_file(stdfs::path(*task.run_dir) / "run.json"));
    if (const auto it = document.find("task"); document.is_object() && it != document.end() && it->is_string()) {
      const std::string text = it->get<std::string>();
      const auto trimmed = unicode::trim_white_space(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  } catch (const std::exception&) {
  }
  return task.task;
}

// An earlier norva left trace.json empty until its recorder wrote it; a run
// killed before that leaves "{}" now, so that every record parses.
void mend_unwritten_trace(const stdfs::path& run_dir) {
  try {
    const auto trace = fs::stat_entry(run_dir / "trace.json");
    if (trace && trace->type == fs::EntryType::File && trace->size == 0) {
      fs::write_file_atomic(run_dir / "trace.json", "{}", fs::kDefaultFileMode, fs::Durability::ProgramCrash);
    }
  } catch (const std::exception& e) {
    logger()->debug("trace.json not mended path={} error={}", run_dir.string(), e.what());
  }
}

// A task that failed on a full disk: its run.json, left open then, is
// closed once the disk has room. Another failure's open run.json is left to
// the next start, when no run of it can still be going.
bool failed_on_full_disk(const AgentTaskSnapshot& task) {
  if (task.status != kStatusFailed || !task.error) return false;
  try {
    const auto error = norva::json::parse_strict(*task.error);
    const auto code = error.is_object() ? error.find("code") : error.end();
    return code != error.end() && *code == "preflight_disk_full";
  } catch (const std::exception&) {
    return false;
  }
}

bool conversation_records(const agent::Conversation& conversation, const stdfs::path& run_dir) {
  return std::any_of(conversation.runs.begin(), conversation.runs.end(),
                     [&](const agent::Run& run) { return stdfs::path(run.run_dir) == run_dir; });
}

// A task listed as unfinished whose run.json says it failed: the failure
// reached the run's records (or was written there once the disk had room)
// but not the task list. The run's own error is kept instead of an
// interruption, and its conversation gets the run once.
bool adopt_failed_run(AgentTaskSnapshot& task, std::uint64_t now) {
  if (!task.run_dir) return false;
  const stdfs::path run_dir(*task.run_dir);
  std::optional<std::string> error;
  try {
    const auto guard = agent::guard_run_folder(run_dir);
    if (replaced_run_folder(run_dir)) return false;
    const auto text = fs::read_file_if_exists(run_dir / "run.json");
    if (!text) return false;
    const auto document = norva::json::parse_strict(*text);
    if (!document.is_object()) return false;
    const auto status = document.find("status");
    if (status == document.end() || *status != kStatusFailed) return false;
    if (const auto it = document.find("error"); it != document.end() && it->is_string()) error = it->get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
  task.status = std::string(kStatusFailed);
  task.error = error;
  if (!task.finished_at) task.finished_at = now;
  task.target_id.reset();
  logger()->info("an unfinished task's run had failed task_id={}", task.task_id);
  if (!task.session_dir) return true;
  try {
    auto conversation = agent::load_conversation_session(*task.session_dir);
    if (!conversation_records(conversation, run_dir)) {
      conversation.finish_run(interrupted_run_user_text(task), "[task failed: " + error.value_or("task failed") + "]",
                              run_dir, kStatusFailed);
    }
  } catch (const std::exception& e) {
    logger()->debug("conversation of a failed task not updated task_id={} error={}", task.task_id, e.what());
  }
  return true;
}

// What a tool call's record says that norva ended before the call did, in
// the window's words.
Coded call_unfinished() { return Coded{std::string(AgentTaskRegistry::kCallUnfinishedCode)}; }

void repair_unfinished(AgentTaskSnapshot& task, std::uint64_t now) {
  const std::string error(AgentTaskRegistry::kInterruptedAtStart);
  task.status = std::string(kStatusInterrupted);
  task.finished_at = now;
  task.error = error;
  task.target_id.reset();
  if (!task.run_dir) return;
  // Everything below reads and writes in the folder norva made for the run;
  // a folder put in its place is left alone.
  const auto guard = agent::guard_run_folder(*task.run_dir);
  if (const auto replaced = replaced_run_folder(*task.run_dir)) {
    logger()->warn("run folder of an interrupted task was replaced task_id={} error={}", task.task_id, *replaced);
  }
  mend_unwritten_trace(stdfs::path(*task.run_dir));
  try {
    update_run_status(*task.run_dir, kStatusInterrupted, error);
  } catch (const std::exception& e) {
    logger()->debug("run.json of an interrupted task not updated task_id={} error={}", task.task_id, e.what());
  }
  // The tool calls it had running died with the earlier process.
  agent::interrupt_running_tool_records(*task.run_dir, error, call_unfinished());
  if (!task.session_dir) return;
  try {
    auto conversation = agent::load_conversation_session(*task.session_dir);
    // A run recorded already (its end written, the task list not) is not
    // asked twice.
    if (!conversation_records(conversation, stdfs::path(*task.run_dir))) {
      conversation.finish_run(interrupted_run_user_text(task), "[task interrupted: " + error + "]",
                              stdfs::path(*task.run_dir), kStatusInterrupted);
    }
  } catch (const std::exception& e) {
    logger()->debug("conversation of an interrupted task not updated task_id={} error={}", task.task_id, e.what());
  }
}

void close_unfinished_calls(const AgentTaskSnapshot& task) {
  try {
    const auto guard = agent::guard_run_folder(*task.run_dir);
    if (replaced_run_folder(*task.run_dir)) return;
    if (const auto closed = agent::interrupt_running_tool_records(*task.run_dir, AgentTaskRegistry::kCallUnfinished,
                                                                  call_unfinished())) {
      logger()->info("closed the calls a failed run left running task_id={} calls={}", task.task_id, closed);
    }
  } catch (const std::exception& e) {
    logger()->debug("calls of a failed run not closed task_id={} error={}", task.task_id, e.what());
  }
}

}  // namespace

AgentTaskSnapshot* AgentTaskRegistry::State::find(std::string_view task_id) {
  for (auto& task : tasks) {
    if (task.task_id == task_id) return &task;
  }
  return nullptr;
}

AgentTaskRegistry::AgentTaskRegistry()
    : shared_(std::make_shared<Shared>()), run_slots_(std::make_shared<Semaphore>(kRunSlots)) {}

AgentTaskRegistry AgentTaskRegistry::load() {
  std::vector<AgentTaskSnapshot> tasks = load_tasks_file();
  const auto tabs = load_run_tabs();
  const std::uint64_t now = agent::unix_millis_now();
  // Those an earlier start found but did not see closed come first.
  std::vector<std::string> stale = load_left_open_run_tabs();
  const auto add = [&](const std::string& id) {
    if (std::find(stale.begin(), stale.end(), id) == stale.end()) stale.push_back(id);
  };
  for (auto& task : tasks) {
    close_left_open_failure(task);
    // A call of a failed run whose record could not be closed (a disk full
    // to its last byte) died with the earlier process.
    if (task.status == kStatusFailed && task.run_dir) close_unfinished_calls(task);
    if (!is_unfinished_status(task.status)) continue;
    if (const auto tab = tabs.find(task.task_id); tab != tabs.end()) {
      add(tab->second);
    } else if (task.target_id && !task.target_id->empty()) {
      add(*task.target_id);
    }
    if (!adopt_failed_run(task, now)) repair_unfinished(task, now);
  }
  // No run of this process has started yet: every tab the file names is one
  // a dead run left, also when its task is no longer listed.
  for (const auto& [task_id, target_id] : tabs) {
    if (!target_id.empty()) add(target_id);
  }
  // Kept in the file until closed: the repaired tasks no longer name them.
  keep_left_open_run_tabs(stale);
  if (!tasks.empty()) save_tasks(tasks);
  AgentTaskRegistry registry = from_tasks(std::move(tasks));
  registry.shared_->stale_target_ids = std::move(stale);
  return registry;
}

const std::vector<std::string>& AgentTaskRegistry::stale_target_ids() const { return shared_->stale_target_ids; }

AgentTaskRegistry AgentTaskRegistry::from_tasks(std::vector<AgentTaskSnapshot> tasks) {
  AgentTaskRegistry registry;
  registry.shared_->state.id_counter = tasks.size();
  registry.shared_->state.tasks = std::move(tasks);
  return registry;
}

AgentTaskRegistry::Locked AgentTaskRegistry::lock() const { return Locked(shared_->mutex, shared_->state); }

std::optional<AgentTaskSnapshot> AgentTaskRegistry::get(std::string_view task_id) const {
  std::optional<AgentTaskSnapshot> stored;
  {
    auto state = lock();
    if (const AgentTaskSnapshot* task = state->find(task_id)) stored = *task;
  }
  if (!stored) return std::nullopt;
  save_unsaved_tasks();
  const auto summary = shared_->summaries.refresh(*stored);
  if (summary->left_open && failed_on_full_disk(*stored)) close_left_open_failure(*stored);
  return summary->snapshot;
}

std::vector<std::shared_ptr<const RunSummary>> AgentTaskRegistry::refreshed_summaries() const {
  std::vector<AgentTaskSnapshot> stored;
  {
    auto state = lock();
    stored = state->tasks;
  }
  // A list a full disk refused is written once there is room.
  save_unsaved_tasks();
  std::vector<std::shared_ptr<const RunSummary>> out;
  out.reserve(stored.size());
  for (const auto& task : stored) {
    out.push_back(shared_->summaries.refresh(task));
    // Its closing is written once the disk has room again.
    if (out.back()->left_open && failed_on_full_disk(task)) close_left_open_failure(task);
  }
  shared_->summaries.keep_only(stored);
  return out;
}

std::vector<AgentTaskSnapshot> AgentTaskRegistry::list() const {
  const auto listed = refreshed_summaries();
  std::vector<AgentTaskSnapshot> out;
  out.reserve(listed.size());
  for (const auto& summary : listed) out.push_back(summary->snapshot);
  return out;
}

std::string AgentTaskRegistry::list_json() const {
  const auto listed = refreshed_summaries();
  std::size_t size = 2;
  for (const auto& summary : listed) size += summary->json.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) text += ',';
    text += listed[i]->json;
  }
  text += ']';
  return text;
}

std::optional<RunHandle> AgentTaskRegistry::register_run(std::string_view task_id, RunHandle handle) const {
  auto state = lock();
  const AgentTaskSnapshot* task = state->find(task_id);
  if (task == nullptr || !is_unfinished_status(task->status)) return handle;
  auto [it, inserted] = state->run_handles.try_emplace(std::string(task_id), handle);
  if (!inserted) {
    it->second.request_stop();  // the earlier runner of this task
    it->second = std::move(handle);
  }
  return std::nullopt;
}

std::optional<RunHandle> AgentTaskRegistry::remove_run_entry(std::string_view task_id) const {
  auto state = lock();
  const auto it = state->run_handles.find(task_id);
  if (it == state->run_handles.end()) return std::nullopt;
  RunHandle handle = std::move(it->second);
  state->run_handles.erase(it);
  return handle;
}

std::optional<AgentTaskSnapshot> AgentTaskRegistry::update_task(
    std::string_view task_id, const std::function<void(AgentTaskSnapshot&)>& change) const {
  std::optional<AgentTaskSnapshot> copy;
  {
    auto state = lock();
    AgentTaskSnapshot* task = state->find(task_id);
    if (task == nullptr) return std::nullopt;
    change(*task);
    copy = *task;
    save_tasks(state->tasks);
  }
  return read_run_summary(std::move(*copy));
}

std::optional<AgentTaskRegistry::PreparedEvent> AgentTaskRegistry::prepare_event(std::string_view task_id) const {
  auto state = lock();
  const AgentTaskSnapshot* task = state->find(task_id);
  if (task == nullptr) return std::nullopt;
  auto& event_lock = state->event_locks[std::string(task_id)];
  if (!event_lock) event_lock = std::make_shared<std::mutex>();
  return PreparedEvent{*task, event_lock};
}

std::uint64_t AgentTaskRegistry::next_event_sequence(const AgentTaskSnapshot& snapshot,
                                                     const DerivedEventCount& derived_events) const {
  bool known;
  {
    auto state = lock();
    known = state->event_sequences.contains(snapshot.task_id);
  }
  // Reading the task's files happens without the registry lock.
  std::uint64_t start = 1;
  if (!known) {
    const std::uint64_t derived = derived_events(snapshot);
    start = derived == std::numeric_limits<std::uint64_t>::max() ? derived : derived + 1;
  }
  auto state = lock();
  auto [it, inserted] = state->event_sequences.try_emplace(snapshot.task_id, start);
  const std::uint64_t sequence = it->second;
  if (sequence != std::numeric_limits<std::uint64_t>::max()) it->second = sequence + 1;
  return sequence;
}

std::optional<AgentTaskEvent> AgentTaskRegistry::record_event(std::string_view task_id, AgentTaskEventKind kind,
                                                              std::optional<AgentTaskSnapshot> snapshot,
                                                              const DerivedEventCount& derived_events) const {
  auto prepared = prepare_event(task_id);
  if (!prepared) return std::nullopt;
  std::lock_guard event_lock(*prepared->event_lock);
  const std::uint64_t sequence = next_event_sequence(prepared->snapshot, derived_events);
  return AgentTaskEvent::create(prepared->snapshot, std::move(kind), std::move(snapshot), sequence);
}

}  // namespace norva::tasks
