#include "sites/xhs/publication_time.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using time_util::SystemTime;

SystemTime at(const char* rfc3339) { return time_util::parse_rfc3339(rfc3339).value(); }
std::int64_t ms(const char* rfc3339) { return time_util::to_unix_ms(at(rfc3339)); }

json record(json at_value, json date, const char* precision) {
  json out = {{"timezone", "Asia/Shanghai"}, {"precision", precision}, {"source", "date_bar"}, {"label", "bar"}};
  if (!at_value.is_null()) out["at"] = std::move(at_value);
  if (!date.is_null()) out["date"] = std::move(date);
  return out;
}

json with(json base, const json& patch) {
  base.update(patch);
  return base;
}

TEST(PublicationTimeTest, NormalizeRepairsAtDateAndPrecision) {
  const struct {
    const char* name;
    json value;
    json expected;  // the serialised result; null: no publication time
  } cases[] = {
      {"hour with at and no date fills the date and keeps at",
       record("2024-03-28T13:31:00+08:00", nullptr, "hour"),
       {{"at", "2024-03-28T13:31:00+08:00"}, {"date", "2024-03-28"}, {"precision", "hour"}, {"label", "bar"}}},
      {"day with at drops at and fills the date",
       record("2024-03-28T01:00:00+08:00", nullptr, "day"),
       {{"date", "2024-03-28"}, {"precision", "day"}, {"label", "bar"}}},
      {"minute with a bad at and a good date becomes day",
       record("yesterday", "2024-03-28", "minute"),
       {{"date", "2024-03-28"}, {"precision", "day"}, {"label", "bar"}}},
      {"second with neither becomes unknown", record(nullptr, nullptr, "second"),
       {{"precision", "unknown"}, {"label", "bar"}}},
      {"Z late in the evening gives the UTC date", record(" 2024-03-28T22:30:00Z ", nullptr, "second"),
       {{"at", " 2024-03-28T22:30:00Z "}, {"date", "2024-03-28"}, {"precision", "second"}, {"label", "bar"}}},
      {"a negative offset gives its own date", record("2024-03-28t20:00:00.25-07:00", nullptr, "minute"),
       {{"at", "2024-03-28t20:00:00.25-07:00"}, {"date", "2024-03-28"}, {"precision", "minute"}, {"label", "bar"}}},
      {"a date that doesn't exist is replaced by the date of at",
       record("2024-03-28T13:31:00+08:00", "2024-02-30", "second"),
       {{"at", "2024-03-28T13:31:00+08:00"}, {"date", "2024-03-28"}, {"precision", "second"}, {"label", "bar"}}},
      {"a good date stays even when at says otherwise",
       record("2024-03-28T13:31:00+08:00", "2024-03-01", "second"),
       {{"at", "2024-03-28T13:31:00+08:00"}, {"date", "2024-03-01"}, {"precision", "second"}, {"label", "bar"}}},
      {"unknown with at keeps its date from at", record("2024-03-28T13:31:00+08:00", nullptr, "unknown"),
       {{"date", "2024-03-28"}, {"precision", "unknown"}, {"label", "bar"}}},
      {"day with a bad date and no at becomes unknown", record(nullptr, "03-28", "day"),
       {{"precision", "unknown"}, {"label", "bar"}}},
      {"the tagged precision form", with(record(nullptr, "2024-03-28", "day"), {{"precision", {{"day", nullptr}}}}),
       {{"date", "2024-03-28"}, {"precision", "day"}, {"label", "bar"}}},
      {"array of five", json::array({"2024-03-28T13:31:00+08:00", nullptr, "Asia/Shanghai", "minute", "date_bar"}),
       {{"at", "2024-03-28T13:31:00+08:00"}, {"date", "2024-03-28"}, {"precision", "minute"}}},
      {"array of six", json::array({nullptr, "2024-03-28", "Asia/Shanghai", "day", "date_bar", "bar"}),
       {{"date", "2024-03-28"}, {"precision", "day"}, {"label", "bar"}}},
      {"missing timezone", json{{"precision", "day"}, {"source", "none"}}, nullptr},
      {"an unknown precision", record(nullptr, nullptr, "weekly"), nullptr},
      {"a tagged precision with a value", with(record(nullptr, nullptr, "day"), {{"precision", {{"day", 1}}}}),
       nullptr},
      {"at as a number", record(5, nullptr, "day"), nullptr},
      {"a null label", with(record(nullptr, nullptr, "day"), {{"label", nullptr}}), nullptr},
      {"array of four", json::array({nullptr, nullptr, "Asia/Shanghai", "day"}), nullptr},
      {"array of seven", json::array({nullptr, nullptr, "Asia/Shanghai", "day", "none", "", ""}), nullptr},
      {"a string", json("2024-03-28"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto time = normalize_publication_time(c.value);
    if (c.expected.is_null()) {
      EXPECT_FALSE(time) << publication_time_to_json(*time).dump();
      continue;
    }
    ASSERT_TRUE(time);
    json expected = c.expected;
    expected["timezone"] = "Asia/Shanghai";
    expected["source"] = "date_bar";
    EXPECT_EQ(publication_time_to_json(*time), expected);
  }
}

TEST(PublicationTimeTest, ParseDateTextMs) {
  const SystemTime june = at("2025-06-01T00:00:00Z");
  const struct {
    const char* text;
    SystemTime now;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"2024-03-28", june, ms("2024-03-28T12:00:00Z")},
      {" 2024-3-5 ", june, ms("2024-03-05T12:00:00Z")},
      {"+2024-+03-05", june, ms("2024-03-05T12:00:00Z")},
      {"2030-01-01", june, ms("2030-01-01T12:00:00Z")},  // a future day with its year stays
      {"2000-01-01", june, ms("2000-01-01T12:00:00Z")},
      {"2100-12-31", june, ms("2100-12-31T12:00:00Z")},
      {"1999-12-31", june, std::nullopt},
      {"2101-01-01", june, std::nullopt},
      {"2024-02-30", june, std::nullopt},
      {"2024-03-28 word", june, std::nullopt},
      {"2024--03-28", june, std::nullopt},
      {"2024-03--28", june, std::nullopt},
      {"3月28日", june, std::nullopt},
      {"", june, std::nullopt},
      {"03-28", june, ms("2025-03-28T12:00:00Z")},
      {"02-29", june, std::nullopt},  // 2025 is a common year
      {"02-29", at("2024-06-01T00:00:00Z"), ms("2024-02-29T12:00:00Z")},
      {"06-01", june, ms("2025-06-01T12:00:00Z")},  // 12 hours ahead: this year
      {"06-02", june, ms("2024-06-02T12:00:00Z")},  // more than a day ahead: last year
      {"12-31", june, ms("2024-12-31T12:00:00Z")},
      // 17:00 UTC on new year's eve is already the new year in Beijing.
      {"01-01", at("2024-12-31T17:00:00Z"), ms("2025-01-01T12:00:00Z")},
      {"02-29", at("2025-01-15T00:00:00Z"), std::nullopt},  // 2024-02-29 exists, but 2025 is asked first
      {"12-31", at("2000-06-01T00:00:00Z"), std::nullopt},  // 1999 is out of range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_text_ms(c.text, c.now), c.expected) << c.text << " at " << time_util::format_rfc3339(c.now, false);
  }
}

TEST(PublicationTimeTest, NotePublishedMsPrefersThePublishedInstant) {
  const SystemTime now = at("2025-06-01T00:00:00Z");
  const json precise = {
      {"published", record("2024-03-28T13:31:00.5678+08:00", nullptr, "second")},
      {"date", "2020-01-01"},
  };
  EXPECT_EQ(note_published_ms(precise, now), ms("2024-03-28T05:31:00.567Z"));
  const auto field = parse_publication_field(precise, now);
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->precise);

  // A day record loses its at, so the legacy date counts, and is not precise.
  const json day = {{"published", record("2024-03-28T13:31:00+08:00", nullptr, "day")}, {"date", "03-28"}};
  EXPECT_EQ(note_published_ms(day, now), ms("2025-03-28T12:00:00Z"));
  EXPECT_FALSE(parse_publication_field(day, now)->precise);

  EXPECT_EQ(note_published_ms(json{{"date", "2024-03-28"}}, now), ms("2024-03-28T12:00:00Z"));
  EXPECT_EQ(note_published_ms(json{{"published", "bad"}, {"date", "2024-03-28"}}, now), ms("2024-03-28T12:00:00Z"));
  EXPECT_FALSE(note_published_ms(json{{"date", 20240328}}, now));
  EXPECT_FALSE(note_published_ms(json{{"date", "3天前"}}, now));
  EXPECT_FALSE(parse_publication_field(json::array(), now));
}

TEST(PublicationTimeTest, ParseNoteManagerTime) {
  EXPECT_EQ(parse_note_manager_time("2026-09-09 12:14", 28800), at("2026-09-09T04:14:00Z"));
  EXPECT_EQ(parse_note_manager_time(" 2025-03-04 09:05 \n", kBeijingOffsetSeconds), at("2025-03-04T01:05:00Z"));
  EXPECT_EQ(parse_note_manager_time("2025-3-4 9:05", -3600), at("2025-03-04T10:05:00Z"));
  for (const char* text : {"2026-09-09 12:14:30", "2026-02-30 10:00", "2025/03/04 09:05", "", "2026-09-09T12:14",
                           "2026-09-09  12:14", "2026-09-09 24:00", "2026-09-09 12:60", "26-09-09 12:14"}) {
    EXPECT_THROW(parse_note_manager_time(text, 28800), Error) << text;
  }
  try {
    parse_note_manager_time("9999-12-31 23:59", 28800);
    ADD_FAILURE() << "a time past the representable range was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ambiguous note-manager timestamp");
  }
}

TEST(PublicationTimeTest, MatchNoteManagerCard) {
  NoteManagerMatchContext context;
  context.earlier_note_ids = {"old"};
  context.expected_title = "My note";
  context.earliest = at("2026-09-09T04:00:00Z");
  context.latest = at("2026-09-09T04:14:00Z");
  const auto card = [](json id, json title, json published_at) {
    return json{{"note_id", std::move(id)}, {"title", std::move(title)}, {"published_at", std::move(published_at)},
                {"extra", 1}};
  };

  const json latest = card("new", "My note", "2026-09-09 12:14");
  const auto match = match_note_manager_card(context, latest);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->card, latest);
  EXPECT_EQ(match->published_at, context.latest);
  EXPECT_TRUE(match_note_manager_card(context, card("new", "My note", "2026-09-09 12:00")));

  const struct {
    const char* name;
    json card;
  } refused[] = {
      {"listed before the publication", card("old", "My note", "2026-09-09 12:10")},
      {"a trailing blank in the title", card("new", "My note ", "2026-09-09 12:10")},
      {"after the window", card("new", "My note", "2026-09-09 12:15")},
      {"before the window", card("new", "My note", "2026-09-09 11:59")},
      {"an id that is no string", card(5, "My note", "2026-09-09 12:10")},
      {"a time that doesn't parse", card("new", "My note", "今天 12:10")},
      {"no time", json{{"note_id", "new"}, {"title", "My note"}}},
      {"no object", json::array({"new", "My note", "2026-09-09 12:10"})},
  };
  for (const auto& c : refused) EXPECT_FALSE(match_note_manager_card(context, c.card)) << c.name;
}

}  // namespace
}  // namespace norva::sites::xhs
