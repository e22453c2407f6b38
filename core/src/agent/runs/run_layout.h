#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

// What norva keeps in a run folder and in the conversation folder around it:
// one table, read by the agent loop (what a run's start makes), the shell
// sandbox (what it binds read-only over the writable folder), its size cap
// (what it never counts or removes) and publish_artifact (what is never a
// deliverable).
//
// A run folder is the working folder of the run's shell commands and stays
// writable to them; every name below is norva's. The run's start makes each
// of them before any tool runs, so each is bound read-only from the first
// command on and no name is one a command took first. Everything else in the
// run folder is what the commands wrote.
namespace norva::agent {

enum class RunEntryKind {
  Folder,       // made empty by the run's start
  Placeholder,  // a file the start writes as `placeholder`, replaced later
  Record,       // a file the start writes with its content (run.json)
};

struct RunFolderEntry {
  std::string_view name;
  RunEntryKind kind;
  // norva's account of the run itself, written by norva alone and never a
  // deliverable of the run's; the other entries hold what its tools saved.
  bool run_record;
  // A placeholder is valid in its own format, so a run killed at any moment
  // leaves records that parse; an empty report.md is "no answer yet".
  std::string_view placeholder = {};
};

inline constexpr RunFolderEntry kRunFolderLayout[] = {
    {"report.md", RunEntryKind::Placeholder, true, ""},
    {"run.json", RunEntryKind::Record, true},
    {"trace.json", RunEntryKind::Placeholder, true, "{}"},
    {"notes.json", RunEntryKind::Placeholder, true, "[]"},
    // The run's sign-in requests and their ends, as the window shows them.
    {"sign_in.json", RunEntryKind::Placeholder, true, "[]"},
    // How a browser lost during the run was recovered, as the window shows it.
    {"recovery.json", RunEntryKind::Placeholder, true, "[]"},
    {"llm", RunEntryKind::Folder, true},
    {"tools", RunEntryKind::Folder, true},
    // Published deliverables (publish_artifact links them in).
    {"outputs", RunEntryKind::Folder, false},
    // What the site tools save: numbered artifacts, statistics, media, debug
    // snapshots and a search's media manifest.
    {"artifacts", RunEntryKind::Folder, false},
    {"stats", RunEntryKind::Folder, false},
    {"site_media", RunEntryKind::Folder, false},
    {"snapshots", RunEntryKind::Folder, false},
    {"media_manifest.json", RunEntryKind::Placeholder, false, "[]"},
};

// Written after the run's end, when its trace is handed to telemetry: not
// made at the start (its presence means "staged"), so it holds the trace's
// own ids and a marker without them is not norva's.
inline constexpr std::string_view kTraceStagedMarker = ".trace-staged";

// norva's records in a conversation folder beside its run folders ("turn-NN_
// ..."): the conversation, its legacy name, and the identities of its run
// folders (agent/runs/run_folder.h).
inline constexpr std::string_view kConversationRecords[] = {"conversation.json", "session.json",
                                                            "run_folders.jsonl"};

inline const RunFolderEntry* run_folder_entry(std::string_view name) {
  const auto* it = std::find_if(std::begin(kRunFolderLayout), std::end(kRunFolderLayout),
                                [&](const RunFolderEntry& entry) { return entry.name == name; });
  return it == std::end(kRunFolderLayout) ? nullptr : it;
}

inline bool is_conversation_record(std::string_view name) {
  return std::find(std::begin(kConversationRecords), std::end(kConversationRecords), name) !=
         std::end(kConversationRecords);
}

}  // namespace norva::agent
