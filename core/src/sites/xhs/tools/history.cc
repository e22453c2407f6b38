#include "sites/xhs/tools/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

namespace norva::sites::xhs {

struct HistoryEntry::EntityText {
  std::once_flag made;
  std::string text;
};

namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool non_blank(const std::string* text) { return text != nullptr && !unicode::trim_white_space(*text).empty(); }

bool has_local_path(const Json& object) {
  const std::string* path = kit::find_text(object, "local_path");
  return path != nullptr && !path->empty();
}

bool entity_downloaded(const Json& entity) {
  if (const Json* images = kit::member(entity, "images"); images != nullptr && images->is_array()) {
    for (const Json& image : *images) {
      if (has_local_path(image)) return true;
    }
  }
  const Json* video = kit::member(entity, "video");
  return video != nullptr && has_local_path(*video);
}

bool entity_ocr(const Json& entity) {
  if (const Json* texts = kit::member(entity, "ocr_text"); texts != nullptr && texts->is_array()) {
    for (const Json& text : *texts) {
      if (text.is_string() && !unicode::trim_white_space(text.get_ref<const std::string&>()).empty()) return true;
    }
  }
  if (const Json* video = kit::member(entity, "video"); video != nullptr && non_blank(kit::find_text(*video, "poster_ocr"))) {
    return true;
  }
  if (const Json* images = kit::member(entity, "images"); images != nullptr && images->is_array()) {
    for (const Json& image : *images) {
      if (non_blank(kit::find_text(image, "ocr_text"))) return true;
    }
  }
  return false;
}

bool entity_transcribed(const Json& entity) {
  const Json* video = kit::member(entity, "video");
  return video != nullptr && non_blank(kit::find_text(*video, "transcript"));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

// Comments plus their replies in the entity's top_comments.
std::uint32_t comment_total(const Json& entity) {
  const Json* comments = kit::member(entity, "top_comments");
  if (comments == nullptr || !comments->is_array()) return 0;
  std::uint32_t total = 0;
  for (const Json& comment : *comments) {
    const Json* replies = kit::member(comment, "sub_comments");
    if (replies == nullptr) replies = kit::member(comment, "replies");
    total = saturating_add(total, 1 + (replies != nullptr && replies->is_array() ? replies->size() : 0));
  }
  return total;
}

// The displayed comment count: "1.2万" 12000, "3.5k" 3500, "999+" 999.
std::uint32_t displayed_count(std::string_view text) {
  std::string cleaned;
  for (const char c : unicode::trim_white_space(text)) {
    if (c != ' ' && c != '\t' && c != '+' && c != ',') cleaned.push_back(c);
  }
  std::size_t run = 0;
  while (run < cleaned.size() && ((cleaned[run] >= '0' && cleaned[run] <= '9') || cleaned[run] == '.')) ++run;
  double number = 0;
  if (run > 0) {
    const auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + run, number);
    if (ec != std::errc() || end != cleaned.data() + run || !std::isfinite(number)) number = 0;
  }
  double multiplier = 1;
  if (cleaned.find("万") != std::string::npos || cleaned.find('w') != std::string::npos ||
      cleaned.find('W') != std::string::npos) {
    multiplier = 10000;
  } else if (cleaned.find('k') != std::string::npos || cleaned.find('K') != std::string::npos) {
    multiplier = 1000;
  }
  const double count = std::round(number * multiplier);
  if (!(count > 0)) return 0;
  return count >= static_cast<double>(kU32Max) ? kU32Max : static_cast<std::uint32_t>(count);
}

void strip_error_members(Json& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (it.key().size() >= 6 && it.key().ends_with("_error")) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

void set_entity(HistoryEntry& entry, Json entity) {
  entry.entity = std::make_shared<const Json>(std::move(entity));
  entry.entity_text = std::make_shared<HistoryEntry::EntityText>();
}

// The entity as the file writes it: pretty JSON whose lines after the first
// are indented to the entity's place in the file.
std::string entity_file_text(const Json& entity) {
  const std::string dumped = entity.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string indented;
  indented.reserve(dumped.size() + dumped.size() / 4);
  std::size_t start = 0;
  for (std::size_t newline = dumped.find('\n'); newline != std::string::npos; newline = dumped.find('\n', start)) {
    indented.append(dumped, start, newline + 1 - start);
    indented += "      ";
    start = newline + 1;
  }
  indented.append(dumped, start);
  return indented;
}

void refresh_flags(HistoryEntry& entry) {
  const Json& entity = entry.entity ? *entry.entity : Json();
  entry.downloaded = entity_downloaded(entity);
  entry.ocr = entity_ocr(entity);
  entry.transcribed = entity_transcribed(entity);
}

// The new read's entity over the stored one: its values win, but a video
// keeps the members it lacks, an empty image list keeps the earlier images
// and fewer comments keep the earlier comments.
Json merge_entities(const std::shared_ptr<const Json>& old_entity, Json entity) {
  if (!old_entity) return entity;
  if (!entity.is_object()) return *old_entity;
  const Json& old = *old_entity;
  if (const Json* old_video = kit::member(old, "video"); old_video != nullptr && old_video->is_object()) {
    if (!entity.contains("video")) entity["video"] = Json::object();
    Json& video = entity["video"];
    if (video.is_object()) {
      for (const auto& [key, value] : old_video->items()) {
        if (!video.contains(key)) video[key] = value;
      }
    }
  }
  const Json* images = kit::member(entity, "images");
  const Json* old_images = kit::member(old, "images");
  if ((images == nullptr || !images->is_array() || images->empty()) && old_images != nullptr &&
      old_images->is_array() && !old_images->empty()) {
    entity["images"] = *old_images;
    entity["image_count"] = old_images->size();
  }
  if (comment_total(entity) < comment_total(old)) {
    const Json* old_comments = kit::member(old, "top_comments");
    entity["top_comments"] = old_comments != nullptr ? *old_comments : Json();
  }
  return entity;
}

// A recorded media file that can still be used: an absolute path to a
// regular, non-empty file that is not a symbolic link.
bool usable_media_file(std::string_view text) {
  const stdfs::path path{std::string(text)};
  if (!path.is_absolute()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_size > 0;
}

bool recorded_media_present(const Json& entity) {
  std::vector<std::string_view> paths;
  auto add = [&paths](const Json& object, std::string_view key) {
    if (const std::string* text = kit::find_text(object, key)) {
      const std::string_view trimmed = unicode::trim_white_space(*text);
      if (!trimmed.empty()) paths.push_back(trimmed);
    }
  };
  if (const Json* images = kit::member(entity, "images"); images != nullptr && images->is_array()) {
    for (const Json& image : *images) add(image, "local_path");
  }
  if (const Json* video = kit::member(entity, "video")) {
    add(*video, "local_path");
    add(*video, "poster_local_path");
  }
  return std::all_of(paths.begin(), paths.end(), usable_media_file);
}

std::vector<std::string> components(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const stdfs::path& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

bool lies_under(const std::vector<std::string>& recorded, const std::vector<std::vector<std::string>>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&recorded](const std::vector<std::string>& root) {
    return !root.empty() && root.size() <= recorded.size() && std::equal(root.begin(), root.end(), recorded.begin());
  });
}

bool names_path_under(const Json& object, std::string_view key, const std::vector<std::vector<std::string>>& roots) {
  const std::string* text = kit::find_text(object, key);
  return text != nullptr &&
         lies_under(components(stdfs::path{std::string(unicode::trim_white_space(*text))}), roots);
}

// Whether forgetting the roots changes the entity at all.
bool holds_path_under(const Json& entity, const std::vector<std::vector<std::string>>& roots) {
  if (const Json* images = kit::member(entity, "images"); images != nullptr && images->is_array()) {
    for (const Json& image : *images) {
      if (names_path_under(image, "local_path", roots)) return true;
    }
  }
  const Json* video = kit::member(entity, "video");
  return video != nullptr &&
         (names_path_under(*video, "local_path", roots) || names_path_under(*video, "poster_local_path", roots));
}

// Removes `key` from the object when it names a path under one of the roots.
bool forget_path(Json& object, std::string_view key, const std::vector<std::vector<std::string>>& roots) {
  const std::string* text = kit::find_text(object, key);
  if (text == nullptr) return false;
  const stdfs::path recorded{std::string(unicode::trim_white_space(*text))};
  if (!lies_under(components(recorded), roots)) return false;
  object.erase(std::string(key));
  return true;
}

// ---- reading the file ----

std::string required_text(const Json& entry, std::string_view key) {
  const Json* value = kit::member(entry, key);
  if (value == nullptr || !value->is_string()) throw Error(fmt::format("history entry {} is not a text", key));
  return value->get<std::string>();
}

std::string optional_text(const Json& entry, std::string_view key) {
  const Json* value = kit::member(entry, key);
  if (value == nullptr) return {};
  if (!value->is_string()) throw Error(fmt::format("history entry {} is not a text", key));
  return value->get<std::string>();
}

bool optional_flag(const Json& entry, std::string_view key) {
  const Json* value = kit::member(entry, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw Error(fmt::format("history entry {} is not a boolean", key));
  return value->get<bool>();
}

std::uint32_t optional_count(const Json& entry, std::string_view key) {
  const Json* value = kit::member(entry, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= kU32Max) {
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= kU32Max) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  throw Error(fmt::format("history entry {} is not an unsigned 32-bit count", key));
}

HistoryEntry entry_from_json(const Json& value) {
  if (!value.is_object()) throw Error("history entry is not an object");
  HistoryEntry entry;
  entry.note_id = required_text(value, "note_id");
  entry.title = optional_text(value, "title");
  entry.author = optional_text(value, "author");
  entry.url = optional_text(value, "url");
  entry.level = optional_text(value, "level");
  entry.include_media = optional_flag(value, "include_media");
  entry.downloaded = optional_flag(value, "downloaded");
  entry.ocr = optional_flag(value, "ocr");
  entry.transcribed = optional_flag(value, "transcribed");
  entry.comments_loaded = optional_count(value, "comments_loaded");
  entry.comments_total = optional_count(value, "comments_total");
  entry.analysis_count = optional_count(value, "analysis_count");
  entry.first_seen_at = optional_text(value, "first_seen_at");
  entry.last_seen_at = optional_text(value, "last_seen_at");
  if (const Json* entity = kit::member(value, "entity"); entity != nullptr && !entity->is_null()) {
    entry.entity = std::make_shared<const Json>(*entity);
  }
  return entry;
}

HistoryFile parse_history_file(std::string_view text) {
  const Json root = norva::json::parse_strict(text);
  if (!root.is_object()) throw Error("history file is not an object");
  HistoryFile file;
  const Json* notes = kit::member(root, "notes");
  if (notes == nullptr) return file;
  if (!notes->is_object()) throw Error("history notes are not an object");
  for (const auto& [id, value] : notes->items()) file.notes.emplace(id, entry_from_json(value));
  return file;
}

// ---- writing the file ----

std::string json_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return buffer;
}

std::shared_ptr<spdlog::logger> history_log() { return log::logger("norva_core::sites::xhs::history"); }

struct Registry {
  std::mutex mutex;
  std::map<stdfs::path, std::shared_ptr<XhsHistory>> histories;  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

nlohmann::json HistoryEntry::to_json() const {
  Json value = {{"note_id", note_id},
                {"title", title},
                {"author", author},
                {"url", url},
                {"level", level},
                {"include_media", include_media},
                {"downloaded", downloaded},
                {"ocr", ocr},
                {"transcribed", transcribed},
                {"comments_loaded", comments_loaded},
                {"comments_total", comments_total},
                {"analysis_count", analysis_count},
                {"first_seen_at", first_seen_at},
                {"last_seen_at", last_seen_at}};
  if (entity) value["entity"] = *entity;
  return value;
}

int history_level_rank(std::string_view level) {
  std::string lowered(unicode::trim_white_space(level));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  if (lowered == "card") return 1;
  if (lowered == "lite") return 2;
  if (lowered == "deep") return 3;
  return 0;
}

void strip_error_fields(nlohmann::json& entity) {
  if (!entity.is_object()) return;
  strip_error_members(entity);
  if (const auto video = entity.find("video"); video != entity.end()) strip_error_members(*video);
  if (const auto images = entity.find("images"); images != entity.end() && images->is_array()) {
    for (Json& image : *images) strip_error_members(image);
  }
}

std::filesystem::path xhs_history_path() { return norva_home() / "xhs" / "history.json"; }

std::error_code save_history_file(const std::filesystem::path& path,
                                  const std::map<std::string, HistoryEntry>& notes) {
  std::string text = "{\n  \"notes\": ";
  if (notes.empty()) {
    text += "{}";
  } else {
    text += "{\n";
    bool first_entry = true;
    for (const auto& note : notes) {
      const std::string& id = note.first;
      const HistoryEntry& entry = note.second;
      if (!first_entry) text += ",\n";
      first_entry = false;
      text += "    " + json_text(id) + ": {\n";
      auto field = [&text](std::string_view name, const std::string& value, bool last = false) {
        text += fmt::format("      \"{}\": {}{}\n", name, value, last ? "" : ",");
      };
      field("note_id", json_text(entry.note_id));
      field("title", json_text(entry.title));
      field("author", json_text(entry.author));
      field("url", json_text(entry.url));
      field("level", json_text(entry.level));
      field("include_media", entry.include_media ? "true" : "false");
      field("downloaded", entry.downloaded ? "true" : "false");
      field("ocr", entry.ocr ? "true" : "false");
      field("transcribed", entry.transcribed ? "true" : "false");
      field("comments_loaded", std::to_string(entry.comments_loaded));
      field("comments_total", std::to_string(entry.comments_total));
      field("analysis_count", std::to_string(entry.analysis_count));
      field("first_seen_at", json_text(entry.first_seen_at));
      field("last_seen_at", json_text(entry.last_seen_at), !entry.entity);
      if (entry.entity) {
        text += "      \"entity\": ";
        if (entry.entity_text) {
          std::call_once(entry.entity_text->made,
                         [&entry] { entry.entity_text->text = entity_file_text(*entry.entity); });
          text += entry.entity_text->text;
        } else {
          text += entity_file_text(*entry.entity);
        }
        text += "\n";
      }
      text += "    }";
    }
    text += "\n  }";
  }
  text += "\n}";

  // Through the file layer: missing folders are made, and a crash leaves the
  // old history or the new one, never a torn file.
  try {
    fs::write_file_atomic(path, text, fs::kDefaultFileMode, fs::Durability::ProgramCrash);
  } catch (const Error&) {
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

XhsHistory::XhsHistory(LoadKey, std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path_, ec))) return;
  try {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw Error("cannot open the history file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("cannot read the history file");
    HistoryFile file = parse_history_file(text.str());
    for (auto& [id, entry] : file.notes) {
      if (entry.entity) {
        Json entity = *entry.entity;
        strip_error_fields(entity);
        set_entity(entry, std::move(entity));
      }
      refresh_flags(entry);
    }
    notes_ = std::move(file.notes);
  } catch (const std::exception& e) {
    // Kept as it is until the first save moves it aside: a damaged history
    // is never silently replaced.
    unreadable_ = true;
    history_log()
        ->warn("unreadable read history path={} error={}; it will be kept aside", path_.string(), e.what());
  }
}

std::shared_ptr<XhsHistory> XhsHistory::load() {
  const stdfs::path path = stdfs::absolute(xhs_history_path()).lexically_normal();
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto& slot = shared.histories[path];
  if (!slot) slot = std::make_shared<XhsHistory>(LoadKey(), path);
  return slot;
}

XhsHistory::Snapshot XhsHistory::snapshot_locked() { return Snapshot{++next_version_, notes_}; }

void XhsHistory::save(const Snapshot& snapshot) {
  std::lock_guard lock(save_mutex_);
  // A copy taken earlier than one already written would bring back what the
  // later one changed.
  if (snapshot.version <= written_version_) return;
  if (unreadable_) {
    const stdfs::path aside = path_.string() + ".unreadable-" + utc_stamp();
    std::error_code ec;
    stdfs::rename(path_, aside, ec);
    if (ec && stdfs::exists(stdfs::symlink_status(path_))) {
      history_log()
          ->warn("could not keep the unreadable read history aside path={} error={}", path_.string(), ec.message());
      return;
    }
    unreadable_ = false;
    if (!ec) {
      history_log()
          ->warn("kept the unreadable read history as {}", aside.string());
    }
  }
  if (const std::error_code ec = save_history_file(path_, snapshot.notes)) {
    history_log()->warn("failed to save read history path={} error={}", path_.string(), ec.message());
    return;
  }
  written_version_ = snapshot.version;
}

void XhsHistory::record(const nlohmann::json& entity, std::string_view level, bool include_media) {
  const std::string* raw_id = kit::find_text(entity, "note_id");
  if (raw_id == nullptr) return;
  const std::string key(unicode::trim_white_space(*raw_id));
  if (key.empty()) return;
  const std::string now = time_util::format_rfc3339_utc(std::chrono::system_clock::now());
  const std::string* title = kit::find_text(entity, "title");
  const std::string* author = kit::find_text(entity, "author");
  const std::string* url = kit::find_text(entity, "url");
  Json stripped = entity;
  strip_error_fields(stripped);

  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = notes_.try_emplace(key);
    HistoryEntry& entry = it->second;
    if (inserted) {
      entry.note_id = key;
      entry.first_seen_at = now;
    }
    if (title != nullptr && !title->empty()) entry.title = *title;
    if (author != nullptr && !author->empty()) entry.author = *author;
    if (url != nullptr && !url->empty()) entry.url = *url;
    if (history_level_rank(level) > history_level_rank(entry.level)) entry.level = std::string(level);
    if (include_media) entry.include_media = true;
    Json merged = merge_entities(entry.entity, std::move(stripped));
    entry.downloaded = entity_downloaded(merged);
    entry.ocr = entity_ocr(merged);
    entry.transcribed = entity_transcribed(merged);
    entry.comments_loaded = comment_total(merged);
    if (const std::string* shown = kit::find_text(merged, "comments_count")) {
      if (!unicode::trim_white_space(*shown).empty()) {
        entry.comments_total = std::max(entry.comments_total, displayed_count(*shown));
      }
    }
    set_entity(entry, std::move(merged));
    if (entry.analysis_count < kU32Max) ++entry.analysis_count;
    entry.last_seen_at = now;
    snapshot = snapshot_locked();
  }
  save(snapshot);
}

std::optional<HistoryEntry> XhsHistory::get(std::string_view note_id) const {
  const std::string_view key = unicode::trim_white_space(note_id);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = notes_.find(std::string(key));
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

bool XhsHistory::has_entity(std::string_view note_id) const {
  const std::string_view key = unicode::trim_white_space(note_id);
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto it = notes_.find(std::string(key));
  return it != notes_.end() && it->second.entity != nullptr;
}

bool XhsHistory::is_analyzed(std::string_view note_id, std::string_view level, bool include_media,
                             bool downloaded_media, bool recognised_text, bool transcript,
                             std::int64_t min_comments) const {
  const std::optional<HistoryEntry> entry = get(note_id);
  if (!entry) return false;
  if (history_level_rank(entry->level) < history_level_rank(level)) return false;
  if (include_media && !entry->include_media) return false;
  if (downloaded_media) {
    if (!entry->downloaded) return false;
    if (entry->entity && !recorded_media_present(*entry->entity)) return false;
  }
  if (recognised_text && !entry->ocr) return false;
  if (transcript && !entry->transcribed) return false;
  if (min_comments <= 0) return true;
  if (static_cast<std::int64_t>(entry->comments_loaded) >= min_comments) return true;
  return entry->comments_total >= 1 && entry->comments_loaded >= entry->comments_total;
}

std::size_t XhsHistory::forget_media(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::vector<std::string>> roots;
  for (const stdfs::path& path : paths) {
    auto parts = components(path);
    if (!parts.empty()) roots.push_back(std::move(parts));
  }
  if (roots.empty()) return 0;
  std::size_t changed = 0;
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : notes_) {
      if (!entry.entity || !entry.entity->is_object() || !holds_path_under(*entry.entity, roots)) continue;
      Json entity = *entry.entity;
      bool removed = false;
      if (const auto images = entity.find("images"); images != entity.end() && images->is_array()) {
        for (Json& image : *images) {
          if (image.is_object()) removed = forget_path(image, "local_path", roots) || removed;
        }
      }
      if (const auto video = entity.find("video"); video != entity.end() && video->is_object()) {
        removed = forget_path(*video, "local_path", roots) || removed;
        removed = forget_path(*video, "poster_local_path", roots) || removed;
      }
      if (!removed) continue;
      entry.downloaded = entity_downloaded(entity);
      set_entity(entry, std::move(entity));
      ++changed;
    }
    if (changed == 0) return 0;
    snapshot = snapshot_locked();
  }
  save(snapshot);
  return changed;
}

std::map<std::string, HistoryEntry> XhsHistory::entries_snapshot() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

void XhsHistory::mark_cards(nlohmann::json& cards) const {
  std::lock_guard lock(mutex_);
  already_analyzed(notes_, cards);
}

void XhsHistory::already_analyzed(const std::map<std::string, HistoryEntry>& notes, nlohmann::json& cards) {
  if (!cards.is_array() || notes.empty()) return;
  for (nlohmann::json& card : cards) {
    if (!card.is_object()) continue;
    const auto id = card.find("note_id");
    if (id == card.end() || !id->is_string()) continue;
    const std::string_view trimmed = unicode::trim_white_space(id->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    const auto entry = notes.find(std::string(trimmed));
    if (entry == notes.end()) continue;
    card["already_analyzed"] = true;
    card["history_level"] = entry->second.level;
    card["history_include_media"] = entry->second.include_media;
  }
}

}  // namespace norva::sites::xhs
