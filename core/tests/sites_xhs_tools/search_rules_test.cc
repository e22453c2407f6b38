// The rules of the search tool and the note scan that need no page: lenient
// integers, the card key, the scan flags and the filters block.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/search_filters.h"
#include "testing/test_env.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

TEST(XhsSearchRulesTest, IntegersAreReadLeniently) {
  const struct {
    json input;
    std::int64_t num_notes;
    std::int64_t comments;
  } cases[] = {
      {json::object(), 10, 5},
      {{{"num_notes", 3}, {"num_comments", 0}}, 3, 0},
      {{{"num_notes", -5}, {"num_comments", -3}}, -5, 0},
      {{{"num_notes", 2.5}, {"num_comments", 2.5}}, 10, 5},
      {{{"num_notes", "3"}, {"num_comments", nullptr}}, 10, 5},
      {{{"num_notes", std::numeric_limits<std::uint64_t>::max()},
        {"num_comments", std::numeric_limits<std::uint64_t>::max()}},
       10,
       5},
      {json::array(), 10, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(get_i64_or(c.input, "num_notes", 10), c.num_notes);
    EXPECT_EQ(scan_comments_per_note(c.input), c.comments);
  }
}

TEST(XhsSearchRulesTest, CardKeysPreferTheNoteIdThenTheLinkThenThePosition) {
  XhsNoteCard card;
  card.position = 7;
  EXPECT_EQ(card_key(card), "pos:7");
  card.link = "https://www.xiaohongshu.com/explore/x";
  EXPECT_EQ(card_key(card), "https://www.xiaohongshu.com/explore/x");
  card.note_id = "n1";
  EXPECT_EQ(card_key(card), "n1");
}

TEST(XhsSearchRulesTest, ScanFlagsFollowTheInputAndTheSwitches) {
  testing::TempDir run;
  const agent::ToolContext plain("run", run.path());
  const agent::ToolContext background = plain.with_notes_generation(1);
  const NoteScanFlags off = note_scan_flags(json::object(), false, false, plain);
  EXPECT_FALSE(off.needs_media || off.ocr || off.download_media || off.download_inline);

  const NoteScanFlags transcribing = note_scan_flags({{"transcribe_audio", true}, {"ocr", "yes"}}, false, false, plain);
  EXPECT_TRUE(transcribing.download_media && transcribing.download_inline && transcribing.needs_media);
  EXPECT_FALSE(transcribing.ocr);

  // Forced downloads with a background runtime leave videos for later.
  const NoteScanFlags forced = note_scan_flags(json::object(), true, true, background);
  EXPECT_TRUE(forced.defer_video_download && forced.ocr);
  EXPECT_FALSE(forced.download_inline);
  EXPECT_FALSE(note_scan_flags(json::object(), true, true, plain).defer_video_download);
  EXPECT_FALSE(note_scan_flags({{"transcribe_audio", true}}, true, true, background).defer_video_download);
}

TEST(XhsSearchRulesTest, TheFiltersBlockKeepsOutcomeAndActiveOptions) {
  EXPECT_FALSE(search_filters_block("text"));
  EXPECT_FALSE(search_filters_block(json::array()));
  EXPECT_FALSE(search_filters_block(json::object()));
  const json applied = {{"ok", true},
                        {"changed", true},
                        {"filters",
                         {{"groups",
                           {{{"key", "sort"}, {"active", "最新"}},
                            {{"key", "note_type"}},
                            {{"key", "sort"}, {"active", "最多点赞"}}}}}}};
  EXPECT_EQ(search_filters_block(applied), (json{{"changed", true}, {"active", {{"sort", "最多点赞"}}}}));
  EXPECT_EQ(search_filters_block({{"ok", false}, {"error", "filter_option_not_found"}, {"group", "distance"}}),
            (json{{"ok", false}, {"error", "filter_option_not_found"}}));

  const json schema = filter_selection_schema();
  EXPECT_EQ(schema.at("minProperties"), 1);
  EXPECT_EQ(schema.at("additionalProperties"), false);
  std::string keys;
  for (const auto& [key, value] : schema.at("properties").items()) keys += key + " ";
  EXPECT_EQ(keys, "distance note_type publish_time search_scope sort ");
  EXPECT_EQ(schema.at("properties").at("sort").at("enum").front(), "综合");
}

}  // namespace
}  // namespace norva::sites::xhs
