#include "sites/post_archive.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "cdp/page_fetch.h"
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

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// The string value of a member, else empty (other types are not read).
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::uint64_t> count_of(const Json& object, std::initializer_list<std::string_view> keys) {
  return parse_display_count(post_first_string(object, keys));
}

// A media text as it may be archived: web addresses pass, a local path only
// when it lies inside the run directory.
std::string safe_media_text(std::string text, const stdfs::path& run_dir) {
  if (text.empty() || !is_local_media_text(text)) return text;
  return local_path_in_run_dir(text, run_dir) ? text : std::string();
}

Json array_of(const Json& value) { return value.is_array() ? value : Json::array(); }

template <typename Builder>
void add_entries(std::vector<ArchiveEntry>& out, const Json* items, Builder&& build) {
  if (items == nullptr || !items->is_array()) return;
  for (const Json& item : *items) {
    if (std::optional<Json> entry = build(item)) {
      std::string id = (*entry)["note_id"].get<std::string>();
      out.emplace_back(std::move(id), std::move(*entry));
    }
  }
}

template <typename Builder>
void add_single(std::vector<ArchiveEntry>& out, const Json& result, Builder&& build) {
  if (std::optional<Json> entry = build(result)) {
    std::string id = (*entry)["note_id"].get<std::string>();
    out.emplace_back(std::move(id), std::move(*entry));
  }
}

const Json* member_ptr(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json normalized_media_list(const Json& media, const stdfs::path& run_dir) {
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

}  // namespace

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
  std::vector<ArchiveEntry> out;
  const std::optional<ArchiveKind> kind = site_archive_kind(site, tool);
  if (!kind) return out;
  const auto card = [&](const Json& item) { return video_card_entry(site, item); };
  const auto detail = [&](const Json& item) { return video_detail_entry(site, item, run_dir); };
  switch (*kind) {
    case ArchiveKind::SearchVideoCards:
      add_entries(out, member_ptr(result, "cards"), card);
      break;
    case ArchiveKind::VideoCards:
      add_entries(out, &result, card);
      break;
    case ArchiveKind::AuthorVideoCards: {
      const Json* cards = nullptr;
      if (const Json* profile = member_ptr(result, "profile")) cards = member_ptr(*profile, "video_cards");
      add_entries(out, cards, card);
      break;
    }
    case ArchiveKind::VideoDetails:
      add_entries(out, member_ptr(result, "videos"), detail);
      break;
    case ArchiveKind::VideoDetail:
      add_single(out, result, detail);
      break;
    case ArchiveKind::LinkedInResults:
      add_entries(out, &result, [&](const Json& item) { return linkedin_search_entry(item, run_dir); });
      break;
    case ArchiveKind::LinkedInPost:
      add_single(out, result, [&](const Json& item) { return linkedin_post_entry(item, run_dir); });
      break;
    case ArchiveKind::InstagramItems:
      add_entries(out, &result, [&](const Json& item) { return instagram_item_entry(item, run_dir); });
      break;
    case ArchiveKind::InstagramPost:
      add_single(out, result, [&](const Json& item) { return instagram_post_entry(item, run_dir); });
      break;
  }
  return out;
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
  std::string src = safe_media_text(post_first_string(item, {"local_path", "url", "src"}), run_dir);
  const std::string poster =
      safe_media_text(post_first_string(item, {"poster_local_path", "poster_url", "poster"}), run_dir);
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
  if (const Json* sources = member_ptr(video, "source_urls"); sources && sources->is_array()) {
    for (const Json& source : *sources) {
      if (source.is_string() && qualifies(source.get_ref<const std::string&>())) return source.get<std::string>();
    }
  }
  if (const Json* candidates = member_ptr(video, "candidates"); candidates && candidates->is_array()) {
    for (const Json& candidate : *candidates) {
      const std::string url = norva::json::text(candidate, "url");
      if (qualifies(url)) return url;
    }
  }
  return {};
}

std::optional<Json> video_card_entry(std::string_view site, const Json& card) {
  const std::string native_id = post_first_string(card, {"video_id", "id"});
  const std::string url = post_first_string(card, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(card, {"title", "description"});
  const std::string author = post_first_string(card, {"author"});
  Json entry = new_archive_entry(site, native_id, url, entry_title(text, author), text);
  set_entry_author(entry, author, post_first_string(card, {"author_id"}), post_first_string(card, {"author_url"}));
  set_entry_stats(entry, count_of(card, {"likes"}), std::nullopt, count_of(card, {"comments", "comments_count"}),
                  count_of(card, {"shares"}));
  std::string cover = post_first_string(card, {"cover_url"});
  if (!is_web_address(cover)) cover.clear();
  if (!cover.empty() || !post_first_string(card, {"video_url"}).empty()) {
    Json item = {{"kind", "video"}, {"ratio", "9:16"}};
    if (!cover.empty()) item["poster"] = cover;
    entry["media"].push_back(std::move(item));
  }
  return entry;
}

std::optional<Json> video_detail_entry(std::string_view site, const Json& video, const stdfs::path& run_dir) {
  const std::string native_id = post_first_string(video, {"video_id", "id"});
  const std::string url = post_first_string(video, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(video, {"description", "title"});
  const std::string author = post_first_string(video, {"author"});
  Json entry = new_archive_entry(site, native_id, url, entry_title(text, author), text);
  set_entry_author(entry, author, post_first_string(video, {"author_id"}), post_first_string(video, {"author_url"}));
  set_posted_at(entry, post_first_string(video, {"created_at"}));
  set_entry_stats(entry, count_of(video, {"likes"}), count_of(video, {"favorites"}),
                  count_of(video, {"comments_count"}), count_of(video, {"shares"}));
  Json comments = normalize_comments(site, member_or_null(video, "top_comments"));
  if (!comments.empty()) entry["comments"] = std::move(comments);

  const Json& v = member_or_null(video, "video");
  std::string local = post_first_string(v, {"local_path"});
  if (is_web_address(local)) local.clear();
  local = safe_media_text(std::move(local), run_dir);
  std::string poster = safe_media_text(post_first_string(v, {"poster_local_path"}), run_dir);
  if (poster.empty()) poster = safe_media_text(post_first_string(v, {"poster_url", "cover_url"}), run_dir);
  if (poster.empty()) poster = safe_media_text(post_first_string(video, {"cover_url"}), run_dir);
  Json media = Json::array();
  if (!local.empty() || !poster.empty() || !media_url_candidates(v).empty()) {
    media.push_back({{"kind", "video"}, {"src", local}, {"poster", poster}, {"ratio", "9:16"}});
  }
  finish_deep_entry(entry, std::move(media));
  const std::string transcript = trimmed(norva::json::text(v, "transcript"));
  if (!transcript.empty()) entry["transcript"] = transcript;
  return entry;
}

std::optional<Json> linkedin_post_entry(const Json& result, const stdfs::path& run_dir) {
  if (member_or_null(result, "ok") != Json(true)) return std::nullopt;
  const std::string native_id = post_first_string(result, {"post_id"});
  const std::string url = post_first_string(result, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(result, {"text"});
  const Json& a = member_or_null(result, "author");
  const std::string name = post_first_string(a, {"name"});
  Json entry = new_archive_entry("linkedin", native_id, url, entry_title(text, name), text);
  set_entry_author(entry, name, post_first_string(a, {"profile_id"}), post_first_string(a, {"url"}));
  if (const Json* engagement = member_ptr(result, "engagement")) {
    set_entry_stats(entry, count_of(*engagement, {"reactions"}), std::nullopt, count_of(*engagement, {"comments"}),
                    std::nullopt);
  }
  finish_deep_entry(entry, normalized_media_list(member_or_null(result, "media"), run_dir));
  return entry;
}

std::optional<Json> instagram_post_entry(const Json& result, const stdfs::path& run_dir) {
  if (member_or_null(result, "ok") != Json(true)) return std::nullopt;
  const std::string native_id = post_first_string(result, {"shortcode", "id"});
  const std::string url = post_first_string(result, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string caption = post_first_string(result, {"caption"});
  const Json& a = member_or_null(result, "author");
  const std::string username = post_first_string(a, {"username"});
  Json entry = new_archive_entry("instagram", native_id, url, entry_title(caption, username), caption);
  set_entry_author(entry, username, username, post_first_string(a, {"url"}));
  set_posted_at(entry, post_first_string(result, {"published_at"}));
  if (const Json* engagement = member_ptr(result, "engagement")) {
    const auto whole = [&](std::string_view key) -> std::optional<std::uint64_t> {
      const Json& value = member_or_null(*engagement, key);
      if (value.is_number_unsigned()) return value.get<std::uint64_t>();
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
      return std::nullopt;
    };
    set_entry_stats(entry, whole("likes"), std::nullopt, whole("comments"), std::nullopt);
  }

  Json media = array_of(member_or_null(result, "media"));
  const auto is_video = [](const Json& item) { return post_first_string(item, {"type", "kind"}) == "video"; };
  for (Json& item : media) {
    if (is_video(item) && cdp::url_has_byte_range_query(post_first_string(item, {"url", "src"})) && item.is_object()) {
      item["url"] = "";
      item["src"] = "";
    }
  }
  const std::string post_video = post_first_string(result, {"video_url"});
  if (is_web_address(post_video) && !cdp::url_has_byte_range_query(post_video)) {
    for (Json& item : media) {
      if (!is_video(item)) continue;
      if (post_first_string(item, {"url", "src"}).empty() && item.is_object()) item["url"] = post_video;
      break;
    }
  }
  std::vector<std::size_t> videos;
  std::vector<std::size_t> images;
  for (std::size_t i = 0; i < media.size(); ++i) {
    const std::string kind = post_first_string(media[i], {"type", "kind"});
    if (kind == "video") videos.push_back(i);
    if (kind == "image") images.push_back(i);
  }
  if (videos.size() == 1 && images.size() == 1) {
    Json& video = media[videos[0]];
    const std::string image_src = post_first_string(media[images[0]], {"url", "src"});
    if (post_first_string(video, {"poster_url", "poster", "poster_local_path"}).empty() && !image_src.empty()) {
      video["poster_url"] = image_src;
      media.erase(media.begin() + static_cast<std::ptrdiff_t>(images[0]));
    }
  }
  finish_deep_entry(entry, normalized_media_list(media, run_dir));
  return entry;
}

std::optional<Json> linkedin_search_entry(const Json& item, const stdfs::path& run_dir) {
  const std::string native_id = post_first_string(item, {"id"});
  const std::string url = post_first_string(item, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(item, {"snippet", "subtitle"});
  const std::string name = post_first_string(item, {"title"});
  Json entry = new_archive_entry("linkedin", native_id, url, entry_title(text, name), text);
  set_entry_author(entry, name, "", "");
  entry["media"] = normalized_media_list(member_or_null(item, "media"), run_dir);
  return entry;
}

std::optional<Json> instagram_item_entry(const Json& item, const stdfs::path& run_dir) {
  const std::string native_id = post_first_string(item, {"shortcode", "id"});
  const std::string url = post_first_string(item, {"url"});
  if (native_id.empty() || url.empty()) return std::nullopt;
  const std::string text = post_first_string(item, {"title", "media_description", "subtitle"});
  Json entry = new_archive_entry("instagram", native_id, url, entry_title(text, "Instagram post"), text);
  const std::string thumbnail = safe_media_text(post_first_string(item, {"thumbnail_url"}), run_dir);
  const bool reel = member_or_null(item, "kind") == Json("reel");
  if (post_first_string(item, {"video_url"}).empty() && !reel) {
    if (!thumbnail.empty()) entry["media"].push_back({{"kind", "image"}, {"src", thumbnail}, {"ratio", "1:1"}});
  } else {
    Json video = {{"kind", "video"}, {"ratio", "1:1"}};
    if (!thumbnail.empty()) video["poster"] = thumbnail;
    entry["media"].push_back(std::move(video));
  }
  return entry;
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
  const Json& author_value = member_or_null(raw, "author");
  const std::string author = author_value.is_object() ? post_first_string(author_value, {"username", "name"})
                                                      : post_first_string(raw, {"author", "username"});
  Json out = Json::object();
  set_trimmed_field(out, "comment_id", post_first_string(raw, {"comment_id", "id"}));
  out["text"] = text;
  set_trimmed_field(out, "author", author);
  set_trimmed_field(out, "time", post_first_string(raw, {"published_label", "published_at", "time"}));
  if (const auto likes = count_of(raw, {"likes", "reactions", "like_count"})) out["likes"] = *likes;
  Json replies = normalize_comments(site, member_or_null(raw, "replies"));
  if (!replies.empty()) out["replies"] = std::move(replies);
  out["site"] = std::string(site);
  return out;
}

}  // namespace norva::sites
