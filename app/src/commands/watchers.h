#pragma once

#include "shell/app_handle.h"

namespace norva::commands {

// Forwards the browser's status changes to the front end (and to the tasks
// they affect) for the life of the application. Started once at set-up.
// Stages the traces of tasks left interrupted, asks for a first connection
// when the browser is the managed profile, then forwards statuses as
// cdp:status_changed and losses as cdp:recovery_changed, and re-binds or
// interrupts running tasks whose tab went away, until `stop`.
void watch_browser_status(const shell::AppHandle& app, std::stop_token stop);
void spawn_browser_status_watcher(const shell::AppHandle& app);

// Forwards every note change of the process-wide notes broadcast as
// agent_task:notes_updated for the life of the application.
void watch_notes(const shell::AppHandle& app, std::stop_token stop);
void spawn_notes_watcher(const shell::AppHandle& app);

}  // namespace norva::commands
