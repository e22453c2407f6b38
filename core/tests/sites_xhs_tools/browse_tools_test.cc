#include <gtest/gtest.h>

#include <string>

#include "agent/tools/result_text.h"
#include "agent/tools/tool_context.h"
#include "sites/xhs/tools/browse_tools.h"
#include "sites/xhs/tools/login_tool.h"
#include "sites/xhs/xhs.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "xhs_test_tools.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(XhsBrowseInputTest, NumbersAreReadLenientlyWithTheirDefaults) {
  const struct {
    json value;
    std::int64_t pixels;
    std::int64_t images;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {nullptr, 400, 12, std::nullopt},
      {-300, -300, -300, std::nullopt},
      {0, 0, 0, std::nullopt},
      {10, 10, 10, 10u},
      {2.5, 400, 12, std::nullopt},
      {"abc", 400, 12, std::nullopt},
      {"10", 400, 12, std::nullopt},
      {true, 400, 12, std::nullopt},
      {json(18446744073709551615ull), 400, 12, std::nullopt},
      {json(9223372036854775807ll), 9223372036854775807ll, 9223372036854775807ll, 9223372036854775807ull},
  };
  for (const auto& c : cases) {
    const auto input = [&](const char* key) { return c.value.is_null() ? json::object() : json{{key, c.value}}; };
    EXPECT_EQ(browse_scroll_pixels(input("pixels")), c.pixels) << c.value.dump();
    EXPECT_EQ(browse_max_images(input("max_images")), c.images) << c.value.dump();
    EXPECT_EQ(browse_album_limit(input("num_notes")), c.limit) << c.value.dump();
  }
  EXPECT_EQ(browse_scroll_pixels(json::array({1})), 400);
}

TEST(XhsBrowseInputTest, AnAlbumNameIsTrimmedTextOrMissing) {
  EXPECT_EQ(browse_album_name({{"album", "  咖啡 收藏\t"}}), "咖啡 收藏");
  for (const json& input : {json::object(), json{{"album", "   "}}, json{{"album", 5}}, json{{"album", nullptr}}}) {
    EXPECT_EQ(browse_album_name(input), std::nullopt) << input.dump();
  }
  // The name is checked before the tool looks for its page at all.
  AlbumTool tool{XhsToolState{}};
  const agent::ToolContext context("run", std::filesystem::temp_directory_path());
  EXPECT_EQ(testing::error_of([&] { tool.call({{"album", "   "}}, context); }), "missing album");
  EXPECT_EQ(testing::error_of([&] { tool.call({{"album", "旅行"}}, context); }), "album needs the run's browser page");
}

// The cooldown touches no page: the tool has none here.
TEST(XhsRateLimitWaitTest, TheCooldownIsThreeHundredToThreeHundredSixtySeconds) {
  const XhsTiming saved = xhs_timing();
  xhs_timing().rate_limit_second = 0ms;
  WaitForRateLimitTool tool{XhsToolState{}};
  const agent::ToolContext context("run", std::filesystem::temp_directory_path());
  for (int i = 0; i < 20; ++i) {
    const agent::ToolResult result = tool.call(json::object(), context);
    EXPECT_FALSE(result.is_error);
    const json answer = json::parse(agent::join_paragraphs(result));
    EXPECT_EQ(answer.at("rate_limit_wait_complete"), true);
    const std::int64_t waited = answer.at("waited_seconds");
    EXPECT_GE(waited, 300);
    EXPECT_LE(waited, 360);
    EXPECT_EQ(answer.at("message"),
              "Cooldown finished. Re-run the original tool once. If it still returns reason:rate_limited, call "
              "wait_for_rate_limit again before another retry.");
  }
  xhs_timing() = saved;
}

TEST(XhsBrowseToolsTest, TheToolsFillTheirSlotsWithTheirDeclarations) {
  testing::TempHome home;
  // Only these tools: other tests of this program may have bound theirs.
  for (const std::string_view name : kXhsToolOrder) bind_xhs_tool_slot(name, {});
  bind_xhs_login_tool();
  bind_xhs_browse_tools();
  const XhsToolList full = xhs_tools(nullptr, nullptr);
  EXPECT_EQ(tool_names(full),
            (std::vector<std::string>{"extract_search_cards", "scroll_in_note", "collect_carousel_images", "album",
                                      "albums", "wait_for_login", "wait_for_rate_limit"}));
  EXPECT_EQ(tool_names(xhs_reading_tools(nullptr, nullptr)),
            (std::vector<std::string>{"album", "albums", "wait_for_login", "wait_for_rate_limit"}));
  for (const auto& tool : full) {
    EXPECT_FALSE(tool->works_without_browser()) << tool->name();
    if (const XhsToolDeclaration* declared = xhs_tool_declaration(tool->name())) {
      EXPECT_EQ(tool->description(), declared->description);
      EXPECT_EQ(tool->input_schema(), declared->input_schema);
    }
  }
  EXPECT_EQ(full.at(1)->input_schema(),
            (json{{"type", "object"}, {"properties", {{"pixels", {{"type", "integer"}, {"default", 400}}}}}}));
  EXPECT_TRUE(full.at(1)->description().starts_with("Scroll the currently open note's detail panel by `pixels`"));
  EXPECT_EQ(full.at(2)->input_schema(),
            (json{{"type", "object"},
                  {"properties", {{"max_images", {{"type", "integer"}, {"default", 12}, {"minimum", 1}}}}}}));
  EXPECT_EQ(full.at(2)->description(),
            "Collect image URLs from the carousel of the currently open note. Requires the note detail modal to be "
            "open (use open_note first).");
  for (const char* name : {"extract_search_cards", "albums", "album", "scroll_in_note", "collect_carousel_images",
                           "wait_for_rate_limit", "wait_for_login"}) {
    bind_xhs_tool_slot(name, {});
  }
}

}  // namespace
}  // namespace norva::sites::xhs
