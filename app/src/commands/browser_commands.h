#pragma once

#include <memory>

#include "commands/command_table.h"
#include "runtime/norva_runtime.h"

// The commands that read and steer the runtime's one browser connection.
namespace norva::commands {

// A task or command needs the browser: marks the browser in use, starts the
// runtime's maintenance task once and a connect attempt in the background.
void spawn_lifecycle_task(const std::shared_ptr<runtime::NorvaRuntime>& runtime);

// Binds cdp_status, cdp_connect, cdp_disconnect, cdp_refresh and
// open_chrome_remote_debugging and cdp_remote_debugging_status.
void register_browser_commands(CommandTable& table);

}  // namespace norva::commands
