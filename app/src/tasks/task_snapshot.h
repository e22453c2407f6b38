#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/coded.h"

// The record of one agent task, its two JSON forms and tasks.json.
namespace norva::tasks {

// Status words; comparisons are exact and case-sensitive.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// Only "queued" and "running" count as unfinished.
bool is_unfinished_status(std::string_view status);

// One agent task. Times are milliseconds since the Unix epoch. The fields are
// in their declared order, which the full JSON form keeps.
struct AgentTaskSnapshot {
  std::string task_id;
  std::string task;
  std::vector<std::string> sites;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string status;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::optional<std::string> run_id;
  std::optional<std::string> run_dir;
  std::optional<std::string> session_dir;
  std::optional<std::string> target_id;
  std::optional<std::string> page_url;
  std::optional<std::string> page_title_marker;
  std::optional<std::string> final_text;
  std::optional<std::string> error;
  // The error as the window words it (util/coded.h), when it has a code; kept
  // in run.json beside the error, not in tasks.json.
  std::optional<Coded> error_coded;
  std::optional<std::uint32_t> steps;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<double> estimated_cost;
  std::optional<std::string> cost_currency;
  bool partial = false;
  std::optional<std::string> degraded_reason;
  std::optional<std::string> current_message;

  // The full form for the front end: all 28 keys in declared order, null for
  // absent values, written compactly.
  std::string summary_json() const;
  nlohmann::ordered_json summary_value() const;

  bool operator==(const AgentTaskSnapshot&) const = default;
};

// The 13 stored fields with their keys sorted; absent values are null.
nlohmann::json reduced_json(const AgentTaskSnapshot& snapshot);

// The list as tasks.json holds it: the reduced forms indented by two spaces,
// "[]" for no task, no trailing line break.
std::string serialize_tasks(const std::vector<AgentTaskSnapshot>& tasks);

// Reads tasks.json text. Throws Error when the file is to be rejected: not
// one array of records, a duplicate key, a missing task_id, task, status or
// created_at, a wrong type or an out-of-range integer. Keys other than the 27
// field names before error_coded (which run.json keeps) are ignored; a stored
// final_text is dropped.
std::vector<AgentTaskSnapshot> parse_tasks(std::string_view text);

// Writes the list to <app_data_dir>/tasks.json crash-safely. Failures are
// logged and kept for save_unsaved_tasks: the caller keeps working from
// memory. A file that the last read rejected
// is first moved aside to tasks.json.bad-<ms>, so that no save ever destroys
// tasks that a repaired file could still give back.
void save_tasks(const std::vector<AgentTaskSnapshot>& tasks);
// Keeps room on the disk of the task list (a 1 MiB file beside it) for the
// records of a task that ends because the disk is full: a save that finds
// the disk full gives it up and writes the list, and the run's closing after
// it finds room too. Taken again at the next save once the disk has room (4
// MiB free); a file there already is kept. Never fails.
void keep_disk_reserve();
// Writes the list of the last save that failed, if one is still unwritten
// (a later save, written or not, replaces it); true when it was written now.
// Called while the window polls, so that a list a full disk refused reaches
// the disk once there is room, without waiting for the next change.
bool save_unsaved_tasks();

// Reads <app_data_dir>/tasks.json. A missing or unreadable file gives an
// empty list; a rejected one too, and it is set aside at the next save.
std::vector<AgentTaskSnapshot> load_tasks_file();

// tasks.json keeps no task's tab, and a process that dies can't close the
// tabs of its runs: save_tasks also writes the tabs of the unfinished tasks
// beside it, as {"<task_id>": "<target_id>", ...} in <app_data_dir>/
// run_tabs.json (removed when there are none), and the next start reads
// them back. A missing, unreadable or malformed file gives nothing.
std::map<std::string, std::string> load_run_tabs();

// The tabs of runs of an earlier process that are not known to be closed
// yet: kept in the same file, under "left_open", until each is closed, so
// that a second crash before that does not lose them.
std::vector<std::string> load_left_open_run_tabs();
// Replaces the left-open list (the start does, after repairing the tasks).
void keep_left_open_run_tabs(std::vector<std::string> target_ids);
// One left-open tab is closed (or no longer listed by the browser).
void forget_left_open_run_tab(const std::string& target_id);

// The one-element list "xhs".
std::vector<std::string> default_task_sites();

// NORVA_HOME/app when NORVA_HOME is set to valid UTF-8 (not trimmed, empty
// included), else <home>/.norva/app, else the relative .norva/app. Computed
// afresh on each call; creates nothing.
std::filesystem::path app_data_dir();

// The folder of the browser-run limit's slot files under the data folder,
// shared by the application and the site command lines.
std::filesystem::path browser_run_slot_folder();

std::filesystem::path tasks_file_path();

}  // namespace norva::tasks
