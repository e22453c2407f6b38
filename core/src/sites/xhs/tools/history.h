#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

// The Xiaohongshu read history: which notes the agent has read, how deeply,
// which media of them are on disk, recognised and transcribed, and the last
// known note entity. Kept across runs in <norva home>/xhs/history.json.
namespace norva::sites::xhs {

// One note of the history, its members in the order the file lists them.
struct HistoryEntry {
  std::string note_id;
  std::string title;
  std::string author;
  std::string url;
  std::string level;  // "card", "lite" or "deep"; empty before the first read
  bool include_media = false;
  bool downloaded = false;
  bool ocr = false;
  bool transcribed = false;
  std::uint32_t comments_loaded = 0;
  std::uint32_t comments_total = 0;
  std::uint32_t analysis_count = 0;
  std::string first_seen_at;
  std::string last_seen_at;
  // The merged note entity; null when none was recorded. Shared and never
  // changed in place, so copies of the map stay cheap.
  std::shared_ptr<const nlohmann::json> entity;
  // The entity's text in the file, made by the first save that writes it and
  // shared by every copy of the entry, so a save re-serialises only the
  // entities that changed since the last one. Null: made on each save.
  struct EntityText;
  std::shared_ptr<EntityText> entity_text;

  // The entry as the file holds it.
  nlohmann::json to_json() const;
};

// The file's top level: note id -> entry, in byte order of the id.
struct HistoryFile {
  std::map<std::string, HistoryEntry> notes;
};

// "card" 1, "lite" 2, "deep" 3 (trimmed, any ASCII case); anything else 0.
int history_level_rank(std::string_view level);

// Removes every member whose name ends in "_error" from the entity, from its
// `video` object and from each object of its `images`.
void strip_error_fields(nlohmann::json& entity);

// Where the history lives: <norva home>/xhs/history.json. Creates nothing.
std::filesystem::path xhs_history_path();

// Writes the whole map to `path` through history.json.tmp and a rename,
// creating the parent directory. The error of the first step that failed.
std::error_code save_history_file(const std::filesystem::path& path, const std::map<std::string, HistoryEntry>& notes);

class XhsHistory {
  // Only load() makes a history, so each file has one instance.
  struct LoadKey {
    explicit LoadKey() = default;
  };

 public:
  // The one history of the resolved path for the whole process: the file is
  // read by the first load and every later load of that path shares its
  // instance, so tool sets and the artifact clean-up never overwrite each
  // other's records. Never fails: an unreadable file gives an empty history
  // and is moved aside before the first save.
  static std::shared_ptr<XhsHistory> load();

  // Records one read of `entity` (its `note_id` names the note) at `level`.
  void record(const nlohmann::json& entity, std::string_view level, bool include_media);
  std::optional<HistoryEntry> get(std::string_view note_id) const;
  bool has_entity(std::string_view note_id) const;
  // Whether the note was already read well enough for the request.
  bool is_analyzed(std::string_view note_id, std::string_view level, bool include_media, bool downloaded_media,
                   bool recognised_text, bool transcript, std::int64_t min_comments) const;
  // Forgets every recorded media path at or below one of `paths`; the number
  // of notes changed. Writes the file only when something changed.
  std::size_t forget_media(const std::vector<std::filesystem::path>& paths);
  // A copy of the whole map.
  std::map<std::string, HistoryEntry> entries_snapshot() const;

  // Marks the cards (a JSON array of objects with a text "note_id") whose
  // note the history holds with "already_analyzed": true, "history_level"
  // and "history_include_media"; other cards and non-arrays stay as they
  // are. mark_cards works on the shared map under its lock;
  // already_analyzed on a copy the caller took earlier.
  void mark_cards(nlohmann::json& cards) const;
  static void already_analyzed(const std::map<std::string, HistoryEntry>& notes, nlohmann::json& cards);

  const std::filesystem::path& path() const { return path_; }

  XhsHistory(LoadKey key, std::filesystem::path path);

 private:
  struct Snapshot {
    std::uint64_t version = 0;
    std::map<std::string, HistoryEntry> notes;
  };
  // Copies the map and gives the copy the next version; under mutex_.
  Snapshot snapshot_locked();
  // Writes the copy unless a newer one was written already.
  void save(const Snapshot& snapshot);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, HistoryEntry> notes_;  // guarded by mutex_
  std::uint64_t next_version_ = 0;             // guarded by mutex_

  std::mutex save_mutex_;
  std::uint64_t written_version_ = 0;  // guarded by save_mutex_
  // Set when the file at load did not parse: it is moved aside before the
  // first save. Guarded by save_mutex_.
  bool unreadable_ = false;
};

}  // namespace norva::sites::xhs
