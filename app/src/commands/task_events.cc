#include "commands/task_events.h"

#include "timeline/event_kinds.h"
#include "timeline/task_timeline.h"

namespace norva::commands {

void emit_task_event(const shell::AppHandle& app, const tasks::AgentTaskRegistry* registry, std::string_view task_id,
                     std::string_view kind, std::string text, std::optional<tasks::AgentTaskSnapshot> snapshot) {
  tasks::AgentTaskEventKind payload = timeline::event_kind_from_text(kind, std::move(text));
  // A failure says in its code what the task's record says.
  if (auto* failed = std::get_if<tasks::event_kinds::Failed>(&payload); failed && snapshot) {
    failed->coded = snapshot->error_coded;
  }
  publish_task_event(app, registry, task_id, std::move(payload), std::move(snapshot));
}

void publish_task_event(const shell::AppHandle& app, const tasks::AgentTaskRegistry* registry,
                        std::string_view task_id, tasks::AgentTaskEventKind kind,
                        std::optional<tasks::AgentTaskSnapshot> snapshot) {
  std::optional<tasks::AgentTaskEvent> event;
  if (registry != nullptr) event = registry->record_event(task_id, kind, snapshot, timeline::task_timeline_size);
  if (!event) event = tasks::AgentTaskEvent::unnumbered(std::string(task_id), std::move(kind), std::move(snapshot));
  // Emitted after the task's event lock is released: two events of one task
  // may arrive in either order; their sequence numbers tell the order.
  app.emit(kTaskEventName, event->json_text());
}

}  // namespace norva::commands
