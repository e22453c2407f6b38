#include "sites/tiktok/page/records.h"

#include <array>

#include "sites/tiktok/page/json_record.h"

namespace norva::sites::tiktok {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 8> kCommentKeys = {"comment_id", "author", "author_id", "author_url",
                                                          "text",       "likes",  "time",      "replies"};

constexpr std::array<std::string_view, 13> kCardKeys = {
    "video_id", "url",   "title", "author",    "author_id",        "author_url", "likes",
    "comments", "shares", "views", "cover_url", "duration_seconds", "position"};

constexpr std::array<std::string_view, 21> kVideoKeys = {
    "entity_type", "platform",  "video_id",         "url",           "title",          "description",
    "hashtags",    "created_at", "author",          "author_id",     "author_internal_id", "author_url",
    "likes",       "comments_count", "shares",      "favorites",     "views",          "duration_seconds",
    "cover_url",   "video",     "top_comments"};

constexpr std::array<std::string_view, 14> kProfileKeys = {
    "entity_type", "platform", "author_id", "author_internal_id", "display_name", "handle",    "url",
    "bio",         "verified", "followers", "following",          "likes",        "video_count", "video_cards"};

std::vector<VideoComment> read_comment_list(Json& value, std::string_view record_name) {
  require_json_sequence(value);
  std::vector<VideoComment> out;
  out.reserve(value.size());
  for (Json& element : value) out.push_back(read_video_comment(std::move(element), record_name));
  return out;
}

Json write_comment_list(const std::vector<VideoComment>& comments) {
  Json out = Json::array();
  for (const VideoComment& comment : comments) out.push_back(write_video_comment(comment));
  return out;
}

}  // namespace

VideoComment read_video_comment(Json value, std::string_view record_name) {
  return read_json_record<VideoComment>(
      std::move(value), record_name, kCommentKeys, [&](VideoComment& c, std::size_t index, Json& v) {
        switch (index) {
          case 0: c.comment_id = read_json_text(v); break;
          case 1: c.author = read_json_text(v); break;
          case 2: c.author_id = read_json_text(v); break;
          case 3: c.author_url = read_json_text(v); break;
          case 4: c.text = read_json_text(v); break;
          case 5: c.likes = read_json_text(v); break;
          case 6: c.time = read_json_text(v); break;
          default: c.replies = read_comment_list(v, record_name); break;
        }
      });
}

Json write_video_comment(const VideoComment& c) {
  return Json{{"comment_id", c.comment_id}, {"author", c.author}, {"author_id", c.author_id},
              {"author_url", c.author_url}, {"text", c.text},     {"likes", c.likes},
              {"time", c.time},             {"replies", write_comment_list(c.replies)}};
}

VideoCard read_video_card(Json value, std::string_view record_name) {
  return read_json_record<VideoCard>(std::move(value), record_name, kCardKeys,
                                     [](VideoCard& c, std::size_t index, Json& v) {
                                       switch (index) {
                                         case 0: c.video_id = read_json_text(v); break;
                                         case 1: c.url = read_json_text(v); break;
                                         case 2: c.title = read_json_text(v); break;
                                         case 3: c.author = read_json_text(v); break;
                                         case 4: c.author_id = read_json_text(v); break;
                                         case 5: c.author_url = read_json_text(v); break;
                                         case 6: c.likes = read_json_text(v); break;
                                         case 7: c.comments = read_json_text(v); break;
                                         case 8: c.shares = read_json_text(v); break;
                                         case 9: c.views = read_json_text(v); break;
                                         case 10: c.cover_url = read_json_text(v); break;
                                         case 11: c.duration_seconds = read_json_i64(v); break;
                                         default: c.position = read_json_usize(v); break;
                                       }
                                     });
}

Json write_video_card(const VideoCard& c) {
  return Json{{"video_id", c.video_id},
              {"url", c.url},
              {"title", c.title},
              {"author", c.author},
              {"author_id", c.author_id},
              {"author_url", c.author_url},
              {"likes", c.likes},
              {"comments", c.comments},
              {"shares", c.shares},
              {"views", c.views},
              {"cover_url", c.cover_url},
              {"duration_seconds", c.duration_seconds},
              {"position", c.position}};
}

std::vector<VideoCard> read_video_cards_lenient(std::vector<Json> values, std::string_view record_name) {
  std::vector<VideoCard> out;
  for (Json& value : values) {
    try {
      out.push_back(read_video_card(std::move(value), record_name));
    } catch (const Error&) {
      // An unreadable tile is dropped; its neighbours stay.
    }
  }
  return out;
}

template <>
TikTokVideo tiktok_from_json_value<TikTokVideo>(Json value) {
  return read_json_record<TikTokVideo>(
      std::move(value), "TikTokVideo", kVideoKeys, [](TikTokVideo& r, std::size_t index, Json& v) {
        switch (index) {
          case 0: r.entity_type = read_json_text(v); break;
          case 1: r.platform = read_json_text(v); break;
          case 2: r.video_id = read_json_text(v); break;
          case 3: r.url = read_json_text(v); break;
          case 4: r.title = read_json_text(v); break;
          case 5: r.description = read_json_text(v); break;
          case 6: r.hashtags = read_json_text_list(v); break;
          case 7: r.created_at = read_json_text(v); break;
          case 8: r.author = read_json_text(v); break;
          case 9: r.author_id = read_json_text(v); break;
          case 10: r.author_internal_id = read_json_text(v); break;
          case 11: r.author_url = read_json_text(v); break;
          case 12: r.likes = read_json_text(v); break;
          case 13: r.comments_count = read_json_text(v); break;
          case 14: r.shares = read_json_text(v); break;
          case 15: r.favorites = read_json_text(v); break;
          case 16: r.views = read_json_text(v); break;
          case 17: r.duration_seconds = read_json_i64(v); break;
          case 18: r.cover_url = read_json_text(v); break;
          case 19: r.video = std::move(v); break;
          default: r.top_comments = read_comment_list(v, "TikTokComment"); break;
        }
      });
}

template <>
TikTokComment tiktok_from_json_value<TikTokComment>(Json value) {
  return read_video_comment(std::move(value), "TikTokComment");
}

template <>
TikTokAuthorProfile tiktok_from_json_value<TikTokAuthorProfile>(Json value) {
  return read_json_record<TikTokAuthorProfile>(
      std::move(value), "TikTokAuthorProfile", kProfileKeys,
      [](TikTokAuthorProfile& r, std::size_t index, Json& v) {
        switch (index) {
          case 0: r.entity_type = read_json_text(v); break;
          case 1: r.platform = read_json_text(v); break;
          case 2: r.author_id = read_json_text(v); break;
          case 3: r.author_internal_id = read_json_text(v); break;
          case 4: r.display_name = read_json_text(v); break;
          case 5: r.handle = read_json_text(v); break;
          case 6: r.url = read_json_text(v); break;
          case 7: r.bio = read_json_text(v); break;
          case 8: r.verified = read_json_bool(v); break;
          case 9: r.followers = read_json_text(v); break;
          case 10: r.following = read_json_text(v); break;
          case 11: r.likes = read_json_text(v); break;
          case 12: r.video_count = read_json_text(v); break;
          default: {
            // One unreadable tile fails the whole profile.
            require_json_sequence(v);
            r.video_cards.clear();
            for (Json& element : v) r.video_cards.push_back(read_video_card(std::move(element), "TikTokVideoCard"));
            break;
          }
        }
      });
}

template <>
TikTokVideoCard tiktok_from_json_value<TikTokVideoCard>(Json value) {
  return read_video_card(std::move(value), "TikTokVideoCard");
}

Json tiktok_to_json_value(const TikTokVideo& r) {
  return Json{{"entity_type", r.entity_type},
              {"platform", r.platform},
              {"video_id", r.video_id},
              {"url", r.url},
              {"title", r.title},
              {"description", r.description},
              {"hashtags", r.hashtags},
              {"created_at", r.created_at},
              {"author", r.author},
              {"author_id", r.author_id},
              {"author_internal_id", r.author_internal_id},
              {"author_url", r.author_url},
              {"likes", r.likes},
              {"comments_count", r.comments_count},
              {"shares", r.shares},
              {"favorites", r.favorites},
              {"views", r.views},
              {"duration_seconds", r.duration_seconds},
              {"cover_url", r.cover_url},
              {"video", r.video},
              {"top_comments", write_comment_list(r.top_comments)}};
}

Json tiktok_to_json_value(const TikTokComment& comment) { return write_video_comment(comment); }

Json tiktok_to_json_value(const TikTokAuthorProfile& r) {
  Json cards = Json::array();
  for (const TikTokVideoCard& card : r.video_cards) cards.push_back(write_video_card(card));
  return Json{{"entity_type", r.entity_type},
              {"platform", r.platform},
              {"author_id", r.author_id},
              {"author_internal_id", r.author_internal_id},
              {"display_name", r.display_name},
              {"handle", r.handle},
              {"url", r.url},
              {"bio", r.bio},
              {"verified", r.verified},
              {"followers", r.followers},
              {"following", r.following},
              {"likes", r.likes},
              {"video_count", r.video_count},
              {"video_cards", std::move(cards)}};
}

Json tiktok_to_json_value(const TikTokVideoCard& card) { return write_video_card(card); }

std::vector<TikTokVideoCard> read_tiktok_video_cards(std::vector<Json> values) {
  return read_video_cards_lenient(std::move(values), "TikTokVideoCard");
}

}  // namespace norva::sites::tiktok
