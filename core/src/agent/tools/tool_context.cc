#include "agent/tools/tool_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/runs/record_json.h"
#include "agent/runs/run_dir.h"
#include "agent/runs/utf8_text.h"
#include "agent/tools/post_merge.h"
#include "util/config.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"

namespace norva::agent {
namespace {

auto tool_context_log() { return log::logger("norva_core::agent::tool_context"); }

// Letters, digits, "-", "." and "_" stay; everything else becomes "_".
std::string safe_extension(std::string_view extension) {
  std::string out;
  for (std::size_t pos = 0; pos < extension.size();) {
    const std::size_t length = utf8::prefix_bytes(extension.substr(pos), 1);
    const std::string_view ch = extension.substr(pos, length);
    out += (ch == "." || ch == "_") ? std::string(ch) : sanitize_name(ch);
    pos += length;
  }
  return out.empty() ? ".bin" : out;
}

// The path as the run shows it: relative to the run dir when it lies inside.
std::string shown_path(const std::filesystem::path& path, const std::filesystem::path& run_dir) {
  auto p = path.begin();
  auto r = run_dir.begin();
  for (; r != run_dir.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return utf8::to_valid_lossy(path.string());
  }
  std::filesystem::path relative;
  for (; p != path.end(); ++p) relative /= *p;
  return utf8::to_valid_lossy(relative.string());
}

}  // namespace

ToolContext::ToolContext(std::string session_id, std::filesystem::path run_dir)
    : shared_(std::make_shared<Shared>()),
      session_id_(std::move(session_id)),
      run_dir_(std::move(run_dir)),
      call_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  shared_->note_archive = load_run_notes(run_dir_);
}

ToolContext ToolContext::with_run_state(std::shared_ptr<RunState> run_state) const {
  ToolContext copy = *this;
  copy.run_state_ = std::move(run_state);
  return copy;
}

ToolContext ToolContext::with_run_option(std::optional<std::string> option) const {
  ToolContext copy = *this;
  copy.run_option_ = std::move(option);
  return copy;
}

ToolContext ToolContext::with_tool_dir(std::optional<std::filesystem::path> dir) const {
  ToolContext copy = *this;
  copy.tool_dir_ = std::move(dir);
  copy.call_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return copy;
}

ToolContext ToolContext::with_event_sink(std::optional<ToolEventSender> sink) const {
  ToolContext copy = *this;
  copy.event_sink_ = std::move(sink);
  return copy;
}

ToolContext ToolContext::with_notes_generation(std::optional<std::uint64_t> generation) const {
  ToolContext copy = *this;
  copy.notes_generation_ = generation;
  return copy;
}

ToolContext ToolContext::with_tool_name(std::string tool_name) const {
  ToolContext copy = *this;
  copy.tool_name_ = std::move(tool_name);
  return copy;
}

ToolContext ToolContext::with_call_id(std::string call_id) const {
  ToolContext copy = *this;
  copy.call_id_ = std::move(call_id);
  return copy;
}

ToolContext ToolContext::with_step(std::uint32_t step) const {
  ToolContext copy = *this;
  copy.step_ = step;
  return copy;
}

ToolContext ToolContext::with_stop_token(std::stop_token stop) const {
  ToolContext copy = *this;
  copy.stop_token_ = std::move(stop);
  return copy;
}

ToolContext ToolContext::with_folder_guards(std::shared_ptr<const void> guards) const {
  ToolContext copy = *this;
  copy.folder_guards_ = std::move(guards);
  return copy;
}

std::filesystem::path ToolContext::write_artifact(std::string_view name,
                                                  std::string_view extension,
                                                  std::string_view subdir) const {
  // The counter stays locked until the folder exists, so numbers are handed
  // out in the order the folders are ready.
  std::lock_guard lock(shared_->artifact_mutex);
  const std::uint32_t number = ++shared_->artifact_counter;
  const std::string stem = safe_name(name, "artifact");
  const std::string ext = safe_extension(extension);

  std::filesystem::path dir = run_dir_;
  bool has_component = false;
  for (const auto& component : std::filesystem::path(subdir).relative_path()) {
    const std::string text = component.string();
    if (text.empty() || text == "." || text == "..") continue;
    dir /= safe_name(text, "artifacts");
    has_component = true;
  }
  if (!has_component) dir /= "artifacts";
  try {
    fs::create_folders(dir);  // beneath a guarded run folder, no link followed
  } catch (const std::filesystem::filesystem_error&) {
    // The caller's write reports the missing folder.
  }
  return dir / fmt::format("{:03}_{}{}", number, stem, ext);
}

std::string ToolContext::record_artifact(const std::filesystem::path& path, std::string kind,
                                         std::string format, std::string title,
                                         nlohmann::json metadata,
                                         const std::optional<nlohmann::json>& entity,
                                         std::string_view tool) const {
  std::string shown = shown_path(path, run_dir_);
  if (run_state_) {
    run_state_->record_artifact(shown, std::move(kind), std::move(format),
                                std::string(tool.empty() ? std::string_view(tool_name_) : tool),
                                std::move(title), step_, std::move(metadata), entity);
  }
  return shown;
}

std::string ToolContext::write_json_artifact(std::string_view name, const nlohmann::json& value,
                                             std::string_view subdir, std::string_view tool,
                                             std::string format, std::string title,
                                             nlohmann::json metadata) const {
  const auto path = write_artifact(name, ".json", subdir);
  try {
    write_record_bytes(path, format_record_json(value));
  } catch (Error& e) {
    e.add_context(fmt::format("failed to write artifact {}", path.string()));
    throw;
  }
  return record_artifact(path, std::string(name), std::move(format), std::move(title),
                         std::move(metadata), value, tool);
}

void ToolContext::record_entity(const std::vector<std::string>& ids) const {
  std::lock_guard lock(shared_->entity_mutex);
  for (const auto& id : ids) {
    if (id.empty()) continue;
    if (std::find(shared_->entity_ids.begin(), shared_->entity_ids.end(), id) !=
        shared_->entity_ids.end()) {
      continue;
    }
    shared_->entity_ids.push_back(id);
  }
}

std::vector<std::string> ToolContext::entity_ids() const {
  std::lock_guard lock(shared_->entity_mutex);
  return shared_->entity_ids;
}

void ToolContext::emit_event(ToolProgress event) const {
  if (event_sink_) event_sink_->send(std::move(event));
}

std::vector<NoteEntry> ToolContext::note_archive() const {
  std::lock_guard lock(shared_->notes_mutex);
  return shared_->note_archive;
}

void ToolContext::save_archive_locked(const std::string& key, std::string_view failure_message,
                                      bool& saved) const {
  try {
    save_notes_json(run_dir_, shared_->note_archive);
    saved = true;
  } catch (const std::exception& e) {
    tool_context_log()->warn("{} error={} key={}", failure_message, e.what(), key);
    saved = false;
  }
}

void ToolContext::persist_note_archive(const std::string& key, nlohmann::json value) const {
  if (key.empty()) return;
  std::lock_guard lock(shared_->notes_mutex);
  auto& archive = shared_->note_archive;
  const auto it = std::find_if(archive.begin(), archive.end(),
                               [&](const NoteEntry& entry) { return entry.first == key; });
  if (it != archive.end()) {
    it->second = std::move(value);
  } else {
    archive.emplace_back(key, std::move(value));
  }
  bool saved = false;
  save_archive_locked(key, "failed to persist note archive", saved);
}

bool ToolContext::update_note_archive_with(
    const std::string& key, const std::function<void(nlohmann::json&)>& change) const {
  if (key.empty()) return false;
  std::lock_guard lock(shared_->notes_mutex);
  auto& archive = shared_->note_archive;
  const auto it = std::find_if(archive.begin(), archive.end(),
                               [&](const NoteEntry& entry) { return entry.first == key; });
  if (it == archive.end()) return false;
  change(it->second);
  bool saved = false;
  save_archive_locked(key, "failed to persist updated note archive", saved);
  return saved;
}

bool ToolContext::update_note_archive(const std::string& key, const nlohmann::json& patch) const {
  return update_note_archive_with(key, [&](nlohmann::json& value) { merge_post_fields(value, patch); });
}

bool ToolContext::update_note_archive_comments(const std::string& key, const nlohmann::json& comments) const {
  return update_note_archive_with(key, [&](nlohmann::json& value) { merge_post_comments(value, comments); });
}

namespace {

nlohmann::json* first_video_item(nlohmann::json& record) {
  if (!record.is_object()) return nullptr;
  const auto media = record.find("media");
  if (media == record.end() || !media->is_array()) return nullptr;
  for (auto& item : *media) {
    if (!item.is_object()) continue;
    const auto kind = item.find("kind");
    if (kind != item.end() && kind->is_string() && kind->get_ref<const std::string&>() == "video") return &item;
  }
  return nullptr;
}

}  // namespace

bool ToolContext::update_note_archive_media_status(const std::string& key,
                                                   const std::optional<std::string>& status,
                                                   const std::optional<std::string>& error) const {
  return update_note_archive_with(key, [&](nlohmann::json& value) {
    nlohmann::json* video = first_video_item(value);
    if (video == nullptr) return;
    if (status) {
      (*video)["status"] = *status;
    } else {
      video->erase("status");
    }
    if (error) {
      (*video)["error"] = *error;
    } else {
      video->erase("error");
    }
  });
}

bool ToolContext::update_note_archive_video_source(const std::string& key, const std::string& src) const {
  return update_note_archive_with(key, [&](nlohmann::json& value) {
    nlohmann::json* video = first_video_item(value);
    if (video == nullptr) return;
    (*video)["src"] = src;
    video->erase("status");
    video->erase("error");
  });
}

bool ToolContext::update_archived_video(const std::string& note_id, const ArchivedVideoUpdate& update) const {
  if (note_id.empty()) return false;
  std::lock_guard lock(shared_->notes_mutex);
  auto& archive = shared_->note_archive;
  const auto it = std::find_if(archive.begin(), archive.end(),
                               [&](const NoteEntry& entry) { return entry.first == note_id; });
  if (it == archive.end()) return false;
  nlohmann::json& note = it->second;
  if (note.is_object()) {
    const auto media = note.find("media");
    if (media != note.end() && media->is_array()) {
      std::uint64_t seen = 0;
      std::size_t position = 0;
      for (; position < media->size(); ++position) {
        const auto& item = (*media)[position];
        const auto kind = item.is_object() ? item.find("kind") : item.end();
        if (!item.is_object() || kind == item.end() || *kind != "video") continue;
        if (seen == update.index) break;
        ++seen;
      }
      if (position < media->size()) {
        nlohmann::json& video = (*media)[position];
        if (update.status) {
          video["status"] = *update.status;
        } else {
          video.erase("status");
        }
        if (update.error) {
          video["error"] = *update.error;
        } else {
          video.erase("error");
        }
        if (update.src) {
          video["src"] = *update.src;
          note["saved"] = true;
          // The post's first video leads its media once it is playable.
          if (update.index == 0 && position > 0) {
            nlohmann::json moved = std::move(video);
            media->erase(media->begin() + static_cast<std::ptrdiff_t>(position));
            media->insert(media->begin(), std::move(moved));
          }
        }
      }
    }
  }
  bool saved = false;
  save_archive_locked(note_id, "failed to persist updated note archive", saved);
  return true;
}

void ToolContext::mark_skill_loaded(std::string_view name) const {
  const std::string_view trimmed = utf8::trim(name);
  if (trimmed.empty()) return;
  std::lock_guard lock(shared_->skills_mutex);
  shared_->loaded_skills[std::string(trimmed)] = step_;
}

bool ToolContext::skill_loaded_before(std::string_view name) const {
  const std::string trimmed(utf8::trim(name));
  std::lock_guard lock(shared_->skills_mutex);
  const auto it = shared_->loaded_skills.find(trimmed);
  return it != shared_->loaded_skills.end() && it->second < step_;
}

void ToolContext::clear_loaded_skills() const {
  std::lock_guard lock(shared_->skills_mutex);
  shared_->loaded_skills.clear();
}

std::optional<VerifiedRecovery> ToolContext::verified_recovery() const {
  std::lock_guard lock(shared_->recovery_mutex);
  return shared_->recovery.verified;
}

void ToolContext::consume_verified_recovery(const VerifiedRecovery& used) const {
  std::lock_guard lock(shared_->recovery_mutex);
  auto& recovery = shared_->recovery;
  if (!recovery.verified || !(*recovery.verified == used)) return;
  recovery.verified.reset();
  const PendingToolFailure matching{used.failed_tool, used.operation_signature, used.failed_step};
  if (recovery.pending_failure && *recovery.pending_failure == matching) {
    recovery.pending_failure.reset();
  }
}

void ToolContext::update_recovery_state(const std::function<void(RecoveryState&)>& change) const {
  std::lock_guard lock(shared_->recovery_mutex);
  change(shared_->recovery);
}

void ToolContext::update_processed_notes(
    const std::function<void(ProcessedNotes&)>& change) const {
  std::lock_guard lock(shared_->processed_mutex);
  change(shared_->processed_notes);
}

}  // namespace norva::agent
