#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/image/image_enrichment.h"
#include "util/time.h"

// When a Xiaohongshu note was published and edited. The page script builds
// the records from the date bar, the page's embedded state and the note id;
// the core reads them back, repairs inconsistent ones and derives instants
// from them. Every date here is a Beijing date (UTC+8, no daylight saving).
namespace norva::sites::xhs {

using media::image::Precision;
using media::image::PublicationTime;

inline constexpr std::string_view kBeijingTimeZone = "Asia/Shanghai";
inline constexpr std::int32_t kBeijingOffsetSeconds = 8 * 3600;

// "second", "minute", "hour", "day", "unknown".
std::string_view precision_name(Precision precision);
std::optional<Precision> precision_from_name(std::string_view name);

// The record as JSON: `at` and `date` only when present, `label` only when
// not empty.
nlohmann::json publication_time_to_json(const PublicationTime& time);

// Reads a publication time in its object form ({at, date, timezone,
// precision, source, label}) or its array form ([at, date, timezone,
// precision, source(, label)]) and makes it consistent: `at` only with a
// precision of second, minute or hour and only when it parses; `date` a valid
// date, else the date of `at` at its own offset; day precision without a date
// becomes unknown. Nothing when the value is no publication time.
std::optional<PublicationTime> normalize_publication_time(const nlohmann::json& value);

// A note's publication instant and whether it is exact: from the `at` of its
// `published` record (precise), else from its legacy `date` text.
struct PublishedInstant {
  std::int64_t unix_ms = 0;
  bool precise = false;
};
std::optional<PublishedInstant> parse_publication_field(const nlohmann::json& note,
                                                        time_util::SystemTime now = time_util::SystemTime::clock::now());

// The publication instant of a note record in milliseconds since the epoch.
std::optional<std::int64_t> note_published_ms(const nlohmann::json& note,
                                              time_util::SystemTime now = time_util::SystemTime::clock::now());

// Reads a legacy date text, "MM-DD" (in the current Beijing year, or the year
// before when that day lies more than a day ahead) or "YYYY-MM-DD", as 20:00
// Beijing time of that day. Years outside 2000..2100 and days that don't
// exist give nothing.
std::optional<std::int64_t> parse_date_text_ms(std::string_view text,
                                               time_util::SystemTime now = time_util::SystemTime::clock::now());

// Reads a note-manager time, "%Y-%m-%d %H:%M" after trimming and nothing
// else, as wall-clock time at `offset_seconds` east of UTC, and returns the
// instant. Throws Error when the text doesn't fit or names a day that does not
// exist, and "ambiguous note-manager timestamp" when the instant cannot be
// represented.
time_util::SystemTime parse_note_manager_time(std::string_view text, std::int32_t offset_seconds);

// What picks the note-manager card of a note just published.
struct NoteManagerMatchContext {
  std::set<std::string> earlier_note_ids;  // listed before the publication
  std::int32_t offset_seconds = kBeijingOffsetSeconds;
  std::string expected_title;
  time_util::SystemTime earliest;
  time_util::SystemTime latest;
};
struct NoteManagerCardMatch {
  nlohmann::json card;
  time_util::SystemTime published_at;
};

// The card when it is a new note with the expected title (byte for byte)
// whose published_at lies within the window, both ends included.
std::optional<NoteManagerCardMatch> match_note_manager_card(const NoteManagerMatchContext& context,
                                                            const nlohmann::json& card);

}  // namespace norva::sites::xhs
