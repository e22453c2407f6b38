#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::agent {

// One ended run of a conversation.
struct Run {
  std::string user;     // the message that started the run
  std::string run_dir;  // the run directory, as text
  std::string status;   // "completed", "failed", "cancelled" or "interrupted"
  std::uint64_t timestamp_ms = 0;
  // The answer to show when the run directory holds no report.md; never "".
  std::optional<std::string> assistant_fallback;

  bool operator==(const Run&) const = default;
};

// The persisted record of one agent task across its turns, in
// <conversation dir>/conversation.json (formerly session.json).
struct Conversation {
  std::optional<std::string> model;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::vector<Run> runs;  // ended runs, oldest first
  // In memory only.
  std::string id;
  std::filesystem::path dir;

  // Writes conversation.json crash-safely and then removes a legacy
  // session.json. A failure is logged, never thrown; the file keeps its old
  // content.
  void save() const;
  // The same, but a failed write throws its Error.
  void save_checked() const;

  // The directory for the run started by `message`:
  // "turn-NN_<slug>" with NN one past the recorded runs, "_2", "_3", ... when
  // taken. Creates nothing.
  std::filesystem::path next_run_dir(std::string_view message) const;
  // The run folder for the run started by `message`, made (as next_run_dir
  // names it) and its identity recorded in run_folders.jsonl, so that
  // readers hold it to the folder made here from the first (once a
  // conversation records its run folders, one it does not name is refused).
  // Throws Error when the folder cannot be made or its identity recorded.
  std::filesystem::path start_run(std::string_view message) const;

  // Records an ended run and saves. The fallback is dropped when empty, and
  // when the run completed and left a report.md that is not empty.
  void finish_run(std::string_view user, std::string_view fallback,
                  const std::filesystem::path& run_dir, std::string_view status);
};

// The record text as written: keys model, created_at_ms, updated_at_ms, runs
// in that order, two-space indent, no trailing line break.
std::string serialize_conversation(const Conversation& conversation);
// Reads the record (keys in any order, unknown keys ignored). Throws Error on
// a missing required key, a wrong type, a duplicate key or trailing text.
Conversation parse_conversation(std::string_view text);

// The final name of the path as text ("a/b/" gives "b"), or "session" when
// there is none (a root, a path ending in "..") or it is not valid UTF-8.
std::string session_path_string(const std::filesystem::path& path);

// The conversation's id: session_path_string of its directory.
std::string conversation_id_from_dir(const std::filesystem::path& dir);

// Creates the directory (with parents) and an empty conversation, and saves
// it. Throws Error when the directory cannot be created or the record cannot
// be written (a task without its record could not run).
Conversation create_conversation_session(const std::filesystem::path& dir,
                                         const std::optional<std::string>& model);

// Reads conversation.json, or session.json when conversation.json cannot be
// read. Text that is not a valid record fails without trying session.json.
Conversation load_conversation_session(const std::filesystem::path& dir);

}  // namespace norva::agent
