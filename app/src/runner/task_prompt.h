#pragma once

#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/loop/model_turn.h"
#include "runner/browser_recovery.h"
#include "runner/task_runner.h"
#include "runtime/norva_runtime.h"

// The set-up of one task run: its tools, its task-specific instructions and
// the agent loop, with a listener forwarding the loop's events.
namespace norva::runner {

// The site-skill tools of a run over one shared, sorted set of its platforms.
agent::ToolList site_skill_tools(const std::shared_ptr<cdp::PageSession>& page,
                                 const std::vector<std::string>& platforms);
inline agent::ToolList new_site_skill_tools(const std::shared_ptr<cdp::PageSession>& page,
                                            const std::vector<std::string>& platforms) {
  return site_skill_tools(page, platforms);
}

// The login waits of a run's sites (site_login_wait_tools). A site the user
// named whose module this build lacks fails with "the agent tools of site
// <id> are not available in this build"; "auto" leaves such a site out.
agent::ToolList task_login_wait_tools(const std::shared_ptr<cdp::PageSession>& page,
                                      const std::vector<std::string>& sites, bool automatic, std::stop_token stop);

// A conversation session's id: the directory's last name, or "session".
std::string session_name_from_path(const std::filesystem::path& path);

// Whether the run's browser is the hosted remote browser.
bool uses_hosted_browser(const runtime::NorvaRuntime& runtime);

// "<id> (<start url>), ..." for the sites with a definition.
std::string platform_list(const std::vector<std::string>& sites);

// The task-specific instructions of a run, handed to the loop; the sections
// of the sites the user named (their task sections) come last.
std::string task_instructions(const TaskRunContext& run, std::string_view site_sections = {});

// Builds the run's tools, the task sections of the sites the user named (the
// Instagram sign-in check), its browser recovery
// (reporting through `app_events`) and its instructions, runs the agent loop
// on the run's tab and returns the outcome; a loop that ended with an error
// fails with it.
RunOutcome build_task_prompt(TaskRunContext& run, const TaskEventPublisher& publish, std::stop_token stop,
                             const AppEventEmitter& app_events = {});

// The loop's limits for a task run.
inline constexpr std::uint32_t kTaskMaxSteps = 30;
inline constexpr std::uint32_t kTaskMaxTokens = 1000;
inline constexpr std::size_t kTaskCompactionThreshold = 20;
inline constexpr std::size_t kTaskCompactionKeep = 10;
inline constexpr std::size_t kTaskEventCapacity = 256;

}  // namespace norva::runner
