#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/runs/notes.h"
#include "agent/tools/run_state.h"
#include "agent/tools/seen_set.h"
#include "agent/tools/tool_progress.h"
#include "agent/tools/verified_recovery.h"

namespace norva::agent {

// A change of one video item of an archived note. `index` counts only the
// note's media items whose "kind" is "video", from 0; an absent status or
// error removes that key, an absent src leaves `src` alone.
struct ArchivedVideoUpdate {
  std::uint64_t index = 0;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> src;
};

// Which notes a context has read, and how deeply: note id -> (level, flag).
using ProcessedNotes = std::map<std::string, std::pair<std::string, bool>>;

// The context through which a tool call reaches its run: the run directory,
// numbered artifact files, the run state, the note archive, the entity ids
// and the call's progress events.
//
// The step loop owns one context per run and copies it for every call; the
// copies share every guarded member (artifact counter, entity ids, note
// archive, loaded skills, recovery state, enabled names), while the call's
// own fields (tool name, step, event sink, stop token) are per copy. Each
// guarded member has its own lock and no operation holds two at once.
class ToolContext {
 public:
  // The run's context; the note archive is seeded from the run directory's
  // notes.json (notes without a key are dropped).
  ToolContext(std::string session_id, std::filesystem::path run_dir);

  // --- per-run and per-call fields ---
  const std::string& session_id() const { return session_id_; }
  const std::string& run_id() const { return session_id_; }
  // The text under which every site's login wait of this run registers with
  // the login-wait registry: the run's id, so one run's waits share an entry.
  const std::string& login_wait_key() const { return session_id_; }
  const std::filesystem::path& run_dir() const { return run_dir_; }
  const std::string& tool_name() const { return tool_name_; }
  // The model's id of the call this copy serves; empty outside a model's call
  // (a command-line tool run).
  const std::string& call_id() const { return call_id_; }
  std::uint32_t step() const { return step_; }
  std::optional<std::uint64_t> notes_generation() const { return notes_generation_; }
  const std::optional<std::string>& run_option() const { return run_option_; }
  // The folder of a site-tool command run, when the runner set one.
  const std::optional<std::filesystem::path>& tool_dir() const { return tool_dir_; }
  // Where a call's own files go: the tool folder when set, else the run dir.
  const std::filesystem::path& output_dir() const { return tool_dir_ ? *tool_dir_ : run_dir_; }
  const std::shared_ptr<RunState>& run_state() const { return run_state_; }
  // Requested when the call is abandoned (the run was cancelled).
  std::stop_token stop_token() const { return stop_token_; }
  // The per-run counter that the site-tool runner hands its calls; replaced
  // by a fresh one at 0 whenever a tool folder is set.
  const std::shared_ptr<std::atomic<std::uint64_t>>& call_counter() const { return call_counter_; }
  SeenSet& enabled_names() const { return shared_->enabled_names; }

  ToolContext with_run_state(std::shared_ptr<RunState> run_state) const;
  ToolContext with_run_option(std::optional<std::string> option) const;
  ToolContext with_tool_dir(std::optional<std::filesystem::path> dir) const;
  ToolContext with_event_sink(std::optional<ToolEventSender> sink) const;
  ToolContext with_notes_generation(std::optional<std::uint64_t> generation) const;
  ToolContext with_tool_name(std::string tool_name) const;
  ToolContext with_call_id(std::string call_id) const;
  ToolContext with_step(std::uint32_t step) const;
  ToolContext with_stop_token(std::stop_token stop) const;
  // What keeps the run's folders guarded (util/beneath.h): held by every
  // copy of the context, so work a call leaves running in the background
  // keeps the guards until it ends.
  ToolContext with_folder_guards(std::shared_ptr<const void> guards) const;

  // --- artifacts ---
  // Reserves "<run_dir>/<subdir>/NNN_<name><extension>" with the run's next
  // artifact number and creates its folder; the caller writes the file.
  std::filesystem::path write_artifact(std::string_view name, std::string_view extension,
                                       std::string_view subdir) const;
  std::filesystem::path artifact_path(std::string_view name, std::string_view extension,
                                      std::string_view subdir) const {
    return write_artifact(name, extension, subdir);
  }
  std::filesystem::path reserve_artifact_path(std::string_view name, std::string_view extension,
                                              std::string_view subdir) const {
    return write_artifact(name, extension, subdir);
  }
  // Registers a written file in the run state (when attached) and returns its
  // path as the run shows it (relative to the run dir when inside it).
  std::string record_artifact(const std::filesystem::path& path, std::string kind,
                              std::string format, std::string title, nlohmann::json metadata,
                              const std::optional<nlohmann::json>& entity,
                              std::string_view tool) const;
  // Writes the value as a numbered JSON artifact and registers it with the
  // name as its kind and the value as its entity. Throws Error on failure.
  std::string write_json_artifact(std::string_view name, const nlohmann::json& value,
                                  std::string_view subdir, std::string_view tool,
                                  std::string format, std::string title,
                                  nlohmann::json metadata) const;

  // --- entity ids ---
  void record_entity(const std::vector<std::string>& ids) const;
  std::vector<std::string> entity_ids() const;

  // --- progress ---
  // Never blocks and never fails; without a sink the event is dropped.
  void emit_event(ToolProgress event) const;

  // --- note archive ---
  std::vector<NoteEntry> note_archive() const;
  // Stores the note under the key (replacing in place, else appending) and
  // saves notes.json; a failed save is logged and the change kept in memory.
  void persist_note_archive(const std::string& key, nlohmann::json value) const;
  // Changes the stored note under the key and saves notes.json. False when
  // the key is empty or absent (nothing saved) or the save failed.
  bool update_note_archive_with(const std::string& key,
                                const std::function<void(nlohmann::json&)>& change) const;
  // Folds a newer copy of the post into the stored one (merge_post_fields).
  bool update_note_archive(const std::string& key, const nlohmann::json& patch) const;
  // Merges comments into the stored post and marks it "deep".
  bool update_note_archive_comments(const std::string& key, const nlohmann::json& comments) const;
  // Sets (or, when nothing is given, removes) the `status` and `error` of the
  // stored post's first video item.
  bool update_note_archive_media_status(const std::string& key, const std::optional<std::string>& status,
                                        const std::optional<std::string>& error) const;
  // Points the stored post's first video item at a saved file and clears its
  // `status` and `error`; a post without a video item is still saved.
  bool update_note_archive_video_source(const std::string& key, const std::string& src) const;
  // Applies the update to the note's video item number `index` (a note with
  // fewer videos is left as it is) and saves notes.json either way. A src
  // also marks the note "saved", and the first video moves to the front of
  // "media" when it gets one. True when the note is archived, whether or not
  // the save succeeded (a failed save is logged; memory keeps the change).
  bool update_archived_video(const std::string& note_id, const ArchivedVideoUpdate& update) const;

  // --- loaded skills ---
  void mark_skill_loaded(std::string_view name) const;
  // True when the skill was read at a step before the current one.
  bool skill_loaded_before(std::string_view name) const;
  bool skill_loaded_earlier(std::string_view name) const { return skill_loaded_before(name); }
  void clear_loaded_skills() const;

  // --- recovery evidence ---
  std::optional<VerifiedRecovery> verified_recovery() const;
  // Clears the verified recovery and its pending failure when the current
  // one equals `used`.
  void consume_verified_recovery(const VerifiedRecovery& used) const;
  void clear_verified_recovery(const VerifiedRecovery& used) const { consume_verified_recovery(used); }
  // Guarded read-modify access for the code that observes tool outcomes.
  void update_recovery_state(const std::function<void(RecoveryState&)>& change) const;

  // --- processed notes ---
  void update_processed_notes(const std::function<void(ProcessedNotes&)>& change) const;

 private:
  struct Shared {
    SeenSet enabled_names;
    std::mutex artifact_mutex;
    std::uint32_t artifact_counter = 0;  // guarded by artifact_mutex
    std::mutex entity_mutex;
    std::vector<std::string> entity_ids;  // guarded by entity_mutex
    // Held across the save of notes.json, so saves of one run never overlap.
    std::mutex notes_mutex;
    std::vector<NoteEntry> note_archive;  // guarded by notes_mutex
    std::mutex skills_mutex;
    std::map<std::string, std::uint32_t> loaded_skills;  // guarded by skills_mutex
    std::mutex recovery_mutex;
    RecoveryState recovery;  // guarded by recovery_mutex
    std::mutex processed_mutex;
    ProcessedNotes processed_notes;  // guarded by processed_mutex
  };

  void save_archive_locked(const std::string& key, std::string_view failure_message,
                           bool& saved) const;

  std::shared_ptr<Shared> shared_;
  std::optional<std::uint64_t> notes_generation_;
  std::string session_id_;
  std::filesystem::path run_dir_;
  std::string tool_name_;
  std::string call_id_;
  std::optional<std::string> run_option_;
  std::optional<std::filesystem::path> tool_dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> call_counter_;
  std::shared_ptr<RunState> run_state_;
  std::optional<ToolEventSender> event_sink_;
  std::uint32_t step_ = 0;
  std::stop_token stop_token_;
  std::shared_ptr<const void> folder_guards_;
};

}  // namespace norva::agent
