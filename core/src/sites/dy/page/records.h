#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/kit/video_records.h"

// The records of Douyin's page scripts: a work with its first comments, a
// creator profile with its works grid, and the cards of a result grid.
// Counts stay the texts the site shows ("1.2万"). The comment and card
// records are the kit's, shared with TikTok (same keys, types and order).
namespace norva::sites::dy {

using DouyinComment = kit::VideoComment;
using DouyinVideoCard = kit::VideoCard;

struct DouyinVideo {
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
  std::string author_url;
  std::string likes;
  std::string comments_count;
  std::string shares;
  std::string favorites;
  std::string views;
  std::int64_t duration_seconds = 0;
  std::string cover_url;
  nlohmann::json video;  // the media record, stored as sent
  std::vector<DouyinComment> top_comments;

  bool operator==(const DouyinVideo&) const = default;
};

struct DouyinAuthorProfile {
  std::string entity_type;
  std::string platform;
  std::string author_id;
  std::string display_name;
  std::string handle;
  std::string url;
  std::string avatar_url;  // written only when not empty
  std::string bio;
  std::string ip_location;
  std::string gender;
  std::string age;
  bool verified = false;
  std::string followers;
  std::string following;
  std::string likes;
  std::string video_count;
  std::vector<DouyinVideoCard> video_cards;

  bool operator==(const DouyinAuthorProfile&) const = default;
};

// Reads a page-script value (consumed) as `Record`: DouyinVideo,
// DouyinComment, DouyinAuthorProfile or DouyinVideoCard; an object by key,
// an array by position. Throws Error naming the value found and the kind
// expected ("struct DouyinVideo" for a value of the wrong kind).
template <class Record>
Record dy_from_json_value(nlohmann::json value);
template <>
DouyinVideo dy_from_json_value<DouyinVideo>(nlohmann::json value);
template <>
DouyinComment dy_from_json_value<DouyinComment>(nlohmann::json value);
template <>
DouyinAuthorProfile dy_from_json_value<DouyinAuthorProfile>(nlohmann::json value);
template <>
DouyinVideoCard dy_from_json_value<DouyinVideoCard>(nlohmann::json value);

// JSON objects with every field (keys in byte order); a profile leaves out
// an empty `avatar_url`.
nlohmann::json dy_to_json_value(const DouyinVideo& video);
nlohmann::json dy_to_json_value(const DouyinComment& comment);
nlohmann::json dy_to_json_value(const DouyinAuthorProfile& profile);
nlohmann::json dy_to_json_value(const DouyinVideoCard& card);

// The cards of a `videoCards` answer that read, in order; never fails.
std::vector<DouyinVideoCard> read_douyin_video_cards(std::vector<nlohmann::json> values);

}  // namespace norva::sites::dy
