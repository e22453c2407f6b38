#pragma once

#include "shell/app_handle.h"

namespace norva::commands {

// Forwards the browser's status changes to the front end (and to the tasks
// they affect) for the life of the application. Started once at set-up.
void spawn_browser_status_watcher(const shell::AppHandle& app);

// Forwards every note change of the process-wide notes broadcast as
// agent_task:notes_updated for the life of the application.
void watch_notes(const shell::AppHandle& app, std::stop_token stop);
void spawn_notes_watcher(const shell::AppHandle& app);

}  // namespace norva::commands
