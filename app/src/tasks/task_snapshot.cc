#include "tasks/task_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "agent/runs/record_json.h"
#include "platform/home.h"
#include "sites/site_definitions.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/unicode.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kTasksFile = "tasks.json";

// Room kept beside the task list for the records of a task that ends on a
// full disk. In the default layout norva's home and its runs share a disk: a
// turn that fails because the disk filled cannot record how it ended, and a
// quit while the disk is still full would leave it "running", read as
// interrupted at the next start. The room is given up for those records
// (the task list, the run's closing) and taken again once the disk has space.
constexpr const char* kReserveFile = "disk-reserve";
constexpr off_t kReserveBytes = 1 << 20;
// Taken again only while the disk has this much more free: the room is for
// a disk that fills later, never the last of one that is full now.
constexpr std::uint64_t kReserveHeadroom = 4 * static_cast<std::uint64_t>(kReserveBytes);

auto snapshot_log() { return log::logger("norva_app::tasks"); }

template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json cost_value(const std::optional<double>& cost) {
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

// The file that the last read rejected, waiting to be set aside before the
// next save replaces it. Saves run under the registry lock; the mutex only
// keeps a test's direct calls safe.
std::mutex g_rejected_mutex;

constexpr std::string_view kRunTabsFile = "run_tabs.json";

// What the run tabs file holds, by file: the tabs of the unfinished tasks
// and those an earlier process left open, and what was last written. The
// list is saved on every change of a task, its tabs seldom change.
struct RunTabsState {
  json task_tabs = json::object();
  std::vector<std::string> left_open;
  std::optional<std::string> written;
};
std::mutex g_run_tabs_mutex;
std::map<stdfs::path, RunTabsState> g_run_tabs;  // guarded by g_run_tabs_mutex

// The left-open tabs sit under a key no task id has, as a list: a reader
// that knows only the task entries passes over it.
constexpr std::string_view kLeftOpenKey = "left_open";

void write_run_tabs(const stdfs::path& path, RunTabsState& state) {
  json tabs = state.task_tabs;
  if (!state.left_open.empty()) tabs[std::string(kLeftOpenKey)] = state.left_open;
  const std::string text = tabs.empty() ? std::string() : norva::json::dump_lossy(tabs, 2);
  if (state.written == text) return;
  try {
    if (text.empty()) {
      std::error_code ignored;
      stdfs::remove(path, ignored);
    } else {
      fs::write_file_atomic(path, text, fs::kPrivateFileMode);
    }
    state.written = text;
  } catch (const std::exception& e) {
    snapshot_log()->warn("failed to save the run tabs path={} error={}", path.string(), e.what());
  }
}

void save_run_tabs(const std::vector<AgentTaskSnapshot>& tasks) {
  json tabs = json::object();
  for (const auto& task : tasks) {
    if (is_unfinished_status(task.status) && task.target_id && !task.target_id->empty()) {
      tabs[task.task_id] = *task.target_id;
    }
  }
  const stdfs::path path = app_data_dir() / kRunTabsFile;
  std::lock_guard lock(g_run_tabs_mutex);
  RunTabsState& state = g_run_tabs[path];
  state.task_tabs = std::move(tabs);
  write_run_tabs(path, state);
}

json read_run_tabs_file() {
  try {
    json value = norva::json::parse_strict(fs::read_file(app_data_dir() / kRunTabsFile, 1 << 20));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    // missing or damaged: no tab to close
  }
  return json::object();
}

std::optional<stdfs::path> g_rejected_file;

// The text of the last save that failed (a full disk), by file, until a
// save writes it: a task that ended meanwhile is known as ended after a
// restart only if its list reaches the disk. The lock is held across each
// write, so that a retry never puts back an older list over a newer one.
std::mutex g_unsaved_mutex;
std::map<stdfs::path, std::string> g_unsaved;  // guarded by g_unsaved_mutex

[[noreturn]] void reject(const std::string& why) { throw Error(fmt::format("invalid tasks.json: {}", why)); }

std::string read_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) reject(fmt::format("missing field `{}`", key));
  if (!it->is_string()) reject(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

std::optional<std::string> read_optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) reject(fmt::format("`{}` must be a string or null", key));
  return it->get<std::string>();
}

std::uint64_t to_unsigned(const json& value, const char* key, std::uint64_t max) {
  // Only an integer written without fraction or exponent counts; 12.0 does not.
  if (!value.is_number_unsigned()) reject(fmt::format("`{}` must be a non-negative integer", key));
  const auto number = value.get<std::uint64_t>();
  if (number > max) reject(fmt::format("`{}` is out of range", key));
  return number;
}

std::uint64_t read_millis(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) reject(fmt::format("missing field `{}`", key));
  return to_unsigned(*it, key, std::numeric_limits<std::uint64_t>::max());
}

template <class T>
std::optional<T> read_optional_unsigned(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return static_cast<T>(to_unsigned(*it, key, std::numeric_limits<T>::max()));
}

AgentTaskSnapshot parse_record(const json& record) {
  if (!record.is_object()) reject("an element is not an object");
  AgentTaskSnapshot s;
  s.task_id = read_text(record, "task_id");
  s.task = read_text(record, "task");
  if (const auto it = record.find("sites"); it == record.end()) {
    s.sites = default_task_sites();
  } else {
    if (!it->is_array()) reject("`sites` must be an array");
    for (const auto& site : *it) {
      if (!site.is_string()) reject("`sites` must hold strings");
      s.sites.push_back(site.get<std::string>());
    }
  }
  s.provider = read_optional_text(record, "provider");
  s.model = read_optional_text(record, "model");
  s.status = read_text(record, "status");
  s.created_at = read_millis(record, "created_at");
  s.started_at = read_optional_unsigned<std::uint64_t>(record, "started_at");
  s.finished_at = read_optional_unsigned<std::uint64_t>(record, "finished_at");
  s.run_id = read_optional_text(record, "run_id");
  s.run_dir = read_optional_text(record, "run_dir");
  s.session_dir = read_optional_text(record, "session_dir");
  s.target_id = read_optional_text(record, "target_id");
  s.page_url = read_optional_text(record, "page_url");
  s.page_title_marker = read_optional_text(record, "page_title_marker");
  (void)read_optional_text(record, "final_text");  // checked, then dropped
  s.error = read_optional_text(record, "error");
  s.steps = read_optional_unsigned<std::uint32_t>(record, "steps");
  s.input_tokens = read_optional_unsigned<std::uint64_t>(record, "input_tokens");
  s.output_tokens = read_optional_unsigned<std::uint64_t>(record, "output_tokens");
  s.cached_input_tokens = read_optional_unsigned<std::uint64_t>(record, "cached_input_tokens");
  s.cache_creation_input_tokens = read_optional_unsigned<std::uint64_t>(record, "cache_creation_input_tokens");
  if (const auto it = record.find("estimated_cost"); it != record.end() && !it->is_null()) {
    if (!it->is_number()) reject("`estimated_cost` must be a number or null");
    s.estimated_cost = it->get<double>();
  }
  s.cost_currency = read_optional_text(record, "cost_currency");
  if (const auto it = record.find("partial"); it != record.end()) {
    if (!it->is_boolean()) reject("`partial` must be a boolean");
    s.partial = it->get<bool>();
  }
  s.degraded_reason = read_optional_text(record, "degraded_reason");
  s.current_message = read_optional_text(record, "current_message");
  return s;
}

void set_aside_rejected_file(const stdfs::path& path) {
  std::optional<stdfs::path> rejected;
  {
    std::lock_guard lock(g_rejected_mutex);
    if (g_rejected_file != path) return;
    rejected.swap(g_rejected_file);
  }
  const auto aside = rejected->parent_path() /
                     fmt::format("{}.bad-{}", rejected->filename().string(), agent::unix_millis_now());
  std::error_code ec;
  stdfs::rename(*rejected, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    snapshot_log()->warn("failed to keep the unreadable task list aside path={} error={}", aside.string(), ec.message());
  } else if (!ec) {
    snapshot_log()->warn("kept the unreadable task list as {}", aside.string());
  }
}

}  // namespace

namespace {

stdfs::path reserve_path() { return tasks_file_path().parent_path() / kReserveFile; }

// Gives the kept room back to the disk; true when there was some to give.
bool release_disk_reserve() {
  if (::unlink(reserve_path().c_str()) != 0) return false;
  snapshot_log()->warn("the disk is full: gave up the room kept for the task records path={}", reserve_path().string());
  return true;
}

// Writes `text` to the task list; a full disk gives up the kept room and the
// write is tried once more. Throws the write's failure.
void write_task_list(const stdfs::path& path, const std::string& text) {
  try {
    fs::write_file_atomic(path, text);
  } catch (const std::exception& e) {
    if (!fs::is_disk_full_error(e.what()) || !release_disk_reserve()) throw;
    fs::write_file_atomic(path, text);
  }
}

}  // namespace

void keep_disk_reserve() {
  const stdfs::path path = reserve_path();
  struct stat held {};
  if (::lstat(path.c_str(), &held) == 0) return;
  struct statvfs disk {};
  if (::statvfs(path.parent_path().c_str(), &disk) != 0) return;
  if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < kReserveHeadroom) return;
  try {
    const int fd = fs::create_file_for_writing(path, stdfs::perms::owner_read | stdfs::perms::owner_write);
    // Blocks of its own, so that removing it frees them (a sparse file would
    // free nothing).
    const int failed = ::posix_fallocate(fd, 0, kReserveBytes);
    ::close(fd);
    if (failed != 0) {
      ::unlink(path.c_str());
      snapshot_log()->debug("no room kept for the task records path={} errno={}", path.string(), failed);
    }
  } catch (const std::exception& e) {
    snapshot_log()->debug("no room kept for the task records path={} error={}", path.string(), e.what());
  }
}

bool is_unfinished_status(std::string_view status) {
  return status == kStatusQueued || status == kStatusRunning;
}

ordered_json AgentTaskSnapshot::summary_value() const {
  ordered_json out = ordered_json::object();
  out["task_id"] = task_id;
  out["task"] = task;
  out["sites"] = sites;
  out["provider"] = optional_value(provider);
  out["model"] = optional_value(model);
  out["status"] = status;
  out["created_at"] = created_at;
  out["started_at"] = optional_value(started_at);
  out["finished_at"] = optional_value(finished_at);
  out["run_id"] = optional_value(run_id);
  out["run_dir"] = optional_value(run_dir);
  out["session_dir"] = optional_value(session_dir);
  out["target_id"] = optional_value(target_id);
  out["page_url"] = optional_value(page_url);
  out["page_title_marker"] = optional_value(page_title_marker);
  out["final_text"] = optional_value(final_text);
  out["error"] = optional_value(error);
  out["error_coded"] = error_coded ? error_coded->to_json() : ordered_json(nullptr);
  out["steps"] = optional_value(steps);
  out["input_tokens"] = optional_value(input_tokens);
  out["output_tokens"] = optional_value(output_tokens);
  out["cached_input_tokens"] = optional_value(cached_input_tokens);
  out["cache_creation_input_tokens"] = optional_value(cache_creation_input_tokens);
  out["estimated_cost"] = cost_value(estimated_cost);
  out["cost_currency"] = optional_value(cost_currency);
  out["partial"] = partial;
  out["degraded_reason"] = optional_value(degraded_reason);
  out["current_message"] = optional_value(current_message);
  return out;
}

std::string AgentTaskSnapshot::summary_json() const { return norva::json::dump_lossy(summary_value()); }

json reduced_json(const AgentTaskSnapshot& s) {
  // nlohmann::json keeps its keys in byte order, which is the stored order.
  json out = json::object();
  out["task_id"] = s.task_id;
  out["task"] = s.task;
  out["sites"] = s.sites;
  out["provider"] = s.provider ? json(*s.provider) : json(nullptr);
  out["model"] = s.model ? json(*s.model) : json(nullptr);
  out["status"] = s.status;
  out["created_at"] = s.created_at;
  out["started_at"] = s.started_at ? json(*s.started_at) : json(nullptr);
  out["finished_at"] = s.finished_at ? json(*s.finished_at) : json(nullptr);
  out["run_dir"] = s.run_dir ? json(*s.run_dir) : json(nullptr);
  out["session_dir"] = s.session_dir ? json(*s.session_dir) : json(nullptr);
  out["partial"] = s.partial;
  out["degraded_reason"] = s.degraded_reason ? json(*s.degraded_reason) : json(nullptr);
  return out;
}

std::string serialize_tasks(const std::vector<AgentTaskSnapshot>& tasks) {
  json list = json::array();
  for (const auto& task : tasks) list.push_back(reduced_json(task));
  return norva::json::dump_lossy(list, 2);
}

std::vector<AgentTaskSnapshot> parse_tasks(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) reject("stream did not contain valid UTF-8");
  json value;
  try {
    value = norva::json::parse_strict(text);
  } catch (const Error& e) {
    reject(e.what());
  }
  if (!value.is_array()) reject("expected an array");
  std::vector<AgentTaskSnapshot> tasks;
  tasks.reserve(value.size());
  for (const auto& record : value) tasks.push_back(parse_record(record));
  return tasks;
}

void save_tasks(const std::vector<AgentTaskSnapshot>& tasks) {
  const auto path = tasks_file_path();
  set_aside_rejected_file(path);
  std::string text = serialize_tasks(tasks);
  {
    std::lock_guard lock(g_unsaved_mutex);
    try {
      write_task_list(path, text);
      g_unsaved.erase(path);
    } catch (const std::exception& e) {
      snapshot_log()->warn("failed to save the task list path={} error={}", path.string(), e.what());
      g_unsaved[path] = std::move(text);
    }
  }
  save_run_tabs(tasks);
  keep_disk_reserve();
}

bool save_unsaved_tasks() {
  const auto path = tasks_file_path();
  std::lock_guard lock(g_unsaved_mutex);
  const auto it = g_unsaved.find(path);
  if (it == g_unsaved.end()) return false;
  try {
    write_task_list(path, it->second);
  } catch (const std::exception& e) {
    snapshot_log()->debug("the task list is still unsaved path={} error={}", path.string(), e.what());
    return false;
  }
  snapshot_log()->info("saved the task list that an earlier save could not write path={}", path.string());
  g_unsaved.erase(it);
  return true;
}

std::map<std::string, std::string> load_run_tabs() {
  std::map<std::string, std::string> tabs;
  const json value = read_run_tabs_file();
  for (const auto& [task_id, target_id] : value.items()) {
    if (target_id.is_string()) tabs.emplace(task_id, target_id.get<std::string>());
  }
  return tabs;
}

std::vector<std::string> load_left_open_run_tabs() {
  std::vector<std::string> ids;
  const json value = read_run_tabs_file();
  const auto it = value.find(kLeftOpenKey);
  if (it == value.end() || !it->is_array()) return ids;
  for (const json& id : *it) {
    if (id.is_string() && !id.get<std::string>().empty()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

void keep_left_open_run_tabs(std::vector<std::string> target_ids) {
  const stdfs::path path = app_data_dir() / kRunTabsFile;
  std::lock_guard lock(g_run_tabs_mutex);
  RunTabsState& state = g_run_tabs[path];
  // Ids no browser ever listed again (their browser ended) would pile up
  // over crashes: the newest are kept.
  constexpr std::size_t kMaxLeftOpen = 64;
  if (target_ids.size() > kMaxLeftOpen) target_ids.erase(target_ids.begin(), target_ids.end() - kMaxLeftOpen);
  state.left_open = std::move(target_ids);
  write_run_tabs(path, state);
}

void forget_left_open_run_tab(const std::string& target_id) {
  const stdfs::path path = app_data_dir() / kRunTabsFile;
  std::lock_guard lock(g_run_tabs_mutex);
  RunTabsState& state = g_run_tabs[path];
  if (std::erase(state.left_open, target_id) > 0) write_run_tabs(path, state);
}

std::vector<AgentTaskSnapshot> load_tasks_file() {
  const auto path = tasks_file_path();
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const Error&) {
    return {};  // missing or unreadable: nothing to keep aside
  }
  try {
    return parse_tasks(text);
  } catch (const Error& e) {
    snapshot_log()->warn("ignoring the stored task list path={} error={}", path.string(), e.what());
    std::lock_guard lock(g_rejected_mutex);
    g_rejected_file = path;
    return {};
  }
}

std::vector<std::string> default_task_sites() { return {std::string(sites::default_site().id)}; }

std::filesystem::path app_data_dir() {
  if (const char* value = std::getenv("NORVA_HOME"); value && unicode::is_valid_utf8(value)) {
    return stdfs::path(value) / "app";
  }
  if (auto home = platform::home_dir()) return *home / ".norva" / "app";
  return stdfs::path(".norva") / "app";
}

std::filesystem::path tasks_file_path() { return app_data_dir() / kTasksFile; }

std::filesystem::path browser_run_slot_folder() { return app_data_dir() / "browser-runs"; }

}  // namespace norva::tasks
