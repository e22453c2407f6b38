#include "sites/kit/video_records.h"

namespace norva::sites::kit {
namespace {

constexpr Field<VideoComment> kCommentFields[] = {
    {"comment_id", &VideoComment::comment_id},
    {"author", &VideoComment::author},
    {"author_id", &VideoComment::author_id},
    {"author_url", &VideoComment::author_url},
    {"text", &VideoComment::text},
    {"likes", &VideoComment::likes},
    {"time", &VideoComment::time},
    {"replies", records<&VideoComment::replies, video_comment_fields>()},
};

constexpr Field<VideoCard> kCardFields[] = {
    {"video_id", &VideoCard::video_id},
    {"url", &VideoCard::url},
    {"title", &VideoCard::title},
    {"author", &VideoCard::author},
    {"author_id", &VideoCard::author_id},
    {"author_url", &VideoCard::author_url},
    {"likes", &VideoCard::likes},
    {"comments", &VideoCard::comments},
    {"shares", &VideoCard::shares},
    {"views", &VideoCard::views},
    {"cover_url", &VideoCard::cover_url},
    {"duration_seconds", &VideoCard::duration_seconds},
    {"position", &VideoCard::position},
};

}  // namespace

FieldTable<VideoComment> video_comment_fields() { return kCommentFields; }
FieldTable<VideoCard> video_card_fields() { return kCardFields; }

VideoComment read_video_comment(nlohmann::json value, std::string_view record_name) {
  return read_record<VideoComment>(std::move(value), record_name, kCommentFields);
}

VideoCard read_video_card(nlohmann::json value, std::string_view record_name) {
  return read_record<VideoCard>(std::move(value), record_name, kCardFields);
}

nlohmann::json write_video_comment(const VideoComment& comment) { return write_record(comment, video_comment_fields()); }

nlohmann::json write_video_card(const VideoCard& card) { return write_record(card, video_card_fields()); }

std::vector<VideoCard> read_video_cards_lenient(std::vector<nlohmann::json> values, std::string_view record_name) {
  std::vector<VideoCard> out;
  for (nlohmann::json& value : values) {
    try {
      out.push_back(read_video_card(std::move(value), record_name));
    } catch (const Error&) {
      // An unreadable tile is dropped; its neighbours stay.
    }
  }
  return out;
}

}  // namespace norva::sites::kit
