#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/kit/record_codec.h"

// The two records the short-video sites (TikTok and Douyin) share: a comment
// with the replies shown under it, and a video tile of a search or creator
// grid. Counts stay the texts the page shows ("1.2M", "1.2万"); only
// durations and positions are numbers. Each site reads them under its own
// record name ("TikTokComment", "DouyinVideoCard"), which its errors mention.
namespace norva::sites::kit {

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

// The field tables, for records that hold lists of these.
FieldTable<VideoComment> video_comment_fields();
FieldTable<VideoCard> video_card_fields();

// Throw Error (see record_codec.h); replies to any depth carry the comment's
// record name.
VideoComment read_video_comment(nlohmann::json value, std::string_view record_name);
VideoCard read_video_card(nlohmann::json value, std::string_view record_name);
// Every field, empty ones included; replies to any depth.
nlohmann::json write_video_comment(const VideoComment& comment);
nlohmann::json write_video_card(const VideoCard& card);
// The cards that read, in input order; the others are dropped silently.
std::vector<VideoCard> read_video_cards_lenient(std::vector<nlohmann::json> values, std::string_view record_name);

}  // namespace norva::sites::kit
