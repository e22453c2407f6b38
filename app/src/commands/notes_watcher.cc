#include "agent/tools/notes_registry.h"
#include "commands/task_events.h"
#include "commands/watchers.h"

namespace norva::commands {

void watch_notes(const shell::AppHandle& app, std::stop_token stop) {
  auto receiver = agent::subscribe_notes_updated();
  while (!stop.stop_requested()) {
    auto received = receiver.recv(Deadline::never(), stop);
    switch (received.status) {
      case RecvStatus::Ok: {
        nlohmann::ordered_json payload;
        payload["run_dir"] = received.value->run_dir;
        payload["note_id"] = received.value->note_id;
        app.emit(kNotesUpdatedEventName, payload);
        break;
      }
      case RecvStatus::Lagged:
        break;  // the lost changes are skipped
      default:
        return;  // closed or stopped
    }
  }
}

void spawn_notes_watcher(const shell::AppHandle& app) {
  // Holds one pool worker for the life of the application; the pool's stop
  // token ends it when the application goes away.
  app.spawn([app = app](std::stop_token stop) { watch_notes(app, std::move(stop)); });
}

}  // namespace norva::commands
