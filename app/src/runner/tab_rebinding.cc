#include "runner/tab_rebinding.h"

#include <set>

#include "runner/task_outcome.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::runner {

namespace {

std::set<std::string, std::less<>> target_ids(const std::vector<cdp::TargetInfo>& targets) {
  std::set<std::string, std::less<>> ids;
  for (const auto& target : targets) ids.insert(target.target_id);
  return ids;
}

bool is_running(const tasks::AgentTaskSnapshot& task) { return task.status == tasks::kStatusRunning; }

// True when `only` leaves the task to be judged: no list of suspects, or the
// task among them still naming the tab it named when they were read.
bool judged(const tasks::AgentTaskSnapshot& task, const TabSuspects* only) {
  if (only == nullptr) return true;
  const auto suspect = only->find(task.task_id);
  return suspect != only->end() && suspect->second == task.target_id;
}

// The surviving tab a task moves to, if one can be told apart.
const cdp::TargetInfo* choose_target(const tasks::AgentTaskSnapshot& task, const std::vector<cdp::TargetInfo>& targets) {
  if (task.page_title_marker && !task.page_title_marker->empty()) {
    for (const auto& target : targets) {
      if (target.title.find(*task.page_title_marker) != std::string::npos) return &target;
    }
  }
  // Only a task that had a tab follows its site, and only to an unambiguous
  // one. A page that is no web address (a blank tab) names no site: matching
  // it would hand the run some other blank tab, maybe one of the user's.
  if (!task.target_id || !task.page_url || !url::is_http_url(unicode::trim_white_space(*task.page_url))) return nullptr;
  const std::string key = normalize_site_url(*task.page_url);
  if (key.empty()) return nullptr;
  const cdp::TargetInfo* match = nullptr;
  for (const auto& target : targets) {
    if (normalize_site_url(target.url) != key) continue;
    if (match != nullptr) return nullptr;
    match = &target;
  }
  return match;
}

}  // namespace

std::string normalize_site_url(std::string_view url) {
  std::string_view host = unicode::trim_white_space(url);
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  if (const auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  while (host.starts_with("www.")) host.remove_prefix(4);
  return text::to_lower_ascii(host);
}

TabSuspects tasks_missing_their_tab(const tasks::AgentTaskRegistry& registry,
                                    const std::vector<cdp::TargetInfo>& targets) {
  const auto live = target_ids(targets);
  TabSuspects suspects;
  for (const auto& task : registry.list()) {
    if (is_running(task) && (!task.target_id || !live.contains(*task.target_id))) {
      suspects.emplace(task.task_id, task.target_id);
    }
  }
  return suspects;
}

std::vector<tasks::AgentTaskSnapshot> rebind_task_tabs(const tasks::AgentTaskRegistry& registry,
                                                       const std::vector<cdp::TargetInfo>& targets,
                                                       const TabSuspects* only) {
  const auto live = target_ids(targets);
  std::vector<tasks::AgentTaskSnapshot> rebound;
  {
    auto state = registry.lock();
    for (auto& task : state->tasks) {
      if (!is_running(task) || !judged(task, only)) continue;
      if (task.target_id && !live.empty() && live.contains(*task.target_id)) continue;
      const cdp::TargetInfo* target = choose_target(task, targets);
      if (target == nullptr) continue;
      task.target_id = target->target_id;
      task.page_url = target->url;
      rebound.push_back(task);
    }
    if (!rebound.empty()) tasks::save_tasks(state->tasks);
  }
  return rebound;
}

std::vector<InterruptedTask> interrupt_tasks_without_tabs(const tasks::AgentTaskRegistry& registry,
                                                          const std::vector<cdp::TargetInfo>& targets,
                                                          const std::string& reason, const TabSuspects* only) {
  const auto live = target_ids(targets);
  std::vector<InterruptedTask> interrupted;
  auto state = registry.lock();
  for (auto& task : state->tasks) {
    if (!is_running(task) || !task.target_id || live.contains(*task.target_id) || !judged(task, only)) continue;
    task.status = std::string(tasks::kStatusInterrupted);
    task.finished_at = now_ms();
    task.error = reason;
    task.target_id.reset();
    interrupted.push_back({task, std::nullopt});
  }
  for (auto& entry : interrupted) {
    if (auto handle = state->run_handles.extract(entry.snapshot.task_id)) entry.runner = std::move(handle.mapped());
  }
  if (!interrupted.empty()) tasks::save_tasks(state->tasks);
  return interrupted;
}

bool running_task_lost_its_tab(const tasks::AgentTaskRegistry& registry, const std::vector<cdp::TargetInfo>& targets) {
  const auto live = target_ids(targets);
  for (const auto& task : registry.list()) {
    if (is_running(task) && task.target_id && !live.contains(*task.target_id)) return true;
  }
  return false;
}

}  // namespace norva::runner
