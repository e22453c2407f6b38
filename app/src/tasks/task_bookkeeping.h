#pragma once

#include <string_view>

#include "tasks/task_snapshot.h"

// Recording an ended run in the task's conversation. Best effort: every
// failure is swallowed, and the snapshot and tasks.json are not touched.
namespace norva::tasks {

// Records the run of `run_dir` in the conversation of `session_dir` (when
// the snapshot has both) with the user text current_message, else task.
void sync_task_conversation(const AgentTaskSnapshot& snapshot, std::string_view fallback_text,
                            std::string_view status);

// Marks the run as "interrupted" with the reason in its run.json, then
// records it in the conversation with "[task interrupted: <reason>]".
void mark_task_interrupted(const AgentTaskSnapshot& snapshot, std::string_view reason);

}  // namespace norva::tasks
