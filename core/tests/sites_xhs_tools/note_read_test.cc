// The pieces of the note read step that need no page: note ids of links,
// entity completion from the card, the processed-note registry, skipped
// entries, and the overlay tools' lenient inputs.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/runs/notes.h"
#include "agent/tools/tool_context.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/note_read.h"
#include "sites/xhs/tools/overlay_tools.h"
#include "testing/test_env.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

TEST(NoteReadTest, NoteIdOfALinkIsThePieceAfterItsMarker) {
  const struct {
    const char* name;
    const char* link;
    std::optional<std::string> id;
  } kCases[] = {
      {"explore with a query", " https://www.xiaohongshu.com/explore/6650a1b2c3?xsec_token=t#c ", "6650a1b2c3"},
      {"search result", "/search_result/abc", "abc"},
      {"discovery item", "https://www.xiaohongshu.com/discovery/item/6650a1b2c3?a=1", "6650a1b2c3"},
      {"discovery item without an id", "/discovery/item/", std::nullopt},
      {"discovery item at the end", "/discovery/item", std::nullopt},
      {"empty piece after the marker goes on walking", "/explore//explore/n9", "n9"},
      {"marker case matters", "/Explore/abc", std::nullopt},
      {"marker at the end", "/explore", std::nullopt},
      {"no marker", "https://www.xiaohongshu.com/user/profile/u1", std::nullopt},
      {"blank", "  ", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xhs_note_id_from_link(c.link), c.id);
  }
}

TEST(NoteReadTest, EntityIsCompletedFromTheCard) {
  XhsNoteCard card;
  card.title = " Card title ";
  card.author = "ann";
  card.author_id = " ";
  card.likes = "1.2万";
  card.type = "video";
  card.link = "/explore/from-card-link";

  json entity{{"title", "  "}, {"author", "kept"}, {"likes", 3}, {"url", "/discovery/item/from-url"}};
  fill_entity_note_id(entity, card);
  fill_entity_from_card(entity, card);
  EXPECT_EQ(entity, json::parse(R"({"note_id": "from-url", "title": "Card title", "author": "kept", "likes": "1.2万",
                                    "type": "video", "url": "/discovery/item/from-url"})"));

  const struct {
    const char* name;
    json entity;
    std::string card_id;
    json note_id;
  } kIds[] = {
      {"kept", {{"note_id", "own"}}, "card", "own"},
      {"blank id takes the card's, trimmed", {{"note_id", " "}}, " card ", "card"},
      {"link after url", {{"link", "/explore/from-link"}}, "", "from-link"},
      {"card link last", json::object(), "", "from-card-link"},
  };
  for (const auto& c : kIds) {
    SCOPED_TRACE(c.name);
    XhsNoteCard with_id = card;
    with_id.note_id = c.card_id;
    json filled = c.entity;
    fill_entity_note_id(filled, with_id);
    EXPECT_EQ(filled.at("note_id"), c.note_id);
  }

  json not_an_object = "text";
  fill_entity_note_id(not_an_object, card);
  fill_entity_from_card(not_an_object, card);
  EXPECT_EQ(not_an_object, "text");
}

TEST(NoteReadTest, ProcessedRegistryKeepsTheDeepestLevelAndItsFlag) {
  testing::TempDir dir;
  const agent::ToolContext context("run", dir.path());
  EXPECT_EQ(processed_level_rank("DEEP"), 2);
  EXPECT_EQ(processed_level_rank("lite"), 1);
  EXPECT_EQ(processed_level_rank(" deep"), 0);
  EXPECT_EQ(processed_level_rank("card"), 0);

  EXPECT_FALSE(note_processed(context, "n1", "lite", false));
  mark_note_processed(context, "", "deep", true);
  mark_note_processed(context, "n1", "lite", false);
  EXPECT_TRUE(note_processed(context, "n1", "lite", false));
  EXPECT_FALSE(note_processed(context, "n1", "lite", true));
  EXPECT_FALSE(note_processed(context, "n1", "deep", false));

  mark_note_processed(context, "n1", "Lite", true);  // same rank: the flag is added
  EXPECT_TRUE(note_processed(context, "n1", "lite", true));
  mark_note_processed(context, "n1", "deep", false);  // deeper: level and flag replaced
  EXPECT_TRUE(note_processed(context, "n1", "lite", false));
  EXPECT_FALSE(note_processed(context, "n1", "lite", true));
  mark_note_processed(context, "n1", "lite", true);  // shallower: nothing changes
  EXPECT_FALSE(note_processed(context, "n1", "deep", true));

  // Copies of a context share the registry.
  EXPECT_TRUE(note_processed(context.with_step(4), "n1", "deep", false));
  EXPECT_FALSE(note_processed(context, "", "card", false));
}

TEST(NoteReadTest, DiscoveryLinksOfTwoNotesStayTwoNotes) {
  testing::TempDir dir;
  const agent::ToolContext context("run", dir.path());
  testing::TempHome home;
  XhsHistory& history = *XhsHistory::load();
  for (const char* id : {"abc", "def"}) {
    XhsNoteCard card;
    card.link = std::string("https://www.xiaohongshu.com/discovery/item/") + id + "?xsec_token=t";
    json entity{{"title", id}};
    fill_entity_note_id(entity, card);
    const std::string note_id = entity.at("note_id");
    mark_note_processed(context, note_id, "deep", false);
    history.record(entity, "deep", false);
  }
  EXPECT_TRUE(note_processed(context, "abc", "deep", false));
  EXPECT_TRUE(note_processed(context, "def", "deep", false));
  EXPECT_FALSE(note_processed(context, "item", "card", false));
  const auto entries = history.entries_snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.contains("abc"));
  EXPECT_TRUE(entries.contains("def"));
}

TEST(NoteReadTest, SkippedEntryCarriesTheHistoryAndStillArchivesTheNote) {
  testing::TempDir dir;
  const agent::ToolContext context = agent::ToolContext("run", dir.path()).with_step(3);
  testing::TempHome home;
  XhsHistory& history = *XhsHistory::load();
  history.record(json{{"note_id", "n1"}, {"title", "from history"}, {"content", "body"}}, "deep", false);

  XhsNoteCard card;
  card.note_id = "n1";
  card.title = "from card";
  card.position = 4;
  const json skipped = skipped_card_entry(card, "already_analyzed", history, context, "deep");
  EXPECT_EQ(skipped.at("source_position"), 4);
  EXPECT_EQ(skipped.at("entity").at("title"), "from history");
  const json& reason = skipped.at("skipped");
  EXPECT_EQ(reason.at("reason"), "already_analyzed");
  EXPECT_EQ(reason.at("level"), "deep");
  EXPECT_EQ(reason.at("analysis_count"), 1);
  EXPECT_EQ(reason.at("first_seen_at"), reason.at("last_seen_at"));
  EXPECT_FALSE(skipped.contains("scan_perf"));

  XhsNoteCard unknown;
  unknown.note_id = "n2";
  unknown.title = "card only";
  const json from_card = skipped_card_entry(unknown, "already_processed", history, context, "deep");
  EXPECT_EQ(from_card.at("skipped"), json({{"reason", "already_processed"}}));
  EXPECT_EQ(from_card.at("entity").at("title"), "card only");

  const auto notes = agent::load_notes_json(dir.path());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].at("note_id"), "n1");
  EXPECT_EQ(notes[0].at("excerpt"), "body");
  EXPECT_EQ(notes[0].at("first_seen_step"), 3);
  EXPECT_EQ(notes[1].at("note_id"), "n2");
  EXPECT_EQ(notes[1].at("title"), "card only");
}

TEST(NoteReadTest, OverlayInputsAreReadLeniently) {
  const json input = json::parse(R"({"note_id": " n1 ", "index": -1, "wait_seconds": "5", "max_comments": 3.5})");
  EXPECT_EQ(overlay_note_id(input), " n1 ");
  EXPECT_EQ(overlay_index(input), std::nullopt);
  EXPECT_EQ(overlay_wait_seconds(input, 6.0), 6.0);
  EXPECT_EQ(overlay_max_comments(input), 20);

  const json usable = json::parse(R"({"note_id": 7, "index": 2, "wait_seconds": 0, "max_comments": -5})");
  EXPECT_EQ(overlay_note_id(usable), std::nullopt);
  EXPECT_EQ(overlay_index(usable), 2u);
  EXPECT_EQ(overlay_wait_seconds(usable, 6.0), 0.0);
  EXPECT_EQ(overlay_max_comments(usable), -5);

  EXPECT_EQ(overlay_index(json{{"index", 2.5}}), std::nullopt);
  EXPECT_EQ(overlay_wait_seconds(json{{"wait_seconds", 1.5}}, 6.0), 1.5);
  EXPECT_EQ(overlay_max_comments(json{{"max_comments", 0}}), 0);
}

}  // namespace
}  // namespace norva::sites::xhs
