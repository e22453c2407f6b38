#include "sites/tiktok/page/records.h"

namespace norva::sites::tiktok {
namespace {

using Json = nlohmann::json;
using kit::Field;
using kit::records;

constexpr Field<TikTokVideo> kVideoFields[] = {
    {"entity_type", &TikTokVideo::entity_type},
    {"platform", &TikTokVideo::platform},
    {"video_id", &TikTokVideo::video_id},
    {"url", &TikTokVideo::url},
    {"title", &TikTokVideo::title},
    {"description", &TikTokVideo::description},
    {"hashtags", &TikTokVideo::hashtags},
    {"created_at", &TikTokVideo::created_at},
    {"author", &TikTokVideo::author},
    {"author_id", &TikTokVideo::author_id},
    {"author_internal_id", &TikTokVideo::author_internal_id},
    {"author_url", &TikTokVideo::author_url},
    {"likes", &TikTokVideo::likes},
    {"comments_count", &TikTokVideo::comments_count},
    {"shares", &TikTokVideo::shares},
    {"favorites", &TikTokVideo::favorites},
    {"views", &TikTokVideo::views},
    {"duration_seconds", &TikTokVideo::duration_seconds},
    {"cover_url", &TikTokVideo::cover_url},
    {"video", &TikTokVideo::video},
    {"top_comments", records<&TikTokVideo::top_comments, kit::video_comment_fields>("TikTokComment")},
};

constexpr Field<TikTokAuthorProfile> kProfileFields[] = {
    {"entity_type", &TikTokAuthorProfile::entity_type},
    {"platform", &TikTokAuthorProfile::platform},
    {"author_id", &TikTokAuthorProfile::author_id},
    {"author_internal_id", &TikTokAuthorProfile::author_internal_id},
    {"display_name", &TikTokAuthorProfile::display_name},
    {"handle", &TikTokAuthorProfile::handle},
    {"url", &TikTokAuthorProfile::url},
    {"bio", &TikTokAuthorProfile::bio},
    {"verified", &TikTokAuthorProfile::verified},
    {"followers", &TikTokAuthorProfile::followers},
    {"following", &TikTokAuthorProfile::following},
    {"likes", &TikTokAuthorProfile::likes},
    {"video_count", &TikTokAuthorProfile::video_count},
    // One unreadable tile fails the whole profile.
    {"video_cards", records<&TikTokAuthorProfile::video_cards, kit::video_card_fields>("TikTokVideoCard")},
};

}  // namespace

template <>
TikTokVideo tiktok_from_json_value<TikTokVideo>(Json value) {
  return kit::read_record<TikTokVideo>(std::move(value), "TikTokVideo", kVideoFields);
}

template <>
TikTokComment tiktok_from_json_value<TikTokComment>(Json value) {
  return kit::read_video_comment(std::move(value), "TikTokComment");
}

template <>
TikTokAuthorProfile tiktok_from_json_value<TikTokAuthorProfile>(Json value) {
  return kit::read_record<TikTokAuthorProfile>(std::move(value), "TikTokAuthorProfile", kProfileFields);
}

template <>
TikTokVideoCard tiktok_from_json_value<TikTokVideoCard>(Json value) {
  return kit::read_video_card(std::move(value), "TikTokVideoCard");
}

Json tiktok_to_json_value(const TikTokVideo& video) { return kit::write_record<TikTokVideo>(video, kVideoFields); }

Json tiktok_to_json_value(const TikTokComment& comment) { return kit::write_video_comment(comment); }

Json tiktok_to_json_value(const TikTokAuthorProfile& profile) {
  return kit::write_record<TikTokAuthorProfile>(profile, kProfileFields);
}

Json tiktok_to_json_value(const TikTokVideoCard& card) { return kit::write_video_card(card); }

std::vector<TikTokVideoCard> read_tiktok_video_cards(std::vector<Json> values) {
  return kit::read_video_cards_lenient(std::move(values), "TikTokVideoCard");
}

}  // namespace norva::sites::tiktok
