#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "testing/test_env.h"

namespace norva::time_util {
namespace {

using namespace std::chrono;

// 2025-03-14T09:30:05Z
constexpr std::int64_t kSeconds = 1741944605;

SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimeTest, FormatsUtc) {
  EXPECT_EQ(format_rfc3339(at(kSeconds), false), "2025-03-14T09:30:05Z");
  EXPECT_EQ(format_rfc3339(at(kSeconds, 123'999'999), true), "2025-03-14T09:30:05.123Z");
  EXPECT_EQ(format_rfc3339(at(0), true), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339(at(-1), false), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, RecordFormUsesPlusZeroAndOnlyNeededDigits) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } kCases[] = {
      {0, "2025-03-14T09:30:05+00:00"},
      {120'000'000, "2025-03-14T09:30:05.120+00:00"},
      {123'456'000, "2025-03-14T09:30:05.123456+00:00"},
      {1, "2025-03-14T09:30:05.000000001+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339_utc(at(kSeconds, c.nanos)), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), at(kSeconds, c.nanos));
  }
}

TEST(TimeTest, LocalFormsFollowTheTimeZone) {
  {
    testing::ScopedEnv tz("TZ", "Asia/Shanghai");
    tzset();
    EXPECT_EQ(format_rfc3339_local(at(kSeconds, 5'000'000)), "2025-03-14T17:30:05.005+08:00");
    EXPECT_EQ(format_local(at(kSeconds), "%Y%m%d_%H%M%S"), "20250314_173005");
  }
  {
    testing::ScopedEnv tz("TZ", "America/St_Johns");
    tzset();
    EXPECT_EQ(format_rfc3339_local(at(kSeconds)), "2025-03-14T07:00:05-02:30");
  }
  {
    testing::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(format_rfc3339_local(at(kSeconds)), "2025-03-14T09:30:05+00:00");
  }
  tzset();
}

TEST(TimeTest, ParsesOffsetsAndRefusesMalformedText) {
  const struct {
    const char* text;
    std::optional<SystemTime> expected;
  } kCases[] = {
      {"2025-03-14T09:30:05Z", at(kSeconds)},
      {"2025-03-14t09:30:05z", at(kSeconds)},
      {"2025-03-14 09:30:05+00:00", at(kSeconds)},
      {"2025-03-14T17:30:05+08:00", at(kSeconds)},
      {"2025-03-14T04:00:05-05:30", at(kSeconds)},
      {"2025-03-14T09:30:05.5Z", at(kSeconds, 500'000'000)},
      {"2025-03-14T09:30:05.1234567891Z", at(kSeconds, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-03-14T24:00:00Z", std::nullopt},
      {"2025-03-14T09:30:60Z", std::nullopt},
      {"2025-03-14T09:30:05", std::nullopt},
      {"2025-03-14T09:30:05.Z", std::nullopt},
      {"2025-03-14T09:30:05+0800", std::nullopt},
      {"2025-03-14T09:30:05Z ", std::nullopt},
      {"2025-3-14T09:30:05Z", std::nullopt},
      {"", std::nullopt},
      // Years the clock's nanoseconds cannot hold (a receipt's far-future
      // expiry), up to the last one they can.
      {"2263-01-05T10:15:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-01-01T00:00:00Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", SystemTime::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T01:47:16.854775807+02:00", SystemTime::max()},
      {"2262-04-11T23:47:17-00:01", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
}

TEST(TimeTest, UnixMillisecondsRoundTrip) {
  EXPECT_EQ(to_unix_ms(from_unix_ms(1741944605123)), 1741944605123);
  const std::int64_t before = now_unix_ms();
  const auto parsed = parse_rfc3339(utc_now_rfc3339());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_GE(to_unix_ms(*parsed), before);
}

}  // namespace
}  // namespace norva::time_util
