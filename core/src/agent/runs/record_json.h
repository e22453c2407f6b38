#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/fs.h"

// The form and the crash-safe write shared by every record of a run
// directory (run.json, model and tool records, notes.json, conversation.json).
namespace norva::agent {

// Pretty-printed with two-space indentation, members in ascending byte order
// of their keys, no trailing line break. Invalid UTF-8 in a string is
// replaced rather than failing the record.
std::string format_record_json(const nlohmann::json& value);

// Creates the missing parent folders, writes the bytes to a temporary file
// beside the path and renames it over the path (fs::write_file_atomic). The
// old file is never deleted first, so after a crash of the program at any
// point the path holds either the old or the new record in full. Records that
// must also survive a power cut (the conversation, the notes, the final
// run.json) are flushed to disk as well; the many records of each step are
// not, as the flushes would dominate the step's cost. Throws Error on failure
// (the temporary file is then removed).
void write_record_bytes(const std::filesystem::path& path, const std::string& bytes,
                        fs::Durability durability = fs::Durability::PowerLoss);

void write_record_json(const std::filesystem::path& path, const nlohmann::json& value,
                       fs::Durability durability = fs::Durability::PowerLoss);

// The current time in RFC 3339, UTC, with the offset "+00:00" and as many
// fractional digits as needed (none, 3, 6 or 9).
std::string now_rfc3339();

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_millis_now();

namespace detail {
// Runs between the complete write of the temporary file and the rename, so a
// test can end the process there and prove that nothing is lost.
void set_before_rename_hook_for_testing(std::function<void()> hook);
}  // namespace detail

}  // namespace norva::agent
