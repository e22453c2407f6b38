#include "sites/xhs/tools/note_archive.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page/media_manifest.h"
#include "sites/xhs/publication_time.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kVideoRatio = "9:16";
constexpr std::string_view kImageRatio = "3:4";
constexpr char32_t kZeroWidthJoiner = 0x200D;

void archive_set_text(json& object, std::string_view key, const std::string& text) {
  if (!text.empty()) object[std::string(key)] = text;
}

// The local file of a downloaded manifest item, relative to the run.
std::optional<std::string> archive_downloaded_path(const json& item, const stdfs::path& run_dir) {
  if (kit::trimmed_text(item, "download_status") != "downloaded") return std::nullopt;
  const auto it = item.find("local_path");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return run_relative_path(stdfs::path(it->get<std::string>()), run_dir);
}

const json* first_with_role(const std::vector<json>& items, std::string_view role) {
  for (const json& item : items) {
    if (item.is_object() && kit::trimmed_text(item, "role") == role) return &item;
  }
  return nullptr;
}

bool is_emoji_modifier(char32_t c) {
  return c == kZeroWidthJoiner || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF);
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Drops a cut emoji sequence's dangling tail: modifiers, a joiner with the
// character it was joining, and the lone half of a flag.
void trim_broken_emoji_tail(std::u32string& chars) {
  while (!chars.empty()) {
    if (is_emoji_modifier(chars.back())) {
      chars.pop_back();
    } else if (chars.size() >= 2 && chars[chars.size() - 2] == kZeroWidthJoiner) {
      chars.resize(chars.size() - 2);
    } else {
      break;
    }
  }
  std::size_t indicators = 0;
  for (auto it = chars.rbegin(); it != chars.rend() && is_regional_indicator(*it); ++it) ++indicators;
  if (indicators % 2 == 1) chars.pop_back();
}

void set_archive_stats(json& record, const json& entity) {
  json stats = json::object();
  for (const auto& [record_key, entity_key] : {std::pair<std::string_view, std::string_view>{"likes", "likes"},
                                               {"collects", "favorites"},
                                               {"comments", "comments_count"}}) {
    const std::string text = kit::trimmed_text(entity, entity_key);
    if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      stats[std::string(record_key)] = parse_xhs_count(text);
    }
  }
  record["stats"] = std::move(stats);
}

}  // namespace

std::string run_relative_path(const stdfs::path& path, const stdfs::path& base) {
  std::vector<stdfs::path> base_parts;
  for (const stdfs::path& part : base) {
    if (!part.empty()) base_parts.push_back(part);
  }
  auto it = path.begin();
  for (const stdfs::path& expected : base_parts) {
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != expected) return path.string();
    ++it;
  }
  stdfs::path rest;
  for (; it != path.end(); ++it) {
    if (!it->empty()) rest /= *it;
  }
  return rest.generic_string();
}

std::optional<std::string> note_excerpt(std::string_view content) {
  std::u32string line;
  bool pending_blank = false;
  for (const char32_t c : unicode::decode_utf8(content)) {
    if (unicode::is_white_space(c)) {
      pending_blank = !line.empty();
      continue;
    }
    if (pending_blank) line.push_back(U' ');
    pending_blank = false;
    line.push_back(c);
  }
  if (line.empty()) return std::nullopt;
  if (line.size() <= kExcerptMaxChars) return unicode::encode_utf8(line);
  line.resize(kExcerptCutChars);
  trim_broken_emoji_tail(line);
  return unicode::encode_utf8(line) + "\u2026";
}

std::optional<std::string> video_duration_label(const json& seconds) {
  if (!seconds.is_number()) return std::nullopt;
  const double value = seconds.get<double>();
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::round(value));
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

json note_archive_media(const std::vector<json>& manifest_items, const stdfs::path& run_dir) {
  json media = json::array();

  const json* video_source = first_with_role(manifest_items, "video");
  const json* poster_source = first_with_role(manifest_items, "video_poster");
  const auto src = video_source ? archive_downloaded_path(*video_source, run_dir) : std::nullopt;
  const auto poster = poster_source ? archive_downloaded_path(*poster_source, run_dir) : std::nullopt;
  if (src || poster) {
    json video{{"kind", "video"}, {"ratio", kVideoRatio}};
    if (src) video["src"] = *src;
    if (poster) video["poster"] = *poster;
    if (video_source) {
      if (const auto it = video_source->find("duration_s"); it != video_source->end()) {
        if (auto label = video_duration_label(*it)) video["dur"] = std::move(*label);
      }
    }
    media.push_back(std::move(video));
  }

  std::vector<std::pair<std::int64_t, std::string>> images;
  for (const json& item : manifest_items) {
    if (!item.is_object() || kit::trimmed_text(item, "role") != "image") continue;
    auto path = archive_downloaded_path(item, run_dir);
    if (!path) continue;
    images.emplace_back(kit::integer(item, "index").value_or(std::numeric_limits<std::int64_t>::max()),
                        std::move(*path));
  }
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, path] : images) {
    media.push_back(json{{"kind", "image"}, {"ratio", kImageRatio}, {"src", std::move(path)}});
  }
  return media;
}

std::optional<json> archive_comment(const json& comment) {
  if (!comment.is_object()) return std::nullopt;
  const std::string text = kit::trimmed_text(comment, "text");
  if (text.empty()) return std::nullopt;
  json archived{{"text", text}};
  archive_set_text(archived, "author", kit::trimmed_text(comment, "username"));
  if (const auto count = kit::integer(comment, "like_count"); count && *count > 0) archived["likes"] = *count;
  archive_set_text(archived, "time", kit::trimmed_text(comment, "time"));
  if (kit::flag(comment, "is_author_reply")) archived["is_author"] = true;
  if (const auto replies = comment.find("sub_comments"); replies != comment.end()) {
    json kept = archive_comments(*replies);
    if (!kept.empty()) archived["replies"] = std::move(kept);
  }
  return archived;
}

json archive_comments(const json& comments) {
  json kept = json::array();
  if (!comments.is_array()) return kept;
  for (const json& comment : comments) {
    if (auto archived = archive_comment(comment)) kept.push_back(std::move(*archived));
  }
  return kept;
}

std::optional<json> brief_comment(const json& comment) {
  if (!comment.is_object()) return std::nullopt;
  const auto text = comment.find("text");
  if (text == comment.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  json replies = json::array();
  if (const auto subs = comment.find("sub_comments"); subs != comment.end() && subs->is_array()) {
    for (const json& reply : *subs) {
      const auto reply_text = reply.is_object() ? reply.find("text") : reply.end();
      if (reply_text != reply.end() && reply_text->is_string() &&
          !reply_text->get_ref<const std::string&>().empty()) {
        replies.push_back(*reply_text);
      }
    }
  }
  if (replies.empty()) return *text;
  return json{{"text", *text}, {"replies", std::move(replies)}};
}

json brief_comments(const json& comments) {
  json kept = json::array();
  if (!comments.is_array()) return kept;
  for (const json& comment : comments) {
    if (auto brief = brief_comment(comment)) kept.push_back(std::move(*brief));
  }
  return kept;
}

void media_status_fields(json& record, const std::optional<std::string>& status,
                         const std::optional<std::string>& error) {
  if (!record.is_object()) return;
  const auto media = record.find("media");
  if (media == record.end() || !media->is_array()) return;
  for (json& item : *media) {
    const auto kind = item.is_object() ? item.find("kind") : item.end();
    if (kind == item.end() || *kind != "video") continue;
    if (status) {
      item["status"] = *status;
    } else {
      item.erase("status");
    }
    if (error) {
      item["error"] = *error;
    } else {
      item.erase("error");
    }
    return;
  }
}

std::optional<std::pair<std::string, json>> build_note_archive_record(const json& entry, const stdfs::path& media_root,
                                                                      const stdfs::path& run_dir, std::uint32_t step,
                                                                      std::string_view level) {
  if (!entry.is_object()) return std::nullopt;
  const auto entity_it = entry.find("entity");
  if (entity_it == entry.end() || !entity_it->is_object()) return std::nullopt;
  const json& entity = *entity_it;
  const std::string note_id = kit::trimmed_text(entity, "note_id");
  if (note_id.empty()) return std::nullopt;

  std::vector<json> manifest;
  build_media_manifest(entry, media_root, manifest);
  json media = note_archive_media(manifest, run_dir);

  json record = json::object();
  record["note_id"] = note_id;
  archive_set_text(record, "url", kit::trimmed_text(entity, "url"));
  record["title"] = kit::trimmed_text(entity, "title");
  const std::string content = kit::trimmed_text(entity, "content");
  if (!content.empty()) {
    record["content"] = content;
    if (auto excerpt = note_excerpt(content)) record["excerpt"] = std::move(*excerpt);
  }
  if (const std::string author = kit::trimmed_text(entity, "author"); !author.empty()) {
    json author_record{{"name", author}};
    archive_set_text(author_record, "url", kit::trimmed_text(entity, "author_url"));
    record["author"] = std::move(author_record);
  }
  if (const auto posted = parse_publication_field(entity)) {
    record["posted_at"] = posted->unix_ms;
    if (!posted->precise) record["posted_at_precise"] = false;
  }
  for (std::string_view key : {"published", "edited"}) {
    if (const auto it = entity.find(key); it != entity.end() && it->is_object()) record[std::string(key)] = *it;
  }
  archive_set_text(record, "ip_location", kit::trimmed_text(entity, "ip_location"));
  if (const auto comments = entity.find("top_comments"); comments != entity.end()) {
    json kept = archive_comments(*comments);
    if (!kept.empty()) record["comments"] = std::move(kept);
  }
  set_archive_stats(record, entity);
  if (const auto video = entity.find("video"); video != entity.end()) {
    archive_set_text(record, "transcript", kit::trimmed_text(*video, "transcript"));
  }
  record["saved"] = !media.empty();
  record["media"] = std::move(media);
  record["media_dir"] = "";
  record["site"] = "xhs";
  record["first_seen_step"] = step;
  record["level"] = std::string(level);
  return std::make_pair(note_id, std::move(record));
}

}  // namespace norva::sites::xhs
