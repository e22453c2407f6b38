#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/beneath.h"

// A run folder as norva made it, also after a restart.
//
// A run folder is its commands' working folder; the sandbox binds it onto
// itself so that they cannot rename or replace it, and norva guards it while
// the run and its background work go on (util/beneath.h). Its identity,
// taken when the run started, is kept beside it in its conversation's
// run_folders.jsonl, which the sandbox binds read-only like every record of
// the conversation: readers and late writers (the task list and views,
// history, exports, trace staging, a run's finish) hold the folder to that
// identity, and a folder put in its place is refused.
namespace norva::agent {

// One JSON object a line, appended at each run's start: {"run": <folder
// name>, "device": N, "inode": N, "birth_ns": N}; a later line for a name
// holds over an earlier one, a line that does not parse is skipped.
inline constexpr std::string_view kRunFoldersFile = "run_folders.jsonl";

// The identities the conversation open at `conversation` recorded, by run
// folder name. Never fails: an unreadable record gives none.
std::map<std::string, fs::FolderIdentity> read_run_folder_identities(const fs::Folder& conversation);

// The conversation folder around `run_dir`: its parent when that holds
// conversation.json (or the legacy session.json) as a regular file.
std::optional<std::filesystem::path> conversation_of_run(const std::filesystem::path& run_dir);

// Records `identity` for `run_dir` in its conversation's run_folders.jsonl,
// appended and flushed beneath the conversation folder. Nothing
// for a run folder outside a conversation. Throws Error when the record
// cannot be written.
void record_run_folder_identity(const std::filesystem::path& run_dir, const fs::FolderIdentity& identity);

// The identity recorded for `run_dir`; nothing when none was (a run folder
// outside a conversation, or one an earlier norva made). Never fails.
std::optional<fs::FolderIdentity> recorded_run_folder_identity(const std::filesystem::path& run_dir);

// Guards `run_dir` for the caller's scope: with its recorded identity, else
// (none recorded, in a conversation without run_folders.jsonl: one an
// earlier norva made) with the one it has now. Refused (no folder matches)
// are a run folder that a conversation's run_folders.jsonl does not name
// (unless this process made it and records it now: a run starting) and a
// recorded identity without a birth time where the file system gives birth
// times: norva writes neither, so the record was emptied or rewritten by
// another hand. While the guard lives, reads and
// writes through util/fs.h beneath it follow no link, read only regular
// files, never wait on a FIFO, and fail with "<run_dir> was moved or
// replaced since norva made it; nothing is read or written through it" when
// the folder at the path is not the one recorded (or, with no record, is a
// link or anything but a folder). Nothing for an empty path, or for a run
// folder neither recorded nor there.
std::optional<fs::FolderGuard> guard_run_folder(const std::filesystem::path& run_dir);

// Throws that error when the guarded `run_dir` is not the folder recorded.
void check_run_folder(const std::filesystem::path& run_dir);

}  // namespace norva::agent
