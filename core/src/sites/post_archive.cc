#include "sites/post_archive.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "sites/site_definitions.h"
#include "util/json_member.h"
#include "util/text.h"
#include "util/time.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

using agent::post_first_string;

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

}  // namespace

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

const Json* archive_member_ptr(const Json& object, std::string_view key) { return norva::json::member(object, key); }

const Json& archive_member(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = norva::json::member(object, key);
  return value == nullptr ? kNull : *value;
}

std::optional<std::uint64_t> archive_count(const Json& object, std::initializer_list<std::string_view> keys) {
  return parse_display_count(post_first_string(object, keys));
}

std::string archive_media_text(std::string text, const stdfs::path& run_dir) {
  if (text.empty() || !is_local_media_text(text)) return text;
  return local_path_in_run_dir(text, run_dir) ? text : std::string();
}

void add_archive_entries(std::vector<ArchiveEntry>& out, const Json* items, const EntryBuilder& build) {
  if (items == nullptr || !items->is_array()) return;
  for (const Json& item : *items) add_archive_entry(out, item, build);
}

void add_archive_entry(std::vector<ArchiveEntry>& out, const Json& result, const EntryBuilder& build) {
  if (std::optional<Json> entry = build(result)) {
    std::string id = (*entry)["note_id"].get<std::string>();
    out.emplace_back(std::move(id), std::move(*entry));
  }
}

Json archive_media_list(const Json& media, const stdfs::path& run_dir) {
  Json out = Json::array();
  if (!media.is_array()) return out;
  for (const Json& item : media) {
    if (auto normalized = normalize_media_item(item, run_dir)) out.push_back(std::move(*normalized));
  }
  return out;
}

void finish_deep_entry(Json& entry, Json media) {
  entry["saved"] = media_has_local_file(media);
  entry["media"] = std::move(media);
  entry["level"] = "deep";
}

bool is_local_media_text(std::string_view text) { return !text.empty() && !is_web_address(text); }

bool local_path_in_run_dir(std::string_view path, const stdfs::path& run_dir) {
  if (path.empty() || run_dir.empty() || path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(run_dir, ec), ec);
  if (ec) return false;
  stdfs::path candidate(path);
  if (candidate.is_relative()) candidate = root / candidate;
  const stdfs::path resolved = stdfs::weakly_canonical(candidate, ec);
  if (ec) return false;
  auto r = root.begin();
  auto c = resolved.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (c == resolved.end() || *r != *c) return false;
  }
  return c != resolved.end();
}

std::vector<ArchiveEntry> post_archive_entries(std::string_view site, std::string_view tool, const Json& result,
                                               const stdfs::path& run_dir) {
  const std::shared_ptr<const ArchiveReader> reader = site_archive_reader(site, tool);
  if (reader == nullptr || !reader->entries) return {};
  return reader->entries(site, result, run_dir);
}

Json new_archive_entry(std::string_view site, std::string_view native_id, std::string_view url,
                       std::string_view title, std::string_view content) {
  Json entry = Json::object();
  entry["note_id"] = std::string(site) + ":" + std::string(native_id);
  entry["native_id"] = std::string(native_id);
  entry["site"] = std::string(site);
  entry["url"] = std::string(url);
  entry["title"] = std::string(title);
  const std::string body = trimmed(content);
  if (!body.empty()) {
    entry["content"] = body;
    entry["excerpt"] = unicode::truncate_with_ellipsis(body, 120);
  }
  entry["media"] = Json::array();
  entry["archived"] = true;
  entry["saved"] = false;
  entry["level"] = "card";
  return entry;
}

std::string entry_title(std::string_view text, std::string_view fallback) {
  for (std::string line : text::split(text, "\n")) {
    if (line.ends_with('\r')) line.pop_back();
    const std::string_view t = unicode::trim_white_space(line);
    if (!t.empty()) return unicode::truncate_with_ellipsis(t, 72);
  }
  return trimmed(fallback);
}

void set_trimmed_field(Json& object, std::string_view key, std::string_view text) {
  const std::string value = trimmed(text);
  if (!value.empty()) object[std::string(key)] = value;
}

void set_entry_author(Json& entry, std::string_view name, std::string_view handle, std::string_view url) {
  Json author = Json::object();
  set_trimmed_field(author, "name", name);
  set_trimmed_field(author, "handle", handle);
  set_trimmed_field(author, "url", url);
  if (!author.empty()) entry["author"] = std::move(author);
}

void set_entry_stats(Json& entry, std::optional<std::uint64_t> likes, std::optional<std::uint64_t> collects,
                     std::optional<std::uint64_t> comments, std::optional<std::uint64_t> shares) {
  Json stats = Json::object();
  if (likes) stats["likes"] = *likes;
  if (collects) stats["collects"] = *collects;
  if (comments) stats["comments"] = *comments;
  if (shares) stats["shares"] = *shares;
  if (!stats.empty()) entry["stats"] = std::move(stats);
}

void set_posted_at(Json& entry, std::string_view text) {
  if (const auto when = time_util::parse_rfc3339(unicode::trim_white_space(text))) {
    entry["posted_at"] = time_util::to_unix_ms(*when);
  }
}

std::optional<std::uint64_t> parse_display_count(std::string_view text) {
  const std::string cleaned = text::replace_all(unicode::trim_white_space(text), ",", "");
  std::size_t start = 0;
  while (start < cleaned.size() && !(cleaned[start] >= '0' && cleaned[start] <= '9')) ++start;
  if (start == cleaned.size()) return std::nullopt;
  std::size_t end = start;
  while (end < cleaned.size() && ((cleaned[end] >= '0' && cleaned[end] <= '9') || cleaned[end] == '.')) ++end;
  const std::string run = cleaned.substr(start, end - start);
  if (std::count(run.begin(), run.end(), '.') > 1) return std::nullopt;
  char* parsed_end = nullptr;
  const double number = std::strtod(run.c_str(), &parsed_end);
  if (parsed_end != run.c_str() + run.size()) return std::nullopt;

  const std::string suffix = text::to_lower_ascii(unicode::trim_start_white_space(std::string_view(cleaned).substr(end)));
  double multiplier = 1;
  if (suffix.starts_with("b")) {
    multiplier = 1e9;
  } else if (suffix.starts_with("k")) {
    multiplier = 1e3;
  } else if (suffix.starts_with("m")) {
    multiplier = 1e6;
  } else if (suffix.starts_with("\u4e07")) {  // 万
    multiplier = 1e4;
  } else if (suffix.starts_with("\u4ebf")) {  // 亿
    multiplier = 1e8;
  }
  const double value = std::round(number * multiplier);
  if (!(value < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::optional<Json> normalize_media_item(const Json& item, const stdfs::path& run_dir) {
  const std::string raw_kind = post_first_string(item, {"type", "kind"});
  if (raw_kind == "document") return std::nullopt;
  std::string src = archive_media_text(post_first_string(item, {"local_path", "url", "src"}), run_dir);
  const std::string poster =
      archive_media_text(post_first_string(item, {"poster_local_path", "poster_url", "poster"}), run_dir);
  const bool video = raw_kind == "video";
  if (video && is_web_address(src)) {
    src.clear();
  } else if (src.empty() && poster.empty()) {
    return std::nullopt;
  }
  Json out = {{"kind", video ? "video" : "image"}};
  if (!src.empty()) out["src"] = src;
  if (!poster.empty()) out["poster"] = poster;
  out["ratio"] = video ? "9:16" : "3:4";
  return out;
}

bool media_has_local_file(const Json& items) {
  if (!items.is_array()) return false;
  for (const Json& item : items) {
    if (is_local_media_text(norva::json::text(item, "src")) || is_local_media_text(norva::json::text(item, "poster"))) {
      return true;
    }
  }
  return false;
}

bool is_hls_url(std::string_view text) {
  if (const auto parsed = url::parse(unicode::trim_white_space(text))) {
    if (text::to_lower_ascii(parsed->path()).ends_with(".m3u8")) return true;
  }
  return text::contains_ignore_case(text, ".m3u8");
}

std::string media_url_candidates(const Json& video) {
  const auto qualifies = [](std::string_view candidate) {
    const std::string_view t = unicode::trim_white_space(candidate);
    return is_web_address(t) && !is_hls_url(t);
  };
  for (const std::string_view key : {"resolved_url", "play_url", "url"}) {
    const std::string candidate = post_first_string(video, {key});
    if (qualifies(candidate)) return candidate;
  }
  if (const Json* sources = archive_member_ptr(video, "source_urls"); sources && sources->is_array()) {
    for (const Json& source : *sources) {
      if (source.is_string() && qualifies(source.get_ref<const std::string&>())) return source.get<std::string>();
    }
  }
  if (const Json* candidates = archive_member_ptr(video, "candidates"); candidates && candidates->is_array()) {
    for (const Json& candidate : *candidates) {
      const std::string url = norva::json::text(candidate, "url");
      if (qualifies(url)) return url;
    }
  }
  return {};
}

Json normalize_comments(std::string_view site, const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const Json& raw : value) {
    if (auto comment = normalize_comment(site, raw)) out.push_back(std::move(*comment));
  }
  return out;
}

std::optional<Json> normalize_comment(std::string_view site, const Json& raw) {
  const std::string text = post_first_string(raw, {"text"});
  if (text.empty()) return std::nullopt;
  const Json& author_value = archive_member(raw, "author");
  const std::string author = author_value.is_object() ? post_first_string(author_value, {"username", "name"})
                                                      : post_first_string(raw, {"author", "username"});
  Json out = Json::object();
  set_trimmed_field(out, "comment_id", post_first_string(raw, {"comment_id", "id"}));
  out["text"] = text;
  set_trimmed_field(out, "author", author);
  set_trimmed_field(out, "time", post_first_string(raw, {"published_label", "published_at", "time"}));
  if (const auto likes = archive_count(raw, {"likes", "reactions", "like_count"})) out["likes"] = *likes;
  Json replies = normalize_comments(site, archive_member(raw, "replies"));
  if (!replies.empty()) out["replies"] = std::move(replies);
  out["site"] = std::string(site);
  return out;
}

}  // namespace norva::sites
