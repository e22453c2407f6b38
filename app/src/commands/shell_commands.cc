#include "commands/command_table.h"

namespace norva::commands {

void register_shell_commands(CommandTable& table) {
  table.bind("feishu_cancel_connect", [](CommandContext& call) {
    call.app.feishu().cancel_connect();
    return CommandReply::null();
  });
  table.bind("app_relaunch", [](CommandContext& call) {
    call.app.relaunch();
    return CommandReply::null();
  });
}

}  // namespace norva::commands
