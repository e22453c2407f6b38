#include "sites/dy/page/records.h"

namespace norva::sites::dy {
namespace {

using Json = nlohmann::json;
using kit::Field;
using kit::records;

constexpr Field<DouyinVideo> kVideoFields[] = {
    {"entity_type", &DouyinVideo::entity_type},
    {"platform", &DouyinVideo::platform},
    {"video_id", &DouyinVideo::video_id},
    {"url", &DouyinVideo::url},
    {"title", &DouyinVideo::title},
    {"description", &DouyinVideo::description},
    {"hashtags", &DouyinVideo::hashtags},
    {"created_at", &DouyinVideo::created_at},
    {"author", &DouyinVideo::author},
    {"author_id", &DouyinVideo::author_id},
    {"author_url", &DouyinVideo::author_url},
    {"likes", &DouyinVideo::likes},
    {"comments_count", &DouyinVideo::comments_count},
    {"shares", &DouyinVideo::shares},
    {"favorites", &DouyinVideo::favorites},
    {"views", &DouyinVideo::views},
    {"duration_seconds", &DouyinVideo::duration_seconds},
    {"cover_url", &DouyinVideo::cover_url},
    {"video", &DouyinVideo::video},
    {"top_comments", records<&DouyinVideo::top_comments, kit::video_comment_fields>("DouyinComment")},
};

constexpr Field<DouyinAuthorProfile> kProfileFields[] = {
    {"entity_type", &DouyinAuthorProfile::entity_type},
    {"platform", &DouyinAuthorProfile::platform},
    {"author_id", &DouyinAuthorProfile::author_id},
    {"display_name", &DouyinAuthorProfile::display_name},
    {"handle", &DouyinAuthorProfile::handle},
    {"url", &DouyinAuthorProfile::url},
    {"avatar_url", &DouyinAuthorProfile::avatar_url, kit::Written::kUnlessEmpty},
    {"bio", &DouyinAuthorProfile::bio},
    {"ip_location", &DouyinAuthorProfile::ip_location},
    {"gender", &DouyinAuthorProfile::gender},
    {"age", &DouyinAuthorProfile::age},
    {"verified", &DouyinAuthorProfile::verified},
    {"followers", &DouyinAuthorProfile::followers},
    {"following", &DouyinAuthorProfile::following},
    {"likes", &DouyinAuthorProfile::likes},
    {"video_count", &DouyinAuthorProfile::video_count},
    // One unreadable card fails the whole profile.
    {"video_cards", records<&DouyinAuthorProfile::video_cards, kit::video_card_fields>("DouyinVideoCard")},
};

}  // namespace

template <>
DouyinVideo dy_from_json_value<DouyinVideo>(Json value) {
  return kit::read_record<DouyinVideo>(std::move(value), "DouyinVideo", kVideoFields);
}

template <>
DouyinComment dy_from_json_value<DouyinComment>(Json value) {
  return kit::read_video_comment(std::move(value), "DouyinComment");
}

template <>
DouyinAuthorProfile dy_from_json_value<DouyinAuthorProfile>(Json value) {
  return kit::read_record<DouyinAuthorProfile>(std::move(value), "DouyinAuthorProfile", kProfileFields);
}

template <>
DouyinVideoCard dy_from_json_value<DouyinVideoCard>(Json value) {
  return kit::read_video_card(std::move(value), "DouyinVideoCard");
}

Json dy_to_json_value(const DouyinVideo& video) { return kit::write_record<DouyinVideo>(video, kVideoFields); }

Json dy_to_json_value(const DouyinComment& comment) { return kit::write_video_comment(comment); }

Json dy_to_json_value(const DouyinAuthorProfile& profile) {
  return kit::write_record<DouyinAuthorProfile>(profile, kProfileFields);
}

Json dy_to_json_value(const DouyinVideoCard& card) { return kit::write_video_card(card); }

std::vector<DouyinVideoCard> read_douyin_video_cards(std::vector<Json> values) {
  return kit::read_video_cards_lenient(std::move(values), "DouyinVideoCard");
}

}  // namespace norva::sites::dy
