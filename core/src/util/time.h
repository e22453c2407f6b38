#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norva::time_util {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t now_unix_ms();
std::int64_t to_unix_ms(SystemTime t);
SystemTime from_unix_ms(std::int64_t ms);

// UTC with the letter Z: 2026-03-14T09:30:05Z, or with milliseconds
// (truncated) 2026-03-14T09:30:05.123Z.
std::string format_rfc3339(SystemTime t, bool with_millis);

// The form of the time stamps in records: UTC with the offset written +00:00
// (never Z) and only as many fraction digits as needed: none, 3, 6 or 9.
// 2026-03-14T09:30:05+00:00, 2026-03-14T09:30:05.120+00:00.
std::string format_rfc3339_utc(SystemTime t);
// As format_rfc3339_utc, but ending in "Z".
std::string format_rfc3339_z(SystemTime t);
std::string utc_now_rfc3339();

// As format_rfc3339_utc, but in the machine's local time zone with its offset
// (a zero offset still written +00:00).
std::string format_rfc3339_local(SystemTime t);

// strftime of the local time, e.g. "%Y%m%d_%H%M%S" gives 20250314_093005.
std::string format_local(SystemTime t, const char* strftime_format);

// Reads an RFC 3339 date-time with an offset (Z, z, +hh:mm, -hh:mm), with or
// without a fraction of a second (any number of digits; beyond nanoseconds
// they are cut). 'T', 't' or a blank separate date and time. Anything else,
// including impossible dates such as February 30 and times the clock cannot
// hold (before 1677-09-21 or after 2262-04-11, in its nanoseconds), gives
// nothing.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace norva::time_util
