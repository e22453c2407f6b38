#include "sites/xhs/publication_time.h"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using time_util::SystemTime;
namespace chrono = std::chrono;

constexpr std::array<std::pair<Precision, std::string_view>, 5> kPrecisionNames{{
    {Precision::second, "second"},
    {Precision::minute, "minute"},
    {Precision::hour, "hour"},
    {Precision::day, "day"},
    {Precision::unknown, "unknown"},
}};

std::optional<Precision> read_precision(const json& value) {
  if (value.is_string()) return precision_from_name(value.get_ref<const std::string&>());
  // The tagged form of an enumeration: {"day": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return precision_from_name(value.begin().key());
  }
  return std::nullopt;
}

// A member that may be missing or null, else must be a string.
bool read_optional_text(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

std::optional<PublicationTime> read_object_form(const json& value) {
  PublicationTime time;
  const auto timezone = value.find("timezone");
  const auto precision = value.find("precision");
  const auto source = value.find("source");
  if (timezone == value.end() || precision == value.end() || source == value.end()) return std::nullopt;
  if (!timezone->is_string() || !source->is_string()) return std::nullopt;
  const auto read = read_precision(*precision);
  if (!read) return std::nullopt;
  time.timezone = timezone->get<std::string>();
  time.precision = *read;
  time.source = source->get<std::string>();
  if (const auto at = value.find("at"); at != value.end() && !read_optional_text(*at, time.at)) return std::nullopt;
  if (const auto date = value.find("date"); date != value.end() && !read_optional_text(*date, time.date)) {
    return std::nullopt;
  }
  if (const auto label = value.find("label"); label != value.end()) {
    if (!label->is_string()) return std::nullopt;
    time.label = label->get<std::string>();
  }
  return time;
}

std::optional<PublicationTime> read_array_form(const json& value) {
  if (value.size() != 5 && value.size() != 6) return std::nullopt;
  PublicationTime time;
  if (!read_optional_text(value[0], time.at) || !read_optional_text(value[1], time.date)) return std::nullopt;
  if (!value[2].is_string() || !value[4].is_string()) return std::nullopt;
  const auto precision = read_precision(value[3]);
  if (!precision) return std::nullopt;
  time.timezone = value[2].get<std::string>();
  time.precision = *precision;
  time.source = value[4].get<std::string>();
  if (value.size() == 6) {
    if (!value[5].is_string()) return std::nullopt;
    time.label = value[5].get<std::string>();
  }
  return time;
}

// An unsigned decimal number of `min_digits` to `max_digits` digits, nothing
// else.
std::optional<int> read_digits(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A day that exists in the calendar.
std::optional<chrono::year_month_day> calendar_day(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const chrono::year_month_day date{chrono::year{year}, chrono::month{static_cast<unsigned>(month)},
                                    chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// "%Y-%m-%d": a four-digit year, then a month and a day of one or two digits.
std::optional<chrono::year_month_day> read_calendar_date(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto year = read_digits(text.substr(0, first), 4, 4);
  const auto month = read_digits(text.substr(first + 1, second - first - 1), 1, 2);
  const auto day = read_digits(text.substr(second + 1), 1, 2);
  if (!year || !month || !day) return std::nullopt;
  return calendar_day(*year, *month, *day);
}

std::string format_date(const chrono::year_month_day& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The offset written at the end of an RFC 3339 text that parsed: "Z", "z" or
// "+hh:mm" / "-hh:mm".
chrono::seconds written_offset(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6) return chrono::seconds{0};
  const std::string_view tail = text.substr(text.size() - 6);
  const auto hours = read_digits(tail.substr(1, 2), 2, 2);
  const auto minutes = read_digits(tail.substr(4, 2), 2, 2);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':' || !hours || !minutes) return chrono::seconds{0};
  const chrono::seconds offset = chrono::hours{*hours} + chrono::minutes{*minutes};
  return tail[0] == '-' ? -offset : offset;
}

chrono::year_month_day date_at_offset(SystemTime instant, chrono::seconds offset) {
  return chrono::year_month_day{chrono::floor<chrono::days>(instant + offset)};
}

// A month or day piece of a legacy date: decimal digits with an optional "+".
std::optional<long long> read_unsigned_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+' || piece.front() == '-') return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// A year piece: decimal digits with an optional sign.
std::optional<long long> read_signed_piece(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty() || piece.front() == '+' || piece.front() == '-') return std::nullopt;
  const auto value = read_unsigned_piece(piece);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// 20:00 Beijing time (12:00 UTC) of a day within 2000..2100.
std::optional<SystemTime> legacy_day_instant(long long year, long long month, long long day) {
  if (year < 2000 || year > 2100 || month > 12 || day > 31) return std::nullopt;
  const auto date = calendar_day(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
  if (!date) return std::nullopt;
  return SystemTime{chrono::sys_days{*date}} + chrono::hours{12};
}

std::int64_t unix_ms(SystemTime instant) {
  return chrono::floor<chrono::milliseconds>(instant.time_since_epoch()).count();
}

}  // namespace

std::string_view precision_name(Precision precision) {
  for (const auto& [value, name] : kPrecisionNames) {
    if (value == precision) return name;
  }
  return "unknown";
}

std::optional<Precision> precision_from_name(std::string_view name) {
  for (const auto& [value, known] : kPrecisionNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

json publication_time_to_json(const PublicationTime& time) {
  json out = {
      {"timezone", time.timezone},
      {"precision", precision_name(time.precision)},
      {"source", time.source},
  };
  if (time.at) out["at"] = *time.at;
  if (time.date) out["date"] = *time.date;
  if (!time.label.empty()) out["label"] = time.label;
  return out;
}

std::optional<PublicationTime> normalize_publication_time(const json& value) {
  std::optional<PublicationTime> read = value.is_object() ? read_object_form(value)
                                        : value.is_array() ? read_array_form(value)
                                                           : std::nullopt;
  if (!read) return std::nullopt;
  PublicationTime time = std::move(*read);

  const auto without_instant = [&time] {
    time.at.reset();
    if (time.precision != Precision::unknown) time.precision = Precision::day;
  };
  std::optional<chrono::year_month_day> instant_date;
  if (!time.at) {
    without_instant();
  } else {
    const std::string_view text = unicode::trim_white_space(*time.at);
    const auto instant = time_util::parse_rfc3339(text);
    if (!instant) {
      without_instant();
    } else {
      // The date the instant's own writer saw: at the offset written in it.
      instant_date = date_at_offset(*instant, written_offset(text));
      if (time.precision == Precision::day || time.precision == Precision::unknown) time.at.reset();
    }
  }

  if (!time.date || !read_calendar_date(*time.date)) {
    time.date.reset();
    if (instant_date) time.date = format_date(*instant_date);
  }
  if (!time.date && time.precision == Precision::day) time.precision = Precision::unknown;
  return time;
}

std::optional<PublishedInstant> parse_publication_field(const json& note, SystemTime now) {
  if (note.is_object()) {
    if (const auto published = note.find("published"); published != note.end()) {
      const auto time = normalize_publication_time(*published);
      if (time && time->at) {
        if (const auto instant = time_util::parse_rfc3339(unicode::trim_white_space(*time->at))) {
          return PublishedInstant{unix_ms(*instant), true};
        }
      }
    }
  }
  const auto date = note.is_object() ? note.find("date") : note.end();
  const std::string_view text =
      date != note.end() && date->is_string() ? std::string_view(date->get_ref<const std::string&>()) : "";
  if (const auto ms = parse_date_text_ms(text, now)) return PublishedInstant{*ms, false};
  return std::nullopt;
}

std::optional<std::int64_t> note_published_ms(const json& note, SystemTime now) {
  const auto found = parse_publication_field(note, now);
  if (!found) return std::nullopt;
  return found->unix_ms;
}

std::optional<std::int64_t> parse_date_text_ms(std::string_view text, SystemTime now) {
  text = unicode::trim_white_space(text);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }

  if (pieces.size() == 2) {
    const auto month = read_unsigned_piece(pieces[0]);
    const auto day = read_unsigned_piece(pieces[1]);
    if (!month || !day) return std::nullopt;
    const int year = static_cast<int>(date_at_offset(now, chrono::seconds{kBeijingOffsetSeconds}).year());
    const auto candidate = legacy_day_instant(year, *month, *day);
    if (!candidate) return std::nullopt;
    if (*candidate <= now + chrono::hours{24}) return unix_ms(*candidate);
    // A yearless day that has not come yet this year is last year's.
    const auto previous = legacy_day_instant(year - 1, *month, *day);
    if (!previous) return std::nullopt;
    return unix_ms(*previous);
  }
  if (pieces.size() == 3) {
    const auto year = read_signed_piece(pieces[0]);
    const auto month = read_unsigned_piece(pieces[1]);
    const auto day = read_unsigned_piece(pieces[2]);
    if (!year || !month || !day) return std::nullopt;
    const auto instant = legacy_day_instant(*year, *month, *day);
    if (!instant) return std::nullopt;
    return unix_ms(*instant);
  }
  return std::nullopt;
}

SystemTime parse_note_manager_time(std::string_view text, std::int32_t offset_seconds) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  const auto fail = [&] {
    return Error(fmt::format("note-manager time \"{}\" does not match %Y-%m-%d %H:%M", trimmed));
  };
  const auto blank = trimmed.find(' ');
  if (blank == std::string_view::npos) throw fail();
  const auto date = read_calendar_date(trimmed.substr(0, blank));
  const std::string_view clock = trimmed.substr(blank + 1);
  const auto colon = clock.find(':');
  if (!date || colon == std::string_view::npos) throw fail();
  const auto hour = read_digits(clock.substr(0, colon), 1, 2);
  const auto minute = read_digits(clock.substr(colon + 1), 1, 2);
  if (!hour || !minute || *hour > 23 || *minute > 59) throw fail();

  const std::int64_t local = static_cast<std::int64_t>(chrono::sys_days{*date}.time_since_epoch().count()) * 86400 +
                             std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60;
  const std::int64_t utc = local - offset_seconds;
  const std::int64_t lowest = chrono::ceil<chrono::seconds>(SystemTime::min().time_since_epoch()).count();
  const std::int64_t highest = chrono::floor<chrono::seconds>(SystemTime::max().time_since_epoch()).count();
  if (utc < lowest || utc > highest) throw Error("ambiguous note-manager timestamp");
  return SystemTime{chrono::duration_cast<SystemTime::duration>(chrono::seconds{utc})};
}

std::optional<NoteManagerCardMatch> match_note_manager_card(const NoteManagerMatchContext& context,
                                                            const json& card) {
  if (!card.is_object()) return std::nullopt;
  const auto note_id = card.find("note_id");
  if (note_id == card.end() || !note_id->is_string() ||
      context.earlier_note_ids.contains(note_id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const auto title = card.find("title");
  const auto published_at = card.find("published_at");
  if (title == card.end() || !title->is_string() || published_at == card.end() || !published_at->is_string()) {
    return std::nullopt;
  }
  SystemTime instant;
  try {
    instant = parse_note_manager_time(published_at->get_ref<const std::string&>(), context.offset_seconds);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (title->get_ref<const std::string&>() != context.expected_title) return std::nullopt;
  if (instant < context.earliest || instant > context.latest) return std::nullopt;
  return NoteManagerCardMatch{card, instant};
}

}  // namespace norva::sites::xhs
