#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tasks/task_snapshot.h"

// What the task read commands gather beyond the registry: the notes of all of
// a task's runs, folded by note id, with their media paths made absolute.
namespace norva::commands {

// Rewrites the note's relative media `src` and `poster` paths against the run
// directory (joined with the note's `media_dir` when it is set). Web and
// "asset:" addresses and absolute paths stay as they are. Never fails.
void resolve_note_media_paths(nlohmann::json& note, const std::filesystem::path& run_dir);

// The notes of every run of the task in order; a note id seen again is merged
// into the first note with that id, which keeps its place. Notes without a
// non-empty string note_id are left out.
nlohmann::json task_notes(const tasks::AgentTaskSnapshot& task);

}  // namespace norva::commands
