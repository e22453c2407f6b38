#include "commands/task_reads.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/runs/notes.h"
#include "agent/tools/post_merge.h"
#include "timeline/task_timeline.h"
#include "util/unicode.h"

namespace norva::commands {

namespace {

bool keeps_its_address(std::string_view value) {
  return value.starts_with("https://") || value.starts_with("http://") || value.starts_with("asset:") ||
         std::filesystem::path(value).is_absolute();
}

}  // namespace

void resolve_note_media_paths(nlohmann::json& note, const std::filesystem::path& run_dir) {
  if (!note.is_object()) return;
  std::filesystem::path base = run_dir;
  if (const auto dir = note.find("media_dir"); dir != note.end() && dir->is_string()) {
    if (const auto& name = dir->get_ref<const std::string&>(); !name.empty()) base /= name;
  }
  const auto media = note.find("media");
  if (media == note.end() || !media->is_array()) return;
  for (auto& item : *media) {
    if (!item.is_object()) continue;
    for (const char* key : {"src", "poster"}) {
      const auto member = item.find(key);
      if (member == item.end() || !member->is_string()) continue;
      const std::string value = member->get<std::string>();
      if (value.empty() || keeps_its_address(value)) continue;
      *member = unicode::to_valid_utf8((base / value).string());
    }
  }
}

nlohmann::json task_notes(const tasks::AgentTaskSnapshot& task) {
  std::unordered_map<std::string, nlohmann::json> by_id;
  std::vector<std::string> order;
  for (const auto& turn : timeline::load_task_timeline(task)) {
    for (nlohmann::json& note : agent::load_notes_json(turn.path)) {
      agent::shape_media_field(note);
      resolve_note_media_paths(note, turn.path);
      const auto id = note.is_object() ? note.find("note_id") : note.end();
      if (id == note.end() || !id->is_string()) continue;
      const std::string key = id->get<std::string>();
      if (key.empty()) continue;
      if (auto stored = by_id.find(key); stored != by_id.end()) {
        agent::merge_post_fields(stored->second, note);
      } else {
        order.push_back(key);
        by_id.emplace(key, std::move(note));
      }
    }
  }
  nlohmann::json notes = nlohmann::json::array();
  for (const std::string& id : order) notes.push_back(std::move(by_id.at(id)));
  return notes;
}

}  // namespace norva::commands
