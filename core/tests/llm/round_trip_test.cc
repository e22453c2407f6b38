// End-to-end check of each wire family through the public entry point: the
// provider is chosen and built by create_llm_provider, the request goes to a
// fake server on loopback, and the reply comes back parsed with usage and cost.

#include <gtest/gtest.h>

#include "agent/llm/hosted_endpoint.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/llm/provider.h"
#include "core/tests/llm/llm_test_env.h"
#include "testing/fake_llm_server.h"
#include "util/error.h"

namespace norva::llm {
namespace {

using testing::FakeLlmServer;
using Json = nlohmann::json;

const std::vector<ToolDefinition> kTools = {{"web_search", "Search the web", {{"type", "object"}}}};

std::vector<ChatMessage> conversation() {
  return {ChatMessage::user("Find the weather"),
          ChatMessage::assistant({ContentBlock::Reasoning{"need a search"},
                                  ContentBlock::ToolUse{"call_1", "web_search", {{"q", "weather"}}}}),
          ChatMessage::user({ContentBlock::ToolResult{"call_1", {agent::TextBlock{"Sunny, 21C"}}}})};
}

TEST(RoundTrip, ChatCompletionsFamily) {
  test::CleanProviderEnv env;
  FakeLlmServer server(FakeLlmServer::Family::ChatCompletions);
  env.set("NORVA_DEEPSEEK_BASE_URL", server.base_url() + "/v1/");
  env.set("DEEPSEEK_API_KEY", "sk-deepseek-test");
  server.push_json(Json::parse(R"({"choices":[{"finish_reason":"stop","message":{"content":"It is sunny.",
      "reasoning_content":"the tool said so"}}],
      "usage":{"prompt_tokens":2000,"completion_tokens":100,"prompt_cache_hit_tokens":1500,"prompt_cache_miss_tokens":500}})"));

  auto provider = create_llm_provider(std::nullopt, std::string(" deepseek-v4-pro "), std::string(" task-9 "));
  EXPECT_EQ(provider->label(), "deepseek:deepseek-v4-pro");
  auto reply = provider->complete("You are helpful.", conversation(), kTools, 4096, {});

  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-deepseek-test");
  EXPECT_FALSE(request.header("x-norva-task-id"));  // the hosted service's header only
  const Json body = request.json();
  EXPECT_EQ(body["model"], "deepseek-v4-pro");
  EXPECT_EQ(body["messages"][2]["content"], "");
  EXPECT_EQ(body["messages"][2]["reasoning_content"], "need a search");
  EXPECT_EQ(body["messages"][3], (Json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "Sunny, 21C"}}));
  EXPECT_FALSE(body.contains("tool_choice"));

  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"It is sunny."});
  EXPECT_EQ(reply.reasoning_content, "the tool said so");
  EXPECT_EQ(reply.stop_reason, StopReason::EndTurn);
  EXPECT_EQ(reply.usage.uncached_input_tokens, 500u);
  ASSERT_TRUE(reply.usage.cost);
  EXPECT_DOUBLE_EQ(reply.usage.cost->total, (500 * 0.435 + 100 * 0.87 + 1500 * 0.003625) / 1e6);
  EXPECT_EQ(LLMResponse::deserialize(reply.serialize().dump()), reply);
}

TEST(RoundTrip, ResponsesFamily) {
  test::CleanProviderEnv env;
  FakeLlmServer server(FakeLlmServer::Family::Responses);
  env.set("NORVA_OPENAI_BASE_URL", server.base_url() + "/v1");
  env.set("OPENAI_API_KEY", "sk-openai-test");
  const Json reasoning = {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", Json::array({{{"text", "Plan"}}})},
                          {"encrypted_content", "opaque"}};
  server.push_events(
      {{{"type", "response.created"}},
       {{"type", "response.output_item.done"}, {"item", reasoning}},
       {{"type", "response.output_text.delta"}, {"delta", "Checking"}},
       {{"type", "response.output_item.done"},
        {"item", {{"type", "function_call"}, {"call_id", "call_2"}, {"name", "web_search"}, {"arguments", "{\"q\":\"rain\"}"}}}},
       {{"type", "response.completed"},
        {"response", {{"usage", {{"input_tokens", 1000}, {"output_tokens", 200}, {"input_tokens_details", {{"cached_tokens", 0}}}}}}}}});

  auto provider = create_llm_provider(std::string("openai"), std::nullopt, std::string("task-1"));
  EXPECT_EQ(provider->label(), "openai:gpt-5.6-terra");
  auto reply = provider->complete("sys", conversation(), kTools, 1000, {});

  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1/responses");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-openai-test");
  EXPECT_EQ(request.json()["input"][1]["type"], "function_call");
  EXPECT_EQ(request.json()["input"][2]["type"], "function_call_output");
  EXPECT_EQ(request.json(), provider->request_body("sys", conversation(), kTools, 1000));

  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"Checking"});
  EXPECT_EQ(reply.tool_calls, (std::vector<ToolCall>{{"call_2", "web_search", {{"q", "rain"}}}}));
  EXPECT_EQ(reply.stop_reason, StopReason::ToolUse);
  EXPECT_EQ(reply.reasoning_items, std::vector<Json>{reasoning});
  ASSERT_TRUE(reply.usage.cost);
  EXPECT_DOUBLE_EQ(reply.usage.cost->total, (1000 * 2 + 200 * 12) / 1e6);
}

TEST(RoundTrip, AnthropicFamily) {
  test::CleanProviderEnv env;
  FakeLlmServer server(FakeLlmServer::Family::AnthropicMessages);
  env.set("NORVA_ANTHROPIC_BASE_URL", server.base_url());
  env.set("ANTHROPIC_API_KEY", "sk-ant-test-key");
  server.push_json(Json::parse(R"({"content":[{"type":"thinking","thinking":"Consider","signature":"sig"},
      {"type":"text","text":"Done."}],"stop_reason":"max_tokens",
      "usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":1000}})"));

  auto provider = create_llm_provider(std::nullopt, std::string("claude-sonnet-5"), std::string("task"));
  EXPECT_EQ(provider->provider_name(), "anthropic");
  auto reply = provider->complete("sys", conversation(), kTools, 2048, {});

  auto request = server.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-test-key");
  EXPECT_EQ(request.json()["messages"][1]["content"][0]["type"], "tool_use");  // reasoning dropped
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"Done."});
  EXPECT_EQ(reply.thinking_blocks, (std::vector<ThinkingBlock>{{"Consider", "sig"}}));
  EXPECT_EQ(reply.stop_reason, StopReason::MaxTokens);
  EXPECT_EQ(reply.usage.input_tokens, 1010u);
  ASSERT_TRUE(reply.usage.cost);
  EXPECT_DOUBLE_EQ(reply.usage.cost->total, (10 * 2 + 20 * 10 + 1000 * 2.5) / 1e6);
}

TEST(ProviderFactory, ConstructionRules) {
  test::CleanProviderEnv env;
  struct Failure {
    std::optional<std::string> provider;
    const char* text;
  };
  const Failure failures[] = {
      {"openai", "no OpenAI credential found. Set OPENAI_API_KEY, save openai.api_key to ~/.norva/auth.json, or run "
                 "`codex login`."},
      {"qwen-intl", "no Qwen International API key found. Set QWEN_INTL_API_KEY or DASHSCOPE_INTL_API_KEY or add "
                    "qwen-intl.api_key to ~/.norva/auth.json."},
      {"norva", "sign in before using Norva Agent"},
      {"nope", "unknown provider: nope"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    try {
      create_llm_provider(f.provider, std::nullopt, std::nullopt);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), f.text);
    }
  }

  env.set("ANTHROPIC_API_KEY", "sk-ant-12345");
  try {
    OpenAiCompatProvider::create(ProviderKind::Anthropic, "", std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "provider Anthropic is not OpenAI-compatible");
  }

  env.set("QWEN_INTL_API_KEY", "sk-intl-12345");
  env.set("NORVA_QWEN_INTL_BASE_URL", "http://127.0.0.1:9/compatible-mode/v1///");
  auto intl = OpenAiCompatProvider::create(ProviderKind::QwenIntl, " ", std::string("   "));
  EXPECT_EQ(intl->label(), "qwen-intl:qwen3.7-max");
  EXPECT_EQ(intl->base_url(), "http://127.0.0.1:9/compatible-mode/v1");
  EXPECT_FALSE(intl->task_id());
  EXPECT_EQ(OpenAiCompatProvider::create(ProviderKind::QwenIntl, " m ", std::nullopt)->model(), " m ");

  // The hosted model is reached through the signed-in cloud account.
  set_hosted_endpoint_source([] { return HostedEndpoint{"https://cloud.example//", "bearer-xyz"}; });
  auto hosted = create_llm_provider(std::string("hosted"), std::nullopt, std::nullopt);
  set_hosted_endpoint_source({});
  EXPECT_EQ(hosted->label(), "norva:managed");
  auto& compat = dynamic_cast<const OpenAiCompatProvider&>(*hosted);
  EXPECT_EQ(compat.base_url(), "https://cloud.example/v1/llm");
  EXPECT_EQ(compat.credential(), ProviderCredential(ApiKeyCredential{"bearer-xyz"}));
}

TEST(ProviderFactory, StopAbandonsTheRequest) {
  test::CleanProviderEnv env;
  FakeLlmServer server(FakeLlmServer::Family::ChatCompletions);
  OpenAiCompatProvider kimi(ProviderKind::Kimi, "kimi-k2.6", server.base_url(), ApiKeyCredential{"sk-kimi-123"},
                            std::nullopt);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(kimi.complete("", {ChatMessage::user("x")}, {}, 1, stop.get_token()), Cancelled);
}

}  // namespace
}  // namespace norva::llm
