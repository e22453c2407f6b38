#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/browser_status.h"
#include "tasks/task_registry.h"

// What happens to running tasks when the browser reports its live tabs: a
// task whose tab is gone moves to a surviving tab that carries its title
// marker (or, for a task that had a tab, the one tab at its site), and a task
// that still names a missing tab is interrupted.
namespace norva::runner {

// The key under which two page URLs are compared: the host part of the URL,
// lower-cased, without its leading "www." labels (a port stays part of it).
// Empty for a blank URL; an empty key never matches.
std::string normalize_site_url(std::string_view url);

// The running tasks that name no tab or a tab missing from `targets`, each
// with the tab it named when read. A list taken before a run recorded its new
// tab finds that tab missing: the caller drops the tasks whose tab a list read
// after them shows, and the two calls below then leave every other task alone.
using TabSuspects = std::map<std::string, std::optional<std::string>, std::less<>>;
TabSuspects tasks_missing_their_tab(const tasks::AgentTaskRegistry& registry,
                                    const std::vector<cdp::TargetInfo>& targets);

// Re-binds every running task whose tab is not among `targets`, saving
// tasks.json when any moved. With `only`, just those of its tasks that still
// name the tab they named then. Returns copies of the re-bound tasks, in
// registry order.
std::vector<tasks::AgentTaskSnapshot> rebind_task_tabs(const tasks::AgentTaskRegistry& registry,
                                                       const std::vector<cdp::TargetInfo>& targets,
                                                       const TabSuspects* only = nullptr);

struct InterruptedTask {
  tasks::AgentTaskSnapshot snapshot;      // as recorded
  std::optional<tasks::RunHandle> runner;  // to be stopped by the caller
};

// Interrupts every running task that names a tab missing from `targets`
// (with no targets: every running task that names a tab): status
// "interrupted", the reason as its error, its tab forgotten and its runner's
// handle taken out. With `only`, just those of its tasks that still name the
// tab they named then. Saves tasks.json when any changed.
std::vector<InterruptedTask> interrupt_tasks_without_tabs(const tasks::AgentTaskRegistry& registry,
                                                          const std::vector<cdp::TargetInfo>& targets,
                                                          const std::string& reason,
                                                          const TabSuspects* only = nullptr);

// True when some running task names a tab missing from `targets`.
bool running_task_lost_its_tab(const tasks::AgentTaskRegistry& registry, const std::vector<cdp::TargetInfo>& targets);

}  // namespace norva::runner
