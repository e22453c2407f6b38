#include <gtest/gtest.h>

#include <memory>

#include "sites/site_definitions.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "xhs_test_tools.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

class XhsToolSetTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
};

TEST_F(XhsToolSetTest, TheSetsListTheirSlotsInOrderAndLeaveEmptySlotsOut) {
  {
    TestToolsInSlots filled;
    const XhsToolList full = xhs_tools(nullptr, nullptr);
    EXPECT_EQ(tool_names(full),
              (std::vector<std::string>{"get_notes", "extract_search_cards", "reset_search_filters",
                                        "apply_search_filters", "open_note", "close_note", "read_note",
                                        "extract_note", "extract_comments", "comment", "scroll_in_note",
                                        "collect_carousel_images", "extract_profile", "search", "author_scan",
                                        "album", "albums", "wait_for_login", "wait_for_rate_limit", "page_state"}));
    EXPECT_EQ(tool_names(xhs_reading_tools(nullptr, nullptr)),
              (std::vector<std::string>{"get_notes", "search", "author_scan", "album", "albums", "comment",
                                        "wait_for_login", "wait_for_rate_limit"}));
    bind_xhs_tool_slot("search", {});
    EXPECT_EQ(tool_names(xhs_reading_tools(nullptr, nullptr)),
              (std::vector<std::string>{"get_notes", "author_scan", "album", "albums", "comment", "wait_for_login",
                                        "wait_for_rate_limit"}));
  }
  EXPECT_TRUE(xhs_tools(nullptr, nullptr).empty());
  EXPECT_THROW(bind_xhs_tool_slot("browser_script", {}), Error);
}

// The agent set forces media and OCR; the full set follows the input. Both
// share one history and hand the vision model through.
TEST_F(XhsToolSetTest, MakersReceiveTheSharedStateOfTheirSet) {
  TestToolsInSlots filled;
  const XhsToolList full = xhs_tools(nullptr, nullptr);
  const XhsToolList agent = xhs_reading_tools(nullptr, nullptr);
  const auto& full_state = std::static_pointer_cast<SlotTestTool>(full.front())->state();
  const auto& agent_state = std::static_pointer_cast<SlotTestTool>(agent.front())->state();
  EXPECT_FALSE(full_state.force_download_media);
  EXPECT_FALSE(full_state.force_ocr);
  EXPECT_TRUE(agent_state.force_download_media);
  EXPECT_TRUE(agent_state.force_ocr);
  ASSERT_NE(full_state.history, nullptr);
  EXPECT_EQ(full_state.history, agent_state.history);
  for (const auto& tool : full) {
    EXPECT_EQ(std::static_pointer_cast<SlotTestTool>(tool)->state().history, full_state.history);
  }
  EXPECT_EQ(full_state.history->path(), home_.norva_home() / "xhs" / "history.json");

  EXPECT_EQ(vision_model_of(std::any()), nullptr);
  EXPECT_EQ(vision_model_of(std::any(42)), nullptr);
}

TEST(XhsToolDeclarations, SharedSchemasAreEqualAndDeclaredToolsAnswerFromTheTable) {
  auto schema = [](std::string_view name) {
    const XhsToolDeclaration* declaration = xhs_tool_declaration(name);
    EXPECT_NE(declaration, nullptr) << name;
    return declaration == nullptr ? json() : declaration->input_schema;
  };
  const json empty = {{"type", "object"}, {"properties", json::object()}};
  EXPECT_EQ(schema("page_state"), empty);
  EXPECT_EQ(schema("extract_search_cards"), empty);
  EXPECT_EQ(schema("reset_search_filters"), empty);
  EXPECT_EQ(schema("albums"), schema("wait_for_rate_limit"));
  EXPECT_EQ(schema("albums").at("additionalProperties"), false);
  EXPECT_EQ(xhs_tool_declaration("get_notes"), nullptr);
  EXPECT_EQ(xhs_tool_declaration("browser_script"), nullptr);

  // Defaults with a fraction stay floating point; integers stay integers.
  EXPECT_EQ(schema("open_note").dump(),
            R"({"properties":{"index":{"description":"0-based index into the search results","minimum":0,)"
            R"("type":"integer"},"note_id":{"description":"Note id from a search card","type":"string"},)"
            R"("wait_seconds":{"default":4.0,"type":"number"}},"type":"object"})");
  EXPECT_EQ(schema("read_note").at("properties").at("max_images"),
            (json{{"type", "integer"}, {"default", 12}, {"minimum", 1}}));
  EXPECT_EQ(schema("album").at("required"), json::array({"album"}));

  const json filters = schema("apply_search_filters");
  EXPECT_EQ(filters.at("required"), json::array({"filters"}));
  const json& groups = filters.at("properties").at("filters");
  EXPECT_EQ(groups.at("minProperties"), 1);
  EXPECT_EQ(groups.at("additionalProperties"), false);
  EXPECT_EQ(groups.at("properties").size(), 5u);
  EXPECT_EQ(groups.at("properties").at("sort").at("enum"),
            json::array({"综合", "最新", "最多点赞", "最多评论", "最多收藏"}));
  EXPECT_EQ(groups.at("properties").at("distance").at("enum"), json::array({"不限", "同城", "附近"}));

  class OpenNote : public XhsDeclaredTool {
   public:
    OpenNote() : XhsDeclaredTool("open_note") {}
    agent::ToolResult call(json, const agent::ToolContext&) override { return agent::ToolResult::text(""); }
  };
  const OpenNote tool;
  EXPECT_EQ(tool.name(), "open_note");
  EXPECT_TRUE(tool.description().starts_with("Open a note's detail modal"));
  EXPECT_EQ(tool.input_schema(), schema("open_note"));
  EXPECT_FALSE(tool.works_without_browser());
}

TEST(XhsBlockReason, ReasonThenErrorExactTexts) {
  struct Case {
    json result;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"reason", "login_required"}}, "login_required"},
      {{{"reason", "security_verification"}, {"error", "rate_limited"}}, "security_verification"},
      {{{"reason", "timeout"}, {"error", "rate_limited"}}, "rate_limited"},
      {{{"reason", "Rate_Limited"}}, std::nullopt},
      {{{"reason", 3}, {"error", "login_required"}}, "login_required"},
      {{{"error", "card_not_found"}}, std::nullopt},
      {json::array({"rate_limited"}), std::nullopt},
      {json("rate_limited"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(block_reason(c.result), c.expected) << c.result.dump();
}

}  // namespace
}  // namespace norva::sites::xhs
