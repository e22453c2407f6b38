#include "agent/llm/types.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::llm {
namespace {

LLMResponse sample_reply() {
  LLMResponse reply;
  reply.text_blocks = {"Hello", ""};
  reply.tool_calls = {{"call_1", "search", {{"q", "x"}}}};
  reply.stop_reason = StopReason::ToolUse;
  reply.usage.input_tokens = 12;
  reply.usage.uncached_input_tokens = 12;
  reply.usage.output_tokens = 3;
  reply.usage.reasoning_output_tokens = 0;
  reply.provider_usage = nlohmann::json{{"prompt_tokens", 12}};
  reply.reasoning_content = "thought";
  reply.thinking_blocks = {{"hmm", "sig"}, {"bare", ""}};
  reply.reasoning_items = {{{"type", "reasoning"}, {"encrypted_content", "abc"}}};
  return reply;
}

TEST(LlmResponseRecord, RoundTripsAndWritesKeysInOrder) {
  const LLMResponse reply = sample_reply();
  const nlohmann::json record = reply.serialize();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider_usage", "reasoning_content", "reasoning_items", "stop_reason",
                                            "text_blocks", "thinking_blocks", "tool_calls", "usage"}));
  EXPECT_EQ(record["stop_reason"], "tool_use");
  EXPECT_EQ(record["tool_calls"][0].dump(), R"({"id":"call_1","input":{"q":"x"},"name":"search"})");
  EXPECT_EQ(record["thinking_blocks"][1].dump(), R"({"signature":"","thinking":"bare"})");
  EXPECT_EQ(record["usage"]["reasoning_output_tokens"], 0);
  EXPECT_EQ(LLMResponse::deserialize(record.dump()), reply);
}

// The order of Anthropic's blocks is kept only where it came with the reply.
TEST(LlmResponseRecord, BlockOrderIsWrittenOnlyWhenPresent) {
  LLMResponse reply = sample_reply();
  EXPECT_FALSE(reply.serialize().contains("block_order"));
  reply.block_order = {"thinking", "tool_use", "thinking", "text"};
  const nlohmann::json record = reply.serialize();
  EXPECT_EQ(record.at("block_order"), nlohmann::json({"thinking", "tool_use", "thinking", "text"}));
  EXPECT_EQ(LLMResponse::deserialize(record.dump()), reply);
}

TEST(LlmResponseRecord, ProviderUsageAbsentOrNullReadsAbsent) {
  LLMResponse reply = sample_reply();
  reply.provider_usage.reset();
  EXPECT_FALSE(reply.serialize().contains("provider_usage"));

  reply.provider_usage = nlohmann::json();  // a present JSON null
  nlohmann::json record = reply.serialize();
  ASSERT_TRUE(record.contains("provider_usage"));
  EXPECT_FALSE(LLMResponse::deserialize(record.dump()).provider_usage.has_value());
}

TEST(LlmResponseRecord, ReadsOptionalListsAndIgnoresExtraKeys) {
  nlohmann::json record = sample_reply().serialize();
  record.erase("thinking_blocks");
  record.erase("reasoning_items");
  record["duration_ms"] = 1200;
  record["completed_at"] = "2026-01-01T00:00:00+00:00";
  record["user_visible"] = true;
  const LLMResponse read = LLMResponse::deserialize(record.dump());
  EXPECT_TRUE(read.thinking_blocks.empty());
  EXPECT_TRUE(read.reasoning_items.empty());
  EXPECT_EQ(read.text_blocks, sample_reply().text_blocks);
}

TEST(LlmResponseRecord, RejectsMalformedRecords) {
  const nlohmann::json good = sample_reply().serialize();
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // substring of the error
  };
  auto without = [&](const char* key) {
    nlohmann::json copy = good;
    copy.erase(key);
    return copy.dump();
  };
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json copy = good;
    copy[key] = std::move(value);
    return copy.dump();
  };
  const Case cases[] = {
      {"missing reasoning_content", without("reasoning_content"), "missing field `reasoning_content`"},
      {"missing usage", without("usage"), "missing field `usage`"},
      {"stop reason outside the four", with("stop_reason", "length"), "unknown variant `length`"},
      {"text block not a string", with("text_blocks", nlohmann::json::array({1})), "text_blocks"},
      {"tool call without input", with("tool_calls", nlohmann::json::array({{{"id", "a"}, {"name", "b"}}})),
       "struct ToolCall: missing field `input`"},
      {"usage without uncached count", with("usage", {{"input_tokens", 1}, {"output_tokens", 1},
                                                       {"cache_read_input_tokens", 0},
                                                       {"cache_creation_input_tokens", 0}}),
       "struct TokenUsage: missing field `uncached_input_tokens`"},
      {"not an object", "\"text\"", "expected struct LLMResponse"},
      {"short positional form", R"([[], [], "end_turn"])", "expected struct LLMResponse with 8 elements"},
      {"key given twice", R"({"reasoning_content":"a","reasoning_content":"b"})", "duplicate"},
      {"two values", good.dump() + " {}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LLMResponse::deserialize(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(LlmResponseRecord, ReadsPositionalFormsAndStopReasonObject) {
  const std::string text = R"([["hi"], [["c1", "tool", {}]], {"max_tokens": null},
      [5, 5, 1, 0, 0], null, "", [["t", "s"]]])";
  const LLMResponse read = LLMResponse::deserialize(text);
  EXPECT_EQ(read.text_blocks, std::vector<std::string>{"hi"});
  ASSERT_EQ(read.tool_calls.size(), 1u);
  EXPECT_EQ(read.tool_calls[0].name, "tool");
  EXPECT_EQ(read.stop_reason, StopReason::MaxTokens);
  EXPECT_EQ(read.usage.input_tokens, 5u);
  EXPECT_EQ(read.thinking_blocks, (std::vector<ThinkingBlock>{{"t", "s"}}));
  EXPECT_THROW(ThinkingBlock::deserialize(nlohmann::json::array({"t"})), Error);
}

TEST(ConversationTypes, BlockViewAndTraceTexts) {
  const auto blocks = MessageContent::text("").to_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], ContentBlock(ContentBlock::Text{""}));

  const std::vector<agent::ToolResultBlock> result = {agent::TextBlock{"found 3"},
                                                      agent::ImageBlock{"AAAA", "image/png"}};
  EXPECT_EQ(content_texts_for_trace(result), (std::vector<std::string>{"found 3", "[image image/png omitted]"}));
}

}  // namespace
}  // namespace norva::llm
