#include "agent/runs/notes.h"

#include <algorithm>
#include <array>

#include "agent/runs/record_json.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/utf8_text.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::agent {
namespace {

constexpr const char* kNotesFile = "notes.json";

auto notes_log() { return log::logger("norva_core::agent::notes"); }

}  // namespace

std::vector<nlohmann::json> load_notes_json(const std::filesystem::path& run_dir) {
  const auto path = run_dir / kNotesFile;
  // The run folder held to the one norva made (a FIFO or a link a command
  // left is refused, never waited on or followed).
  const auto guard = guard_run_folder(run_dir);
  std::string text;
  try {
    auto contents = fs::read_file_if_exists(path);
    if (!contents || !utf8::is_valid(*contents)) return {};
    text = std::move(*contents);
  } catch (const std::exception&) {
    return {};
  }
  nlohmann::json value;
  try {
    value = json::parse_strict(text);
  } catch (const Error& e) {
    notes_log()->warn("failed to parse notes.json; ignoring path={} error={}", path.string(), e.what());
    return {};
  }
  if (value.is_array()) return value.get<std::vector<nlohmann::json>>();
  if (value.is_object()) {
    // nlohmann::json keeps object members sorted by key.
    std::vector<nlohmann::json> notes;
    for (auto& [key, note] : value.items()) notes.push_back(note);
    return notes;
  }
  notes_log()->warn("notes.json is not an object map or array; ignoring path={}", path.string());
  return {};
}

void save_notes_json(const std::filesystem::path& run_dir, const std::vector<NoteEntry>& notes) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [id, note] : notes) {
    nlohmann::json copy = note;
    if (copy.is_object() && !copy.contains("note_id")) copy["note_id"] = id;
    array.push_back(std::move(copy));
  }
  write_record_json(run_dir / kNotesFile, array);
}

std::optional<std::string> note_key(const nlohmann::json& note) {
  if (!note.is_object()) return std::nullopt;
  static constexpr std::array<const char*, 3> kKeyMembers = {"note_id", "id", "url"};
  for (const char* member : kKeyMembers) {
    const auto it = note.find(member);
    if (it == note.end()) continue;
    if (!it->is_string()) return std::nullopt;
    const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::vector<NoteEntry> load_run_notes(const std::filesystem::path& run_dir) {
  std::vector<NoteEntry> entries;
  for (auto& note : load_notes_json(run_dir)) {
    if (auto key = note_key(note)) entries.emplace_back(std::move(*key), std::move(note));
  }
  return entries;
}

}  // namespace norva::agent
