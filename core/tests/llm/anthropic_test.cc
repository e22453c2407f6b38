#include "agent/llm/anthropic.h"

#include <gtest/gtest.h>

#include "core/tests/llm/llm_test_env.h"
#include "testing/fake_llm_server.h"
#include "util/error.h"

namespace norva::llm {
namespace {

using testing::FakeLlmServer;
using Json = nlohmann::json;

TEST(AnthropicRequest, BodyWithCacheMarkers) {
  const std::vector<ToolDefinition> tools = {{"a", "A", {{"type", "object"}}}, {"b", "B", Json::object()},
                                             {"c", "C", Json::object()}};
  const std::vector<ChatMessage> history = {
      ChatMessage::user("hi"),
      ChatMessage::assistant({ContentBlock::ReasoningItem{{{"type", "reasoning"}}}, ContentBlock::Thinking{"t", ""},
                              ContentBlock::Text{"text"}, ContentBlock::ToolUse{"tu_1", "a", {{"x", 1}}}}),
      ChatMessage::user({ContentBlock::ToolResult{"tu_1", {agent::TextBlock{"r"}, agent::ImageBlock{"AA", "image/png"}}}}),
      ChatMessage::assistant({ContentBlock::Reasoning{"only reasoning"}}),
  };
  auto body = build_messages_request("claude-sonnet-5", true, "system text", history, tools, 4096);
  EXPECT_EQ(body.dump().rfind(R"({"max_tokens":4096,"messages":)", 0), 0u);
  EXPECT_EQ(body["system"], Json::parse(R"([{"type":"text","text":"system text","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(body["thinking"], (Json{{"type", "adaptive"}, {"display", "summarized"}}));
  EXPECT_FALSE(body["tools"][1].contains("cache_control"));
  EXPECT_EQ(body["tools"][2]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_EQ(body["messages"], Json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"hi"}]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":""},{"type":"text","text":"text"},
                                   {"type":"tool_use","id":"tu_1","name":"a","input":{"x":1}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":[{"type":"text","text":"r"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]}]},
    {"role":"assistant","content":[]}])"));

  auto bare = build_messages_request("claude-haiku-4-5", true, "", {}, {}, 10);
  EXPECT_EQ(bare["system"], "");
  EXPECT_EQ(bare["tools"], Json::array());
  EXPECT_FALSE(bare.contains("thinking"));

  struct Case {
    const char* model;
    bool thinking;
  };
  for (const Case& c : {Case{"claude-sonnet-4-6", true}, Case{"claude-sonnet-4-6-20260101", true},
                        Case{"Claude-Sonnet-4-6", false}, Case{"claude-opus-4-5", false}, Case{"claude-mythos", true},
                        Case{"claude-fable-5-1", true}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(build_messages_request(c.model, true, "", {}, {}, 1).contains("thinking"), c.thinking);
  }
}

TEST(AnthropicReply, ReadsBlocksUsageAndStopReason) {
  auto reply = parse_messages_response("claude-sonnet-5", R"({
    "id":"msg","content":[
      {"type":"thinking","thinking":"  first  ","signature":"s1"},
      {"type":"thinking","thinking":""},
      {"type":"thinking","thinking":"second","signature":"s3"},
      {"type":"text","text":""},
      {"type":"server_tool_use","id":"x"},
      {"type":"tool_use","id":"tu","name":"search","input":{"q":"w"}}],
    "stop_reason":"tool_use",
    "usage":{"input_tokens":100,"output_tokens":50,"cache_read_input_tokens":400,"service_tier":"standard"}})");
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{""});
  EXPECT_EQ(reply.tool_calls, (std::vector<ToolCall>{{"tu", "search", {{"q", "w"}}}}));
  EXPECT_EQ(reply.thinking_blocks,
            (std::vector<ThinkingBlock>{{"  first  ", "s1"}, {"", ""}, {"second", "s3"}}));
  EXPECT_EQ(reply.reasoning_content, "first\n\nsecond");
  EXPECT_EQ(reply.stop_reason, StopReason::ToolUse);
  EXPECT_EQ(reply.provider_usage, Json::parse(R"({"input_tokens":100,"output_tokens":50,"cache_read_input_tokens":400,
      "cache_creation_input_tokens":0,"service_tier":"standard"})"));
  EXPECT_EQ(reply.usage.input_tokens, 500u);
  ASSERT_TRUE(reply.usage.cost);
  EXPECT_DOUBLE_EQ(reply.usage.cost->total, (100 * 2 + 50 * 10 + 400 * 0.2) / 1e6);

  auto empty = parse_messages_response("claude-sonnet-5", "{}");
  EXPECT_TRUE(empty.text_blocks.empty());
  EXPECT_EQ(empty.stop_reason, StopReason::Other);
  EXPECT_EQ(empty.provider_usage, Json::parse(R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,
      "cache_creation_input_tokens":0})"));

  for (const char* stop : {"max_tokens", "end_turn", "pause_turn"}) {
    SCOPED_TRACE(stop);
    auto r = parse_messages_response("m", std::string(R"({"stop_reason":")") + stop + "\"}");
    EXPECT_EQ(stop_reason_name(r.stop_reason), std::string(stop) == "pause_turn" ? "other" : stop);
  }

  struct Bad {
    const char* body;
    const char* expected;
  };
  for (const Bad& bad : {Bad{R"({"content":[{"type":"text"}]})", "struct variant WireResponseBlock::Text"},
                         Bad{R"({"content":[{"type":"tool_use","id":"a","name":"b"}]})",
                             "struct variant WireResponseBlock::ToolUse"},
                         Bad{R"({"content":[{"text":"no type"}]})", "missing field `type`"},
                         Bad{R"({"content":{}})", "content"},
                         Bad{R"({"usage":{"input_tokens":null}})", "input_tokens"},
                         Bad{"not json", "invalid JSON"}}) {
    SCOPED_TRACE(bad.body);
    try {
      parse_messages_response("m", bad.body);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(bad.expected), std::string::npos) << e.what();
    }
  }
}

// Thinking and redacted thinking blocks of a tool-use turn must go back
// complete, unmodified and in their order.
TEST(AnthropicReply, RedactedThinkingIsKeptAndSentBackInPlace) {
  auto reply = parse_messages_response("claude-sonnet-5", R"({"content":[
      {"type":"thinking","thinking":"Plan the lookup.","signature":"sig-1"},
      {"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix"},
      {"type":"text","text":"Looking it up."},
      {"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"rain"}}],"stop_reason":"tool_use"})");
  ASSERT_EQ(reply.thinking_blocks.size(), 2u);
  EXPECT_EQ(reply.thinking_blocks[0], (ThinkingBlock{"Plan the lookup.", "sig-1", std::nullopt}));
  EXPECT_EQ(reply.thinking_blocks[1].redacted_data, "EmwKAhgBEgy3va3pzix");
  EXPECT_EQ(reply.reasoning_content, "Plan the lookup.");
  EXPECT_EQ(LLMResponse::deserialize(reply.serialize().dump()), reply);

  const ChatMessage turn = ChatMessage::assistant(
      {ContentBlock::Thinking{"Plan the lookup.", "sig-1"}, ContentBlock::Thinking{"", "", "EmwKAhgBEgy3va3pzix"},
       ContentBlock::Text{"Looking it up."}, ContentBlock::ToolUse{"toolu_1", "search", {{"q", "rain"}}}});
  EXPECT_EQ(build_messages_request("claude-sonnet-5", true, "", {turn}, {}, 17000)["messages"][0]["content"],
            Json::parse(R"([{"type":"thinking","thinking":"Plan the lookup.","signature":"sig-1"},
                            {"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix"},
                            {"type":"text","text":"Looking it up."},
                            {"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"rain"}}])"));

  try {
    parse_messages_response("m", R"({"content":[{"type":"redacted_thinking"}]})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("struct variant WireResponseBlock::RedactedThinking"), std::string::npos);
  }
}

TEST(AnthropicExchange, HeadersErrorsAndFactory) {
  test::CleanProviderEnv env;
  FakeLlmServer server(FakeLlmServer::Family::AnthropicMessages);
  env.set("NORVA_ANTHROPIC_BASE_URL", server.base_url() + "/");

  try {
    AnthropicProvider::create("");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "no Anthropic API key found. Set ANTHROPIC_API_KEY or add anthropic.api_key to ~/.norva/auth.json.");
  }
  env.write_auth(R"({"anthropic":{"api_key":"sk-ant-stored"}})");
  auto provider = AnthropicProvider::create("  ");
  EXPECT_EQ(provider->label(), "anthropic:claude-sonnet-5");
  EXPECT_TRUE(provider->prompt_caching());

  const std::vector<ChatMessage> history = {ChatMessage::user("hello")};
  auto reply = provider->complete("sys", history, {}, 256, {});
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"ok"});
  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-stored");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_EQ(request.body, provider->request_body("sys", history, {}, 256).dump());

  struct Case {
    int status;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "anthropic API error | status=529 | message=Overloaded | type=overloaded_error"},
      {429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limited"},"request_id":"req_1"})",
       "anthropic API error | status=429 | message=Rate limited | type=rate_limit_error | request_id=req_1"},
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low"}})",
       "anthropic API error | status=400 | message=Your credit balance is too low | type=invalid_request_error"},
      {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "anthropic API error | status=401 | message=invalid x-api-key | type=authentication_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.push_reply({c.status, "application/json", c.body});
    try {
      provider->complete("", history, {}, 1, {});
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}

}  // namespace
}  // namespace norva::llm
