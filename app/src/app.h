#pragma once

#include "commands/browser_commands.h"
#include "shell/app_handle.h"

namespace norva::app {

// The run events the application reacts to; only the exit request matters.
enum class RunEvent { Ready, WindowEvent, ExitRequested };

// Process entry of the desktop application: creates the shared objects,
// serves the front end, opens the window (or, with --no-window or without a
// display, prints the launch address) and waits until the application is
// asked to exit. Never returns.
[[noreturn]] void run_app(int argc, char** argv);

// The process-wide hooks, installed once at start-up before anything else
// runs: the cloud service sources, the shared background download permit,
// the site lookup of browser pacing (by the installed site packages) and the
// site modules' tool sets and command handlers.
void install_process_services();

// Set-up once the server runs: allows the runs directory in the asset scope
// and starts the browser-status and notes watchers.
void setup_app(const shell::AppHandle& app);

// On the exit request the browser is disconnected (the pages the application
// manages are closed) before the process ends; other events change nothing.
void handle_run_event(const shell::AppHandle& app, RunEvent event);

// A task or command needs the browser (defined beside the browser commands).
using commands::spawn_lifecycle_task;

}  // namespace norva::app
