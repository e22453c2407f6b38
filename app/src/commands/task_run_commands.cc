#include "commands/command_table.h"
#include "commands/task_events.h"
#include "runner/task_control.h"

namespace norva::commands {

namespace {

runner::TaskControl task_control(const shell::AppHandle& app) {
  runner::TaskControl control;
  control.registry = app.registry();
  control.emit = [app](std::string_view task_id, std::string_view kind, std::string text,
                       std::optional<tasks::AgentTaskSnapshot> snapshot) {
    emit_task_event(app, &app.registry(), task_id, kind, std::move(text), std::move(snapshot));
  };
  control.telemetry = app.telemetry();
  control.runtime = app.runtime();
  control.spawn = [app](std::function<void(std::stop_token)> work) { app.spawn(std::move(work)); };
  return control;
}

}  // namespace

// Binds agent_task_cancel and agent_task_delete.
void register_task_run_commands(CommandTable& table) {
  table.bind("agent_task_cancel", [](CommandContext& call) {
    return CommandReply::json_text(runner::agent_task_cancel(task_control(call.app), call.args.string("taskId")));
  });
  table.bind("agent_task_delete", [](CommandContext& call) {
    runner::agent_task_delete(task_control(call.app), call.args.string("taskId"));
    return CommandReply::null();
  });
}

}  // namespace norva::commands
