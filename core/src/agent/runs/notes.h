#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The run's collected notes (posts) in notes.json of its run directory.
namespace norva::agent {

using NoteEntry = std::pair<std::string, nlohmann::json>;

// The notes of a run directory's notes.json: the elements of an array, or the
// values of an object in ascending byte order of their keys. Never fails: a
// missing or unreadable file gives no notes; a file that does not parse or
// has another shape gives no notes and a warning.
std::vector<nlohmann::json> load_notes_json(const std::filesystem::path& run_dir);

// Writes the archive as a JSON array in the record form; an object without
// `note_id` gets its archive id there. The file is replaced atomically.
// Throws Error on failure; the previous notes.json then stays intact.
void save_notes_json(const std::filesystem::path& run_dir, const std::vector<NoteEntry>& notes);

// The archive key of a note: the trimmed string of the first of `note_id`,
// `id`, `url` that is present at all. A present member that is not a
// non-blank string means the note has no key.
std::optional<std::string> note_key(const nlohmann::json& note);

// The loaded notes that have a key, in file order; notes with the same key
// are all kept.
std::vector<NoteEntry> load_run_notes(const std::filesystem::path& run_dir);

}  // namespace norva::agent
