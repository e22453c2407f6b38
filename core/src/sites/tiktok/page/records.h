#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/kit/video_records.h"

// The records of TikTok's page scripts: a post with its comment tree, a
// creator profile with its grid tiles, and the tiles of a result grid. Counts
// stay the texts the page shows ("1.2M"); only durations and positions are
// numbers. The comment and card records are the kit's, shared with Douyin.
namespace norva::sites::tiktok {

using TikTokComment = kit::VideoComment;
using TikTokVideoCard = kit::VideoCard;

struct TikTokVideo {
  std::string entity_type;
  std::string platform;
  std::string video_id;
  std::string url;
  std::string title;
  std::string description;
  std::vector<std::string> hashtags;
  std::string created_at;
  std::string author;
  std::string author_id;
  std::string author_internal_id;
  std::string author_url;
  std::string likes;
  std::string comments_count;
  std::string shares;
  std::string favorites;
  std::string views;
  std::int64_t duration_seconds = 0;
  std::string cover_url;
  nlohmann::json video;  // media candidates, stored as sent
  std::vector<TikTokComment> top_comments;

  bool operator==(const TikTokVideo&) const = default;
};

struct TikTokAuthorProfile {
  std::string entity_type;
  std::string platform;
  std::string author_id;
  std::string author_internal_id;
  std::string display_name;
  std::string handle;
  std::string url;
  std::string bio;
  bool verified = false;
  std::string followers;
  std::string following;
  std::string likes;
  std::string video_count;
  std::vector<TikTokVideoCard> video_cards;

  bool operator==(const TikTokAuthorProfile&) const = default;
};

// Reads a page-script value (consumed) as `Record`: TikTokVideo,
// TikTokComment, TikTokAuthorProfile or TikTokVideoCard. Throws Error; no
// partial record survives.
template <class Record>
Record tiktok_from_json_value(nlohmann::json value);
template <>
TikTokVideo tiktok_from_json_value<TikTokVideo>(nlohmann::json value);
template <>
TikTokComment tiktok_from_json_value<TikTokComment>(nlohmann::json value);
template <>
TikTokAuthorProfile tiktok_from_json_value<TikTokAuthorProfile>(nlohmann::json value);
template <>
TikTokVideoCard tiktok_from_json_value<TikTokVideoCard>(nlohmann::json value);

// A JSON object with every field; its keys come out in byte order.
nlohmann::json tiktok_to_json_value(const TikTokVideo& video);
nlohmann::json tiktok_to_json_value(const TikTokComment& comment);
nlohmann::json tiktok_to_json_value(const TikTokAuthorProfile& profile);
nlohmann::json tiktok_to_json_value(const TikTokVideoCard& card);

// The search tool's lenient reading of a `videoCards` answer: the elements
// that read as cards, in order; never fails.
std::vector<TikTokVideoCard> read_tiktok_video_cards(std::vector<nlohmann::json> values);
inline std::vector<TikTokVideoCard> tiktok_cards_from_values(std::vector<nlohmann::json> values) {
  return read_tiktok_video_cards(std::move(values));
}

}  // namespace norva::sites::tiktok
