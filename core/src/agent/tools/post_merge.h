#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Folding a newer copy of a post (note, video, tweet, profile post) into the
// record the run already holds for it, without losing anything already held:
// empty values never overwrite, longer prose wins, larger counts win, a deeper
// collection level wins, set flags stay set, and media and comments merge
// item by item by identity. None of these fails.
namespace norva::agent {

// Merges `patch` into `target` in place; for two objects, member by member,
// then the target's media list is de-duplicated.
void merge_post_fields(nlohmann::json& target, const nlohmann::json& patch);
// Merges one member value; `key` is the member's name and picks the rule.
void merge_post_member(std::string_view key, nlohmann::json& target, const nlohmann::json& patch);
// Merges media items into a media array, matching them by media_identity_key;
// a single new video fills a single bare video placeholder.
void merge_media_items(nlohmann::json& list, const nlohmann::json& items);
// Merges comments into a comment array, matching them by comment_identity_key.
void merge_comment_items(nlohmann::json& list, const nlohmann::json& items);
// Merges comments into a post record's `comments` and marks the record "deep".
void merge_post_comments(nlohmann::json& record, const nlohmann::json& comments);
// Collapses the record's media items that share an identity key.
void shape_media_field(nlohmann::json& record);
// "card" and "preview" 1, "detail" 2, "deep" 3, anything else 0.
int post_level_rank(std::string_view level);

// The first of `keys` whose value is a JSON string, trimmed of white space;
// empty when none is (or the value is not an object).
std::string post_first_string(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// "id:<comment_id or id>", else "content:<author>|<text>".
std::string comment_identity_key(const nlohmann::json& comment);
// An Instagram CDN image is keyed by its path alone ("image|instagram:<path>"),
// so one picture under several signed queries is one item; any other item by
// "<kind>|<src>|<poster>".
std::string media_identity_key(const nlohmann::json& item);
// A video item with neither a source nor a poster: a placeholder a newer item
// may fill.
bool video_media_missing_src(const nlohmann::json& item);

// The names the rest of the system knows the identity keys by.
inline std::string comment_summary_line(const nlohmann::json& comment) { return comment_identity_key(comment); }
inline std::string image_media_url(const nlohmann::json& item) { return media_identity_key(item); }

// The Instagram image CDN domain (also the first Instagram media host).
inline constexpr std::string_view kInstagramCdnDomain = "cdninstagram.com";

}  // namespace norva::agent
