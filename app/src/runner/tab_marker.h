#pragma once

#include <string>
#include <string_view>

#include "cdp/page_session.h"
#include "runner/task_events.h"
#include "tasks/task_registry.h"

// The record of a run's tab on its task, and the page script that keeps the
// tab's title prefixed so the user sees which tab the agent drives.
namespace norva::runner {

inline constexpr std::size_t kTabLabelChars = 48;

// "task · " and the first 48 characters of the white-space-collapsed text.
std::string task_title(std::string_view task_text);
// "task:<task id>".
std::string page_title_marker(std::string_view task_id);
// The first 48 characters of the collapsed "<marker> · <task title>".
std::string tab_label(std::string_view task_id, std::string_view task_text);
// "◼ norva · <label>".
std::string tab_title_prefix(std::string_view task_id, std::string_view task_text);
// Prefixes the page's title at once and every 500 ms for about ten minutes;
// evaluating it again replaces the earlier timer. Returns the title.
std::string tab_marker_script(std::string_view prefix);

// Records the page (target id, URL, title marker) on the task and marks the
// tab. False, with nothing recorded or marked, when the task is gone or no
// longer queued or running. A changed tab is announced as a "tab" event.
bool record_task_tab(const tasks::AgentTaskRegistry& registry, const TaskEventEmitter& emit,
                     const std::string& task_id, std::string_view task_text, const cdp::PageSession& page,
                     std::stop_token stop);

}  // namespace norva::runner
