#include "commands/command_table.h"

namespace norva::commands {

// Binds agent_task_start, agent_task_reply, agent_task_cancel and
// agent_task_delete.
void register_task_run_commands(CommandTable& /*table*/) {}

}  // namespace norva::commands
