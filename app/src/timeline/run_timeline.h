#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/task_event.h"
#include "tasks/task_snapshot.h"

// The events of one agent run, read back from its run directory.
namespace norva::timeline {

// started, then per model step: step, reasoning, answers, each tool call
// with the sign-in requests it made and its result or error (none while the
// call is under way), API errors; done when the run completed. The
// events carry the snapshot's task id, no snapshot and sequence and time 0.
// A directory without a readable run.json gives no event. Never fails.
std::vector<tasks::AgentTaskEvent> timeline_from_run_dir(const tasks::AgentTaskSnapshot& snapshot,
                                                         const std::filesystem::path& run_dir);

// How a run that failed ended, from its run.json (read in the folder norva
// made for it): its error, with the error's code when it has one. Nothing
// for a run that did not fail or whose record names no error.
std::optional<tasks::event_kinds::Failed> run_failure(const std::filesystem::path& run_dir);

// The parsed file, or nothing when it cannot be read or parsed.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// The step records "<N>.response.json" of a run's llm folder with their step
// numbers, in listing order; unreadable entries and other names are skipped.
std::vector<std::pair<std::uint32_t, nlohmann::json>> llm_response_records(const std::filesystem::path& llm_dir);

// "<N>" of "<N>.response.json" (an optional "+" accepted), nothing for any
// other name.
std::optional<std::uint32_t> response_record_step(std::string_view file_name);

}  // namespace norva::timeline
