#include "commands/watchers.h"

namespace norva::commands {

void spawn_browser_status_watcher(const shell::AppHandle& /*app*/) {}

}  // namespace norva::commands
