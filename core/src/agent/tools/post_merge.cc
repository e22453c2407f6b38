#include "agent/tools/post_merge.h"

#include <string>

#include "util/unicode.h"
#include "util/url.h"

namespace norva::agent {
namespace {

using Json = nlohmann::json;

bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return unicode::trim_white_space(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::string media_kind(const Json& item) { return post_first_string(item, {"kind", "type"}); }

// Members of a patch object merged into a target object: empty values are
// skipped, known keys merge by their rule, new keys are copied.
void merge_members(Json& target, const Json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (is_empty_value(value)) continue;
    if (const auto it = target.find(key); it != target.end()) {
      merge_post_member(key, *it, value);
    } else {
      target[key] = value;
    }
  }
}

bool prose_key(std::string_view key) {
  return key == "transcript" || key == "content" || key == "excerpt" || key == "title";
}

}  // namespace

std::string post_first_string(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (const std::string_view key : keys) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      return std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
    }
  }
  return {};
}

int post_level_rank(std::string_view level) {
  if (level == "card" || level == "preview") return 1;
  if (level == "detail") return 2;
  if (level == "deep") return 3;
  return 0;
}

void merge_post_fields(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    if (is_empty_value(target) && !is_empty_value(patch)) target = patch;
    return;
  }
  merge_members(target, patch);
  shape_media_field(target);
}

void merge_post_member(std::string_view key, Json& target, const Json& patch) {
  if (is_empty_value(patch)) return;
  if (is_empty_value(target)) {
    target = patch;
    return;
  }
  if (target.is_number()) {
    if (!patch.is_number() || patch.get<double>() > target.get<double>()) target = patch;
    return;
  }
  if (target.is_string()) {
    if (!patch.is_string()) {
      target = patch;
    } else if (prose_key(key)) {
      if (unicode::char_count(patch.get_ref<const std::string&>()) >
          unicode::char_count(target.get_ref<const std::string&>())) {
        target = patch;
      }
    } else if (key == "level") {
      if (post_level_rank(patch.get_ref<const std::string&>()) >
          post_level_rank(target.get_ref<const std::string&>())) {
        target = patch;
      }
    } else {
      target = patch;
    }
    return;
  }
  if (target.is_boolean()) {
    if (patch.is_boolean() && (key == "archived" || key == "saved")) {
      target = target.get<bool>() || patch.get<bool>();
    } else {
      target = patch;
    }
    return;
  }
  if (target.is_array()) {
    if (!patch.is_array()) {
      target = patch;
    } else if (key == "media") {
      merge_media_items(target, patch);
    } else if (key == "replies" || key == "comments") {
      merge_comment_items(target, patch);
    } else if (patch.size() > target.size()) {
      target = patch;
    }
    return;
  }
  if (target.is_object()) {
    if (!patch.is_object()) {
      target = patch;
    } else {
      merge_members(target, patch);
    }
  }
}

void merge_media_items(Json& list, const Json& items) {
  if (!list.is_array() || !items.is_array()) return;
  std::size_t new_videos = 0;
  for (const Json& item : items) new_videos += media_kind(item) == "video" ? 1 : 0;
  std::size_t loose = 0;
  for (const Json& element : list) loose += video_media_missing_src(element) ? 1 : 0;
  const bool single_video = new_videos == 1 && loose == 1;

  for (const Json& item : items) {
    const std::string key = media_identity_key(item);
    bool merged = false;
    for (Json& element : list) {
      if (media_identity_key(element) == key) {
        merge_post_member("media_item", element, item);
        merged = true;
        break;
      }
    }
    if (!merged && single_video && media_kind(item) == "video") {
      for (Json& element : list) {
        if (video_media_missing_src(element)) {
          merge_post_member("media_item", element, item);
          merged = true;
          break;
        }
      }
    }
    if (!merged) list.push_back(item);
  }
}

void merge_comment_items(Json& list, const Json& items) {
  if (!list.is_array() || !items.is_array()) return;
  for (const Json& item : items) {
    const std::string key = comment_identity_key(item);
    bool merged = false;
    for (Json& element : list) {
      if (comment_identity_key(element) == key) {
        merge_post_member("comment", element, item);
        merged = true;
        break;
      }
    }
    if (!merged) list.push_back(item);
  }
}

void merge_post_comments(Json& record, const Json& comments) {
  if (!record.is_object()) return;
  Json list = Json::array();
  if (const auto it = record.find("comments"); it != record.end() && it->is_array()) list = *it;
  merge_comment_items(list, comments.is_array() ? comments : Json::array());
  record["comments"] = std::move(list);
  record["level"] = "deep";
}

void shape_media_field(Json& record) {
  if (!record.is_object()) return;
  const auto it = record.find("media");
  if (it == record.end() || !it->is_array()) return;
  Json items = Json::array();
  items.swap(*it);
  merge_media_items(*it, items);
}

std::string comment_identity_key(const Json& comment) {
  const std::string id = post_first_string(comment, {"comment_id", "id"});
  if (!id.empty()) return "id:" + id;
  return "content:" + post_first_string(comment, {"author"}) + "|" + post_first_string(comment, {"text"});
}

std::string media_identity_key(const Json& item) {
  const std::string kind = media_kind(item);
  const std::string src = post_first_string(item, {"src", "url"});
  if (kind == "image") {
    if (const auto parsed = url::parse(src);
        parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host) {
      const std::string& host = *parsed->host;
      const std::string dotted = "." + std::string(kInstagramCdnDomain);
      if (host == kInstagramCdnDomain || host.ends_with(dotted)) return "image|instagram:" + parsed->path();
    }
  }
  return kind + "|" + src + "|" + post_first_string(item, {"poster", "poster_url"});
}

bool video_media_missing_src(const Json& item) {
  return media_kind(item) == "video" && post_first_string(item, {"src", "url"}).empty() &&
         post_first_string(item, {"poster", "poster_url", "poster_local_path"}).empty();
}

}  // namespace norva::agent
