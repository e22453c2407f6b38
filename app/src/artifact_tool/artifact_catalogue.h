#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifact_tool/file_identity.h"
#include "tasks/task_snapshot.h"

// The deliverable files of a task: what its runs left in the `outputs` and
// `artifacts` folders of each run directory. Every artifact command lists
// afresh and accepts only a path of the current listing.
namespace norva::artifact_tool {

inline constexpr std::uint64_t kTextPreviewLimit = 4ull << 20;
inline constexpr std::uint64_t kMediaPreviewLimit = 24ull << 20;
inline constexpr std::uint64_t kSpreadsheetPreviewLimit = 12ull << 20;

struct ArtifactRecord {
  // The identity of the file as the listing opened it. Only the identity is
  // kept, not the descriptor: a task with thousands of files would otherwise
  // run out of descriptors and files would silently drop out of the list.
  FileIdentity identity;
  std::string name;
  std::string path;           // canonical absolute path
  std::string relative_path;  // below the run directory, "/"-separated: outputs/report.md
  std::string kind;           // upper-case extension, "FILE" without one
  std::string version;        // "<identity token>:<size>:<mtime ns>"
  std::optional<std::string> preview_kind;
  std::uint64_t turn_index = 0;
  std::uint64_t size_bytes = 0;
};

// The front end's view: turn_index, name, path, relative_path, kind,
// size_bytes, version, preview_kind (null when none).
nlohmann::ordered_json artifact_record_json(const ArtifactRecord& record);

// The upper-case kind of a file name ("FILE" without an extension or with an
// empty one) and its preview kind under the size limits.
std::string artifact_kind(const std::string& name);
std::optional<std::string> artifact_preview_kind(const std::string& name, std::uint64_t size_bytes);

// Lists the task's artifacts, sorted by turn and then relative path. Never
// fails: what cannot be read or does not pass a check (a link, a file with
// more than one hard link) is left out.
std::vector<ArtifactRecord> list_task_artifacts(const tasks::AgentTaskSnapshot& snapshot);

// The record whose path equals the requested one byte for byte. Throws Error
// "artifact is not part of this task".
ArtifactRecord find_task_artifact(std::vector<ArtifactRecord> records, const std::string& path);

// Opens the listed file for reading and proves it is still the file the
// listing saw, at the same canonical path, with no other hard link. Throws
// Error with the message.
UniqueFd open_listed_artifact(const ArtifactRecord& record);

// Shows the file selected in the desktop's file manager and waits for the
// launcher; closes `file` in every case. Throws Error with the message.
void reveal_in_file_manager(const std::string& path, UniqueFd file);

}  // namespace norva::artifact_tool
