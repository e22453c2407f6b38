#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The records of TikTok's page scripts: a post with its comment tree, a
// creator profile with its grid tiles, and the tiles of a result grid. Counts
// stay the texts the page shows ("1.2M"); only durations and positions are
// numbers. The comment and card codecs are shared with Douyin, whose records
// have the same keys; they take the record name their errors mention.
namespace norva::sites::tiktok {

// One comment and the replies shown under it.
struct VideoComment {
  std::string comment_id;
  std::string author;
  std::string author_id;
  std::string author_url;
  std::string text;
  std::string likes;
  std::string time;
  std::vector<VideoComment> replies;

  bool operator==(const VideoComment&) const = default;
};

// One video tile of a search or creator grid.
struct VideoCard {
  std::string video_id;
  std::string url;
  std::string title;
  std::string author;
  std::string author_id;
  std::string author_url;
  std::string likes;
  std::string comments;
  std::string shares;
  std::string views;
  std::string cover_url;
  std::int64_t duration_seconds = 0;
  std::uint64_t position = 0;

  bool operator==(const VideoCard&) const = default;
};

// Throw Error (see json_record.h); `record_name` is "TikTokComment",
// "DouyinVideoCard" and the like.
VideoComment read_video_comment(nlohmann::json value, std::string_view record_name);
VideoCard read_video_card(nlohmann::json value, std::string_view record_name);
// Every field, empty ones included; replies to any depth.
nlohmann::json write_video_comment(const VideoComment& comment);
nlohmann::json write_video_card(const VideoCard& card);
// The cards that read, in input order; the others are dropped silently.
std::vector<VideoCard> read_video_cards_lenient(std::vector<nlohmann::json> values, std::string_view record_name);

using TikTokComment = VideoComment;
using TikTokVideoCard = VideoCard;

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
