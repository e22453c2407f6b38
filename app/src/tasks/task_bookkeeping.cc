#include "tasks/task_bookkeeping.h"

#include <fmt/format.h>

#include "agent/runs/conversation.h"
#include "tasks/run_summary.h"
#include "util/log.h"

namespace norva::tasks {

void sync_task_conversation(const AgentTaskSnapshot& snapshot, std::string_view fallback_text,
                            std::string_view status) {
  if (!snapshot.session_dir || !snapshot.run_dir) return;
  try {
    auto conversation = agent::load_conversation_session(*snapshot.session_dir);
    const std::string& user = snapshot.current_message ? *snapshot.current_message : snapshot.task;
    conversation.finish_run(user, fallback_text, std::filesystem::path(*snapshot.run_dir), status);
  } catch (const std::exception& e) {
    log::logger("norva_app::tasks")
        ->debug("conversation not updated task_id={} error={}", snapshot.task_id, e.what());
  }
}

void mark_task_interrupted(const AgentTaskSnapshot& snapshot, std::string_view reason) {
  if (snapshot.run_dir) {
    try {
      update_run_status(*snapshot.run_dir, kStatusInterrupted, std::string(reason));
    } catch (const std::exception& e) {
      log::logger("norva_app::tasks")
          ->debug("run.json not updated task_id={} error={}", snapshot.task_id, e.what());
    }
  }
  sync_task_conversation(snapshot, fmt::format("[task interrupted: {}]", reason), kStatusInterrupted);
}

}  // namespace norva::tasks
