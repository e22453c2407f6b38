#include "commands/command_table.h"

#include <string>

namespace norva::commands {

namespace {

CommandReply list_tasks(CommandContext& call) {
  std::string text = "[";
  bool first = true;
  for (const auto& task : call.app.registry().list()) {
    if (!first) text += ',';
    first = false;
    text += task.summary_json();
  }
  text += ']';
  return CommandReply::json_text(std::move(text));
}

}  // namespace

// Binds the read, settings, model, browser, artifact, account, voice and
// Feishu commands.
void register_app_commands(CommandTable& table) { table.bind("agent_task_list", list_tasks); }

}  // namespace norva::commands
