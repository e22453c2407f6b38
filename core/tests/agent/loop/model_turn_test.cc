#include "agent/loop/model_turn.h"

#include <regex>

#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using llm::ContentBlock;

TEST(ResolveRunIdTest, KeepsAGivenIdAndMakesOneOtherwise) {
  EXPECT_EQ(resolve_run_id(std::string("  abc ")), "  abc ");
  const std::regex form(R"(\d{8}-\d{6}-\d{6})");
  EXPECT_TRUE(std::regex_match(resolve_run_id(std::string("   ")), form));
  EXPECT_TRUE(std::regex_match(resolve_run_id(std::nullopt), form));
}

TEST(SplitThinkingTextsTest, SeparatesReasoningWrittenAsText) {
  const auto split = split_thinking_texts({"", "  [Thinking] plan  ", "Answer", "[Thinking]plan", "[Thinking] "});
  EXPECT_EQ(split.visible, (std::vector<std::string>{"Answer", "[Thinking]plan", "[Thinking]"}));
  EXPECT_EQ(split.thinking, (std::vector<std::string>{"plan"}));
}

TEST(BuildAssistantMessageTest, OrdersBlocksAndCutsLongTexts) {
  llm::LLMResponse reply;
  reply.reasoning_items = {{{"id", "rs_1"}}};
  reply.reasoning_content = "thought";
  reply.tool_calls = {{"c1", "shell", {{"command", "ls"}}}};
  const std::string exact(320, 'a');
  const std::string longer = std::string(320, 'b') + "c";
  const auto blocks = build_assistant_message(reply, {exact, longer, "  "});
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_NE(blocks[0].get_if<ContentBlock::ReasoningItem>(), nullptr);  // no Reasoning block beside items
  EXPECT_EQ(blocks[1], ContentBlock(ContentBlock::Text{exact}));
  EXPECT_EQ(blocks[2], ContentBlock(ContentBlock::Text{std::string(320, 'b') + "... [truncated]"}));
  EXPECT_EQ(blocks[3], ContentBlock(ContentBlock::ToolUse{"c1", "shell", {{"command", "ls"}}}));

  llm::LLMResponse plain;
  plain.reasoning_content = " why ";
  plain.thinking_blocks = {};
  EXPECT_EQ(build_assistant_message(plain, {}), std::vector<ContentBlock>{ContentBlock::Reasoning{" why "}});
}

TEST(CompactHistoryImagesTest, ReplacesImagesAndFitsTexts) {
  const auto image = image_block("aGk=", "image/png");
  const struct {
    const char* name;
    std::vector<ToolResultBlock> blocks;
    std::string text;
  } kCases[] = {
      {"path from an earlier text",
       {text_block("Screenshot saved to C:\\runs\\a.png (1280x720)"), image},
       "Screenshot saved to C:\\runs\\a.png (1280x720)\n\n[Image omitted from history. Screenshot file: "
       "C:\\runs\\a.png.]"},
      {"image before the text", {image, text_block("Screenshot saved to x.png")},
       "[Image omitted from history.]\n\nScreenshot saved to x.png"},
      {"first path serves later images",
       {text_block("Screenshot saved to one.png"), text_block("Screenshot saved to two.png"), image},
       "Screenshot saved to one.png\n\nScreenshot saved to two.png\n\n[Image omitted from history. Screenshot "
       "file: one.png.]"},
      {"no blocks", {}, "(empty result)"},
      {"blank texts", {text_block("  "), text_block("\n")}, "(empty result)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_history_images(c.blocks), std::vector<ToolResultBlock>{text_block(c.text)});
  }
  const auto fitted = compact_history_images({text_block(std::string(40000, 'x'))});
  EXPECT_EQ(std::get<TextBlock>(fitted.at(0)).text, std::string(30000, 'x') + "\n... [truncated]");
}

TEST(ToolLookupTest, NamesMatchExactlyAndUnavailableToolsAreNotOffered) {
  class Named : public AgentTool {
   public:
    Named(std::string name, bool available) : name_(std::move(name)), available_(available) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "d"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool works_without_browser() const override { return true; }
    bool is_available(const ToolContext&) const override { return available_; }
    ToolResult call(nlohmann::json, const ToolContext&) override { return ToolResult::text("x"); }

   private:
    std::string name_;
    bool available_;
  };
  const ToolList tools = {std::make_shared<Named>("Read_File", true), std::make_shared<Named>("hidden", false),
                          std::make_shared<Named>("shell", true)};
  EXPECT_EQ(find_tool(tools, "read_file"), nullptr);
  EXPECT_EQ(find_tool(tools, "shell"), tools[2]);
  const ToolContext context("run", "/nonexistent");
  const auto definitions = available_tool_definitions(tools, context);
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[0].name, "Read_File");
  EXPECT_EQ(definitions[1].name, "shell");
}

TEST(PreviewTextTest, CutsByCharacters) {
  EXPECT_EQ(preview_text("abc", 3), "abc");
  EXPECT_EQ(preview_text("咖啡店好", 3), "咖啡店…");
  EXPECT_EQ(tool_result_text({text_block("a"), image_block("x", "image/png"), text_block("b")}),
            "a\n\n[image omitted]\n\nb");
}

}  // namespace
}  // namespace norva::agent
