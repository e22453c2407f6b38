#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/image/image_enrichment.h"
#include "sites/xhs/publication_time.h"

// The typed records of what the Xiaohongshu tools read from the site (a
// note's detail, the cards of a grid, an author's profile), their JSON forms
// and the small text operations used with them. The page scripts send plain
// JSON records; these conversions never fail on an odd member, they read it
// as absent.
namespace norva::sites::xhs {

// The one note type is the enrichment's, which sits below the driver.
using media::image::XhsNote;

// One card of a search, profile or album grid.
struct XhsNoteCard {
  std::string note_id;
  std::string title;
  std::string author;
  std::string author_id;
  std::string author_url;
  std::string likes;  // as displayed on the card
  std::string link;
  std::string cover_url;
  std::string type;  // "image" or "video"
  std::int64_t position = 0;
  std::string xsec_token;

  // An equal, independent card.
  XhsNoteCard clone() const { return *this; }
};

// An author's profile as the profile and author-scan tools read it.
struct XhsAuthorProfile {
  std::string display_name;
  std::string xhs_id;
  std::string profile_url;
  std::string avatar_url;
  std::string bio;
  std::string ip_location;
  std::string gender;
  bool verified = false;
  std::string verification;
  std::string followers;  // the counts as displayed
  std::string following;
  std::string likes_and_collections;
  std::vector<XhsNoteCard> note_cards;
};

// The note record of the note and noteWithWait page scripts as a note; any
// value reads (a value that is no object gives an empty note). `wait` and
// `stale_warning` stay absent.
XhsNote xhs_note_from_json(const nlohmann::json& record);
// Nothing when the value is no object; `position` defaults to
// `default_position` unless the record holds a whole number.
std::optional<XhsNoteCard> xhs_note_card_from_json(const nlohmann::json& record, std::int64_t default_position);
// The cards of a card array, each defaulting to its index in the array; an
// element that is no card is left out but uses up its index.
std::vector<XhsNoteCard> xhs_note_cards_from_json(const nlohmann::json& records);

nlohmann::json xhs_note_to_json(const XhsNote& note);
nlohmann::json xhs_note_card_to_json(const XhsNoteCard& card);

// The author entity of a profile: {"entity_type": "author", ...}.
nlohmann::json xhs_author_entity(const XhsAuthorProfile& profile);
inline nlohmann::json xhs_author_profile_json(const XhsAuthorProfile& profile) { return xhs_author_entity(profile); }

// The number a displayed count stands for: "1.2万" 12000, "10w+" 100000,
// "3.5k" 3500, "1,234" 1234; 0 when the text holds no number. Only the one
// character right after the number counts as its unit.
std::int64_t parse_xhs_count(std::string_view text);
inline std::int64_t strip_count_separators(std::string_view text) { return parse_xhs_count(text); }

// The text trimmed and cut before its first "#". Unlike url::strip_fragment
// it keeps the text as written.
std::string strip_url_fragment(std::string_view text);

// Passes when the object is present and one of the keys, in order, holds a
// string that is not blank; else throws "<label> requires a non-empty string
// in one of: <keys joined by ", ">".
void require_non_empty_string(const std::optional<nlohmann::json>& object, const std::vector<std::string>& keys,
                              std::string_view label);

// Two page points within 2 CSS pixels of each other in both coordinates (a
// missing or non-numeric coordinate reads as 0).
bool same_page_point(const nlohmann::json& a, const nlohmann::json& b);
inline bool xhs_points_match(const nlohmann::json& a, const nlohmann::json& b) { return same_page_point(a, b); }

}  // namespace norva::sites::xhs
