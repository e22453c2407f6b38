#include "agent/tools/tool_output_fit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/runs/utf8_text.h"

namespace norva::agent {
namespace {

using nlohmann::json;

TEST(TruncateTest, CutsWholeCharactersAndMarksTheCut) {
  const struct {
    const char* name;
    std::string text;
    std::size_t n;
    std::string chars;   // truncate_chars
    std::string output;  // truncate_output_text
  } kCases[] = {
      {"fits", "abc", 3, "abc", "abc"},
      {"cut", "abcdef", 3, "abc... [truncated]", "abc\n... [truncated]"},
      {"chars trims, output does not", "  ab  ", 4, "ab", "  ab\n... [truncated]"},
      {"blanks only", "   ", 10, "", "   "},
      {"multi-byte kept whole", "咖啡店好", 2, "咖啡... [truncated]", "咖啡\n... [truncated]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_chars(c.text, c.n), c.chars);
    EXPECT_EQ(truncate_output_text(c.text, c.n), c.output);
  }
}

TEST(CapOcrTextTest, SharesOneBudgetAcrossAnArray) {
  const std::string s600(600, 'a');
  json value = {{"cards", json::array({{{"ocr_text", json::array({s600, s600, s600})}}})}};
  EXPECT_TRUE(cap_ocr_text(value));
  EXPECT_EQ(value["cards"][0]["ocr_text"],
            json::array({s600, std::string(400, 'a') + "... [truncated]"}));

  // A budget filled exactly leaves the lone marker for the next string;
  // items that are not strings stay where they stand.
  json exact = {{"ocr_text", json::array({std::string(1000, 'b'), 7, "more", "dropped"})}};
  EXPECT_TRUE(cap_ocr_text(exact));
  EXPECT_EQ(exact["ocr_text"], json::array({std::string(1000, 'b'), 7, "... [truncated]"}));

  json small = {{"ocr_text", " short "}, {"x", {{"ocr_text", json::array({"a", "b"})}}}};
  const json before = small;
  EXPECT_FALSE(cap_ocr_text(small));
  EXPECT_EQ(small, before);

  json long_string = {{"ocr_text", std::string(1001, 'c')}};
  EXPECT_TRUE(cap_ocr_text(long_string));
  EXPECT_EQ(long_string["ocr_text"], std::string(1000, 'c') + "... [truncated]");
}

TEST(OmitTopCommentsTest, ReplacesExactKeyAnywhere) {
  json value = json::parse(R"({"items":[{"top_comments":[1,2]},{"top_comments_count":3}],
                               "top_comments":{"a":1}})");
  EXPECT_TRUE(omit_top_comments(value));
  const std::string omitted = "[omitted to fit context; full data in the run artifact]";
  EXPECT_EQ(value["top_comments"], omitted);
  EXPECT_EQ(value["items"][0]["top_comments"], omitted);
  EXPECT_EQ(value["items"][1]["top_comments_count"], 3);
  EXPECT_TRUE(omit_top_comments(value));  // already omitted still counts
  json none = {{"a", 1}};
  EXPECT_FALSE(omit_top_comments(none));
}

TEST(CompactJsonValueTest, BoundsArraysObjectsAndStrings) {
  const json seven = json::array({1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(compact_json_value(seven, 2000),
            json::array({1, 2, 3, 4, 5,
                         "... [2 more items truncated; full list in the run artifact]"}));

  json wide = {{"ok", true}, {"error", "e"}};
  for (int i = 0; i < 18; ++i) wide[fmt::format("k{:02}", i)] = i;
  const json compact = compact_json_value(wide, 2000);
  EXPECT_EQ(compact.size(), 16u);
  EXPECT_TRUE(compact.contains("ok"));
  EXPECT_TRUE(compact.contains("error"));
  EXPECT_TRUE(compact.contains("k13"));
  EXPECT_FALSE(compact.contains("k14"));

  const json strings = {{"content", std::string(2500, 'c')}, {"other", std::string(400, 'o')}};
  const json out = compact_json_value(strings, 2000);
  EXPECT_EQ(out["content"], std::string(2000, 'c') + "... [truncated]");
  EXPECT_EQ(out["other"], std::string(320, 'o') + "... [truncated]");
}

TEST(FitToolOutputTest, ShrinksLargeJsonInStages) {
  const std::string ocr(5000, 'o');
  const json cards = json::array({{{"id", "1"}, {"ocr_text", ocr}}});
  const json with_comments = {{"cards", cards},
                              {"top_comments", json::array({std::string(3000, 'c')})}};
  const json many_cards = [] {
    json items = json::array();
    for (int i = 0; i < 40; ++i) items.push_back({{"id", i}, {"content", std::string(900, 'x')}});
    return json{{"ok", true}, {"cards", items}};
  }();

  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  } kCases[] = {
      {"short text unchanged", "not json", 8, "not json"},
      {"exactly at the limit", std::string(100, '{'), 100, std::string(100, '{')},
      {"not JSON is cut", std::string(50, 'z'), 20, std::string(20, 'z') + "\n... [truncated]"},
      {"stage 1: OCR text capped",
       json{{"cards", cards}}.dump(2),
       1100,
       json{{"cards", json::array({{{"id", "1"}, {"ocr_text", std::string(1000, 'o') + "... [truncated]"}}})}}
           .dump()},
      {"stage 2: comments omitted",
       with_comments.dump(2),
       1200,
       json{{"cards",
             json::array({{{"id", "1"}, {"ocr_text", std::string(1000, 'o') + "... [truncated]"}}})},
            {"top_comments", "[omitted to fit context; full data in the run artifact]"}}
           .dump()},
      {"stage 5: generic compaction", many_cards.dump(), 30000,
       compact_json_value(many_cards, 2000).dump(2)},
      {"stage 6: cut after compaction", many_cards.dump(), 200,
       truncate_output_text(compact_json_value(many_cards, 320).dump(2), 200)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_tool_output(c.text, c.limit), c.expected);
  }
}

TEST(ToolResultBlocksJsonTest, LeavesImageDataOut) {
  EXPECT_EQ(tool_result_blocks_json({TextBlock{"t"}, ImageBlock{"AAAA", "image/gif"}}),
            json::parse(R"([{"type":"text","text":"t"},{"type":"image","media_type":"image/gif"}])"));
}

}  // namespace
}  // namespace norva::agent
