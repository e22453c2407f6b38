#include "util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace norva::time_util {
namespace {

using namespace std::chrono;

struct Parts {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

Parts split(sys_time<nanoseconds> t) {
  auto day = floor<days>(t);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(t - day)};
}

std::string date_time_text(const Parts& p) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), p.time.hours().count(),
                     p.time.minutes().count(), p.time.seconds().count());
}

// "", ".123", ".123456" or ".123456789": the shortest of those that is exact.
std::string fraction_as_needed(nanoseconds sub) {
  auto ns = sub.count();
  if (ns == 0) return "";
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

sys_time<nanoseconds> as_ns(SystemTime t) { return time_point_cast<nanoseconds>(t); }

long local_offset_seconds(SystemTime t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local.tm_gmtoff;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::int64_t to_unix_ms(SystemTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
SystemTime from_unix_ms(std::int64_t ms) { return SystemTime(duration_cast<SystemTime::duration>(milliseconds(ms))); }
std::int64_t now_unix_ms() { return to_unix_ms(system_clock::now()); }

std::string format_rfc3339(SystemTime t, bool with_millis) {
  Parts p = split(as_ns(t));
  std::string out = date_time_text(p);
  if (with_millis) out += fmt::format(".{:03}", duration_cast<milliseconds>(p.time.subseconds()).count());
  return out + "Z";
}

std::string format_rfc3339_utc(SystemTime t) {
  Parts p = split(as_ns(t));
  return date_time_text(p) + fraction_as_needed(p.time.subseconds()) + "+00:00";
}

std::string format_rfc3339_z(SystemTime t) {
  Parts p = split(as_ns(t));
  return date_time_text(p) + fraction_as_needed(p.time.subseconds()) + "Z";
}

std::string utc_now_rfc3339() { return format_rfc3339_utc(system_clock::now()); }

std::string format_rfc3339_local(SystemTime t) {
  long offset = local_offset_seconds(t);
  Parts p = split(as_ns(t) + seconds(offset));
  long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  return date_time_text(p) + fraction_as_needed(p.time.subseconds()) +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
}

std::string format_local(SystemTime t, const char* strftime_format) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, strftime_format, &local);
  return std::string(buffer, n);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Leap seconds (:60) have no place on this clock and are refused.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t count = pos - start;
    if (count == 0) return std::nullopt;
    for (std::size_t k = count; k < 9; ++k) ns *= 10;
    fraction = nanoseconds(ns);
  }
  if (pos >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // In seconds first, which hold every four-digit year; the clock's own
  // nanoseconds hold only 1677 to 2262, and a time outside is no time here.
  const sys_seconds whole = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset;
  constexpr auto kLast = floor<seconds>(SystemTime::max());
  constexpr auto kFirst = ceil<seconds>(SystemTime::min());
  if (whole < time_point_cast<seconds>(kFirst) || whole > time_point_cast<seconds>(kLast)) return std::nullopt;
  if (whole == time_point_cast<seconds>(kLast) && fraction > SystemTime::max() - kLast) return std::nullopt;
  return time_point_cast<SystemTime::duration>(whole) + duration_cast<SystemTime::duration>(fraction);
}

}  // namespace norva::time_util
