#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/types.h"

// Folding a long history into one compacted-context message, so the model
// keeps the gist of earlier turns, artifacts and read pages while only the
// most recent messages stay verbatim. Full data always stays in the run
// directory.
namespace norva::agent {

enum class EarlierHistory { No, Yes };

// Folds every message before the kept tail (except the current task message)
// when the history holds more than `threshold` messages. The new history is:
// the task message, the compacted-context message, the tail (with a reminder
// of the current task when the run continues a conversation). Sets
// `task_index` to 0 and returns true when it folded; false (nothing changed)
// when `keep` is 0, not below `threshold`, or the history is short enough.
bool compact_history(std::vector<llm::ChatMessage>& history, std::size_t threshold, std::size_t keep,
                     std::size_t& task_index, EarlierHistory earlier);

// One folded turn: the request (when given) and the report excerpt, with the
// note and artifact links found in the whole report.
std::string compacted_turn_excerpt(const std::optional<std::string>& request, std::string_view report);

// Trimmed; longer than n characters: the first n, then a note that the full
// report remains in the run artifact.
std::string truncate_report_text(std::string_view text, std::size_t n);
// Not trimmed; longer than n characters: the first n, then "…".
std::string cut_with_ellipsis(std::string_view text, std::size_t n);

}  // namespace norva::agent
