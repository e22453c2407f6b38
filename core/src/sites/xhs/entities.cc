#include "sites/xhs/entities.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "sites/browser_script/override_contracts.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/page.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxHashtags = 12;

std::vector<std::string> read_hashtags(const json& record) {
  std::vector<std::string> tags;
  const auto it = record.is_object() ? record.find("hashtags") : record.end();
  if (it == record.end() || !it->is_array()) return tags;
  for (const json& tag : *it) {
    if (tags.size() == kMaxHashtags) break;
    if (!tag.is_string() || unicode::trim_white_space(tag.get_ref<const std::string&>()).empty()) continue;
    tags.push_back(tag.get<std::string>());
  }
  return tags;
}

std::vector<json> read_images(const json& record) {
  std::vector<std::string> addresses;
  const auto it = record.is_object() ? record.find("image_urls") : record.end();
  if (it != record.end() && it->is_array()) {
    for (const json& value : *it) {
      if (!value.is_string()) continue;
      std::string address(unicode::trim_white_space(value.get_ref<const std::string&>()));
      if (address.empty()) continue;
      // Only the scheme is upgraded: an address named in the query stays as
      // the site wrote it.
      if (address.starts_with("http://")) address.replace(0, 7, "https://");
      if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
      addresses.push_back(std::move(address));
    }
  }
  std::vector<json> images;
  images.reserve(addresses.size());
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    images.push_back(json{{"url", std::move(addresses[index])}, {"index", index}});
  }
  return images;
}

std::optional<PublicationTime> publication_member(const json& record, std::string_view key) {
  const auto it = record.is_object() ? record.find(key) : record.end();
  if (it == record.end()) return std::nullopt;
  return normalize_publication_time(*it);
}

}  // namespace

XhsNote xhs_note_from_json(const json& record) {
  XhsNote note;
  note.note_id = kit::text(record, "note_id");
  note.url = strip_url_fragment(kit::text(record, "url"));
  note.type = kit::text(record, "type");
  note.title = kit::text(record, "title");
  note.author = kit::text(record, "author");
  note.author_id = kit::text(record, "author_id");
  note.author_url = strip_url_fragment(kit::text(record, "author_url"));
  note.content = kit::text(record, "content");
  note.content_source = kit::text(record, "content_source");
  note.hashtags = read_hashtags(record);
  note.date = kit::text(record, "date");
  note.location = kit::text(record, "location");
  note.ip_location = kit::text(record, "ip_location");
  note.likes = kit::text(record, "likes");
  note.favorites = kit::text(record, "favorites");
  note.comments_count = kit::text(record, "comments_count");
  note.images = read_images(record);
  if (record.is_object()) {
    if (const auto video = record.find("video"); video != record.end() && video->is_object()) note.video = *video;
    if (const auto edited = record.find("date_edited"); edited != record.end() && edited->is_boolean()) {
      note.date_edited = edited->get<bool>();
    }
  }
  const auto count = kit::integer(record, "image_count");
  note.image_count = count && *count > 0 ? *count : static_cast<std::int64_t>(note.images.size());
  note.published = publication_member(record, "published");
  note.edited = publication_member(record, "edited");
  return note;
}

std::optional<XhsNoteCard> xhs_note_card_from_json(const json& record, std::int64_t default_position) {
  if (!record.is_object()) return std::nullopt;
  XhsNoteCard card;
  card.note_id = kit::text(record, "note_id");
  card.title = kit::text(record, "title");
  card.author = kit::text(record, "author");
  card.author_id = kit::text(record, "author_id");
  card.author_url = kit::text(record, "author_url");
  card.likes = kit::text(record, "likes");
  card.link = kit::text(record, "link");
  card.cover_url = kit::text(record, "cover_url");
  card.type = kit::text(record, "type");
  card.position = kit::integer(record, "position").value_or(default_position);
  card.xsec_token = kit::text(record, "xsec_token");
  return card;
}

std::vector<XhsNoteCard> xhs_note_cards_from_json(const json& records) {
  std::vector<XhsNoteCard> cards;
  if (!records.is_array()) return cards;
  for (std::size_t index = 0; index < records.size(); ++index) {
    if (auto card = xhs_note_card_from_json(records[index], static_cast<std::int64_t>(index))) {
      cards.push_back(std::move(*card));
    }
  }
  return cards;
}

json xhs_note_to_json(const XhsNote& note) {
  json out = {
      {"note_id", note.note_id},
      {"url", note.url},
      {"type", note.type},
      {"title", note.title},
      {"author", note.author},
      {"author_id", note.author_id},
      {"author_url", note.author_url},
      {"content", note.content},
      {"content_source", note.content_source},
      {"hashtags", note.hashtags},
      {"date", note.date},
      {"location", note.location},
      {"likes", note.likes},
      {"favorites", note.favorites},
      {"comments_count", note.comments_count},
      {"image_count", note.image_count},
      {"images", note.images},
      {"video", note.video},
  };
  if (note.date_edited) out["date_edited"] = true;
  if (note.published) out["published"] = publication_time_to_json(*note.published);
  if (note.edited) out["edited"] = publication_time_to_json(*note.edited);
  if (!note.ip_location.empty()) out["ip_location"] = note.ip_location;
  if (note.wait) out["wait"] = *note.wait;
  if (note.stale_warning) out["stale_warning"] = *note.stale_warning;
  return out;
}

json xhs_note_card_to_json(const XhsNoteCard& card) {
  return json{
      {"note_id", card.note_id}, {"title", card.title},         {"author", card.author},
      {"author_id", card.author_id}, {"author_url", card.author_url}, {"likes", card.likes},
      {"link", card.link},       {"cover_url", card.cover_url}, {"type", card.type},
      {"position", card.position}, {"xsec_token", card.xsec_token},
  };
}

json xhs_author_entity(const XhsAuthorProfile& profile) {
  json cards = json::array();
  for (const XhsNoteCard& card : profile.note_cards) cards.push_back(xhs_note_card_to_json(card));
  json entity = {
      {"entity_type", "author"},
      {"display_name", profile.display_name},
      {"title", profile.display_name},
      {"xhs_id", profile.xhs_id},
      {"url", strip_url_fragment(profile.profile_url)},
      {"bio", profile.bio},
      {"ip_location", profile.ip_location},
      {"gender", profile.gender},
      {"followers", profile.followers},
      {"following", profile.following},
      {"likes_and_collections", profile.likes_and_collections},
      {"note_count", profile.note_cards.size()},
      {"note_cards", std::move(cards)},
  };
  if (!profile.avatar_url.empty()) entity["avatar_url"] = profile.avatar_url;
  if (profile.verified) entity["verified"] = true;
  if (!profile.verification.empty()) entity["verification"] = profile.verification;
  return entity;
}

std::int64_t parse_xhs_count(std::string_view text) {
  std::string cleaned;
  for (const char c : unicode::to_lower(unicode::trim_white_space(text))) {
    if (c != '+' && c != ',') cleaned.push_back(c);
  }
  std::size_t end = 0;
  bool seen_point = false;
  for (; end < cleaned.size(); ++end) {
    const char c = cleaned[end];
    if (c == '.' && !seen_point) {
      seen_point = true;
    } else if (c < '0' || c > '9') {
      break;
    }
  }
  if (end == 0) return 0;
  double number = 0;
  const auto [parsed_end, error] = std::from_chars(cleaned.data(), cleaned.data() + end, number);
  if (error != std::errc{} || parsed_end != cleaned.data() + end) number = 0;

  const std::string_view rest = std::string_view(cleaned).substr(end);
  double unit = 1;
  if (rest.starts_with("w") || rest.starts_with("万")) {
    unit = 10000;
  } else if (rest.starts_with("k")) {
    unit = 1000;
  }
  const double value = std::round(number * unit);
  if (std::isnan(value)) return 0;
  // 2^63, the first value past the largest signed 64-bit integer.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

std::string strip_url_fragment(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  return std::string(trimmed.substr(0, trimmed.find('#')));
}

void require_non_empty_string(const std::optional<json>& object, const std::vector<std::string>& keys,
                              std::string_view label) {
  browser_script::require_any_string(object.value_or(json()), keys, std::string(label));
}

bool same_page_point(const json& a, const json& b) {
  return std::abs(json_f64_or(a, "x", 0) - json_f64_or(b, "x", 0)) <= 2 &&
         std::abs(json_f64_or(a, "y", 0) - json_f64_or(b, "y", 0)) <= 2;
}

}  // namespace norva::sites::xhs
