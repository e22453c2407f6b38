#include "sites/dy/page/records.h"

#include <array>

#include "sites/tiktok/page/json_record.h"

namespace norva::sites::dy {
namespace {

using Json = nlohmann::json;
using namespace tiktok;

constexpr std::array<std::string_view, 20> kVideoKeys = {
    "entity_type", "platform",   "video_id", "url",       "title",  "description",      "hashtags",
    "created_at",  "author",     "author_id", "author_url", "likes", "comments_count", "shares",
    "favorites",   "views",      "duration_seconds", "cover_url", "video", "top_comments"};

constexpr std::array<std::string_view, 17> kProfileKeys = {
    "entity_type", "platform", "author_id", "display_name", "handle",    "url",   "avatar_url",
    "bio",         "ip_location", "gender", "age",          "verified",  "followers", "following",
    "likes",       "video_count", "video_cards"};

}  // namespace

template <>
DouyinVideo dy_from_json_value<DouyinVideo>(Json value) {
  return read_json_record<DouyinVideo>(
      std::move(value), "DouyinVideo", kVideoKeys, [](DouyinVideo& r, std::size_t index, Json& v) {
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
          case 10: r.author_url = read_json_text(v); break;
          case 11: r.likes = read_json_text(v); break;
          case 12: r.comments_count = read_json_text(v); break;
          case 13: r.shares = read_json_text(v); break;
          case 14: r.favorites = read_json_text(v); break;
          case 15: r.views = read_json_text(v); break;
          case 16: r.duration_seconds = read_json_i64(v); break;
          case 17: r.cover_url = read_json_text(v); break;
          case 18: r.video = std::move(v); break;
          default: {
            require_json_sequence(v);
            r.top_comments.clear();
            for (Json& element : v) r.top_comments.push_back(read_video_comment(std::move(element), "DouyinComment"));
            break;
          }
        }
      });
}

template <>
DouyinComment dy_from_json_value<DouyinComment>(Json value) {
  return read_video_comment(std::move(value), "DouyinComment");
}

template <>
DouyinAuthorProfile dy_from_json_value<DouyinAuthorProfile>(Json value) {
  return read_json_record<DouyinAuthorProfile>(
      std::move(value), "DouyinAuthorProfile", kProfileKeys,
      [](DouyinAuthorProfile& r, std::size_t index, Json& v) {
        switch (index) {
          case 0: r.entity_type = read_json_text(v); break;
          case 1: r.platform = read_json_text(v); break;
          case 2: r.author_id = read_json_text(v); break;
          case 3: r.display_name = read_json_text(v); break;
          case 4: r.handle = read_json_text(v); break;
          case 5: r.url = read_json_text(v); break;
          case 6: r.avatar_url = read_json_text(v); break;
          case 7: r.bio = read_json_text(v); break;
          case 8: r.ip_location = read_json_text(v); break;
          case 9: r.gender = read_json_text(v); break;
          case 10: r.age = read_json_text(v); break;
          case 11: r.verified = read_json_bool(v); break;
          case 12: r.followers = read_json_text(v); break;
          case 13: r.following = read_json_text(v); break;
          case 14: r.likes = read_json_text(v); break;
          case 15: r.video_count = read_json_text(v); break;
          default: {
            // One unreadable card fails the whole profile.
            require_json_sequence(v);
            r.video_cards.clear();
            for (Json& element : v) r.video_cards.push_back(read_video_card(std::move(element), "DouyinVideoCard"));
            break;
          }
        }
      });
}

template <>
DouyinVideoCard dy_from_json_value<DouyinVideoCard>(Json value) {
  return read_video_card(std::move(value), "DouyinVideoCard");
}

Json dy_to_json_value(const DouyinVideo& r) {
  Json comments = Json::array();
  for (const DouyinComment& comment : r.top_comments) comments.push_back(write_video_comment(comment));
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
              {"author_url", r.author_url},
              {"likes", r.likes},
              {"comments_count", r.comments_count},
              {"shares", r.shares},
              {"favorites", r.favorites},
              {"views", r.views},
              {"duration_seconds", r.duration_seconds},
              {"cover_url", r.cover_url},
              {"video", r.video},
              {"top_comments", std::move(comments)}};
}

Json dy_to_json_value(const DouyinComment& comment) { return write_video_comment(comment); }

Json dy_to_json_value(const DouyinAuthorProfile& r) {
  Json cards = Json::array();
  for (const DouyinVideoCard& card : r.video_cards) cards.push_back(write_video_card(card));
  Json out = {{"entity_type", r.entity_type},
              {"platform", r.platform},
              {"author_id", r.author_id},
              {"display_name", r.display_name},
              {"handle", r.handle},
              {"url", r.url},
              {"bio", r.bio},
              {"ip_location", r.ip_location},
              {"gender", r.gender},
              {"age", r.age},
              {"verified", r.verified},
              {"followers", r.followers},
              {"following", r.following},
              {"likes", r.likes},
              {"video_count", r.video_count},
              {"video_cards", std::move(cards)}};
  if (!r.avatar_url.empty()) out["avatar_url"] = r.avatar_url;
  return out;
}

Json dy_to_json_value(const DouyinVideoCard& card) { return write_video_card(card); }

std::vector<DouyinVideoCard> read_douyin_video_cards(std::vector<Json> values) {
  return read_video_cards_lenient(std::move(values), "DouyinVideoCard");
}

}  // namespace norva::sites::dy
