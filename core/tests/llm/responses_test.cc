#include "agent/llm/responses.h"

#include <gtest/gtest.h>

#include "agent/llm/openai_compat_provider.h"
#include "core/tests/llm/llm_test_env.h"
#include "testing/fake_llm_server.h"
#include "util/error.h"

namespace norva::llm {
namespace {

using testing::FakeLlmServer;
using Json = nlohmann::json;

TEST(ResponsesRequest, BodyKeysAndReasoningSwitch) {
  const std::vector<ToolDefinition> tools = {{"search", "Find", {{"type", "object"}}}};
  auto body = build_responses_request("gpt-5.6-terra", ResponsesAuth::ApiKey, "", {}, tools, 2048).serialize();
  EXPECT_EQ(body.dump(),
            R"({"model":"gpt-5.6-terra","instructions":"","input":[],"tools":[{"description":"Find","name":"search",)"
            R"("parameters":{"type":"object"},"strict":false,"type":"function"}],"tool_choice":"auto",)"
            R"("parallel_tool_calls":true,"stream":true,"store":false,"max_output_tokens":2048,)"
            R"("reasoning":{"effort":"medium","summary":"auto"},"include":["reasoning.encrypted_content"]})");

  // gpt-5-pro takes only "high"; its newer pro models take "medium" too.
  for (const char* model : {"gpt-5-pro", "gpt-5-pro-2025-10-06"}) {
    EXPECT_EQ(build_responses_request(model, ResponsesAuth::ApiKey, "", {}, {}, 1).reasoning->at("effort"), "high")
        << model;
  }
  EXPECT_EQ(build_responses_request("gpt-5.5-pro", ResponsesAuth::ApiKey, "", {}, {}, 1).reasoning->at("effort"),
            "medium");

  struct Case {
    const char* model;
    bool reasoning;
  };
  for (const Case& c : {Case{"gpt-5-chat-latest", false}, Case{"o3-mini", true}, Case{"gpt-5", true},
                        Case{"gpt-4.1", false}, Case{"o1", true}, Case{"GPT-5", false}}) {
    SCOPED_TRACE(c.model);
    auto json = build_responses_request(c.model, ResponsesAuth::CodexLogin, "s", {}, {}, 10).to_json();
    EXPECT_EQ(json.contains("reasoning"), c.reasoning);
    EXPECT_EQ(json.contains("include"), c.reasoning);
    EXPECT_FALSE(json.contains("max_output_tokens"));
    EXPECT_FALSE(json.contains("tools"));
    EXPECT_FALSE(json.contains("tool_choice"));
    EXPECT_EQ(json["parallel_tool_calls"], true);
  }
}

TEST(ResponsesRequest, InputItems) {
  const Json reasoning_item = {{"type", "reasoning"}, {"id", "rs_1"}, {"encrypted_content", "xyz"}};
  const std::vector<ChatMessage> history = {
      ChatMessage::user({ContentBlock::Text{"look"}, ContentBlock::Image{"AAAA", "image/png"}}),
      ChatMessage::assistant({ContentBlock::ReasoningItem{reasoning_item}, ContentBlock::Text{"calling"},
                              ContentBlock::ToolUse{"call_1", "search", {{"q", 1}}}, ContentBlock::Reasoning{"x"},
                              ContentBlock::Image{"dropped", "image/png"}}),
      ChatMessage::user({ContentBlock::ToolResult{"call_1", {agent::TextBlock{"saw"}, agent::ImageBlock{"BB", "image/jpeg"}}},
                         ContentBlock::ToolResult{"call_2", {}}, ContentBlock::Text{""}}),
      ChatMessage::assistant({ContentBlock::Thinking{"t", "s"}}),
      ChatMessage::assistant({ContentBlock::ToolUse{"call_3", "search", Json::object(), "{\"q\": oops"}}),
  };
  EXPECT_EQ(to_responses_input(history), Json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":"look"},
                              {"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},
    {"type":"reasoning","id":"rs_1","encrypted_content":"xyz"},
    {"type":"function_call","call_id":"call_1","name":"search","arguments":"{\"q\":1}"},
    {"role":"assistant","content":[{"type":"output_text","text":"calling"}]},
    {"type":"function_call_output","call_id":"call_1","output":"saw\n\ndata:image/jpeg;base64,BB"},
    {"type":"function_call_output","call_id":"call_2","output":""},
    {"role":"user","content":[{"type":"input_text","text":""}]},
    {"type":"function_call","call_id":"call_3","name":"search","arguments":"{\"q\": oops"}])"));
}

Json delta(const char* text) { return {{"type", "response.output_text.delta"}, {"delta", text}}; }
Json item_done(Json item) { return {{"type", "response.output_item.done"}, {"item", std::move(item)}}; }
Json completed(Json usage) {
  Json event = {{"type", "response.completed"}, {"response", {{"id", "resp_1"}}}};
  if (!usage.is_null()) event["response"]["usage"] = std::move(usage);
  return event;
}

TEST(ResponsesStream, BuildsTheReply) {
  const Json reasoning = {{"type", "reasoning"},
                          {"summary", Json::array({{{"text", "  first  "}}, {{"text", " "}}, {{"text", "second"}}, 5})},
                          {"encrypted_content", "enc"}};
  const std::string body = FakeLlmServer::event_stream({
      {{"type", "response.created"}},
      delta("Hel"),
      delta("lo"),
      item_done(reasoning),
      item_done({{"type", "function_call"}, {"call_id", "c1"}, {"name", "search"}, {"arguments", "{\"q\":\"x\"}"}}),
      item_done({{"type", "function_call"}, {"call_id", "c2"}, {"name", "bad"}, {"arguments", "not json"}}),
      item_done({{"type", "function_call"}, {"name", "no id"}}),
      completed({{"input_tokens", 1000}, {"output_tokens", 100}, {"input_tokens_details", {{"cached_tokens", 400}}},
                 {"output_tokens_details", {{"reasoning_tokens", 60}}}}),
  });
  ASSERT_NE(body.find("\r\n"), std::string::npos);
  auto reply = parse_codex_responses_stream(body, ProviderKind::OpenAI, "gpt-5.6-terra", ResponsesAuth::ApiKey);
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"Hello"});
  // A call without an id is kept: the agent loop gives it one.
  ASSERT_EQ(reply.tool_calls.size(), 3u);
  EXPECT_EQ(reply.tool_calls[0], (ToolCall{"c1", "search", {{"q", "x"}}}));
  EXPECT_EQ(reply.tool_calls[1].input, Json::object());
  EXPECT_EQ(reply.tool_calls[1].raw_arguments, "not json");
  EXPECT_EQ(reply.tool_calls[2], (ToolCall{"", "no id", Json::object()}));
  EXPECT_FALSE(reply.tool_calls[0].raw_arguments);
  EXPECT_EQ(reply.stop_reason, StopReason::ToolUse);
  EXPECT_EQ(reply.reasoning_content, "first\n\nsecond");
  EXPECT_EQ(reply.reasoning_items, std::vector<Json>{reasoning});
  EXPECT_EQ(reply.usage.uncached_input_tokens, 600u);
  EXPECT_EQ(reply.usage.reasoning_output_tokens, 60u);
  ASSERT_TRUE(reply.usage.cost);
  EXPECT_EQ(reply.provider_usage->at("input_tokens"), 1000);

  // LF-only line ends read the same, and a last event may lack its closing
  // blank line; blank deltas give no text; no usage gives {}, marked incomplete.
  const std::string lf = "data: " + delta("  ").dump() + "\n\n" + "data: " + completed(nullptr).dump() + "\n";
  auto plain = parse_codex_responses_stream(lf, ProviderKind::OpenAI, "gpt-5.6-terra", ResponsesAuth::CodexLogin);
  EXPECT_TRUE(plain.text_blocks.empty());
  EXPECT_EQ(plain.stop_reason, StopReason::EndTurn);
  EXPECT_EQ(plain.provider_usage, Json::object());
  EXPECT_FALSE(plain.usage.cost);
  EXPECT_TRUE(plain.usage.incomplete);
  EXPECT_FALSE(reply.usage.incomplete);
}

TEST(ResponsesStream, Failures) {
  struct Case {
    const char* name;
    std::string body;
    ResponsesAuth auth;
    std::string expected;
  };
  const Json failed = {{"type", "response.failed"},
                       {"response", {{"error", {{"code", "server_is_overloaded"}, {"message", "try later"}}},
                                     {"request_id", "req_7"}}}};
  // The stream's own error event, as the Responses reference writes it.
  const Json error = {{"type", "error"},
                      {"code", "server_error"},
                      {"message", "The server had an error while processing your request."},
                      {"param", nullptr},
                      {"sequence_number", 3}};
  const auto ApiKey = ResponsesAuth::ApiKey;
  const auto Codex = ResponsesAuth::CodexLogin;
  const Case cases[] = {
      {"only DONE", "data: [DONE]\r\n", Codex, "OpenAI Codex Responses stream ended without response.completed"},
      {"empty body with a key", "", ApiKey, "OpenAI Responses stream ended without response.completed"},
      {"failed event with a key", FakeLlmServer::event_stream({delta("partial"), failed, completed(nullptr)}), ApiKey,
       "openai API error | message=try later | code=server_is_overloaded | request_id=req_7"},
      {"failed event with a Codex login", FakeLlmServer::event_stream({failed}), Codex,
       "openai-codex API error | message=try later | code=server_is_overloaded | request_id=req_7"},
      {"error event ends the stream", FakeLlmServer::event_stream({delta("partial"), error, completed(nullptr)}),
       ApiKey,
       "openai API error | message=The server had an error while processing your request. | code=server_error | "
       "type=error"},
      {"incomplete for another reason",
       FakeLlmServer::event_stream(
           {{{"type", "response.incomplete"}, {"response", {{"incomplete_details", {{"reason", "content_filter"}}}}}}}),
       Codex, "openai-codex API error | type=response.incomplete"},
      {"data line that is not JSON", "data: {oops\n\n", ApiKey,
       "openai API error | error decoding response body: invalid JSON"},
      // A connection closed inside an event: the reply was cut short, as by a reset.
      {"closed inside an event", FakeLlmServer::event_stream({delta("Hel")}).substr(0, 40), ApiKey,
       "openai API error | stream ended before the reply finished"},
      {"closed inside the completed event",
       "data: " + delta("Hel").dump() + "\n\ndata: " + completed(nullptr).dump().substr(0, 30), Codex,
       "openai-codex API error | stream ended before the reply finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_codex_responses_stream(c.body, ProviderKind::OpenAI, "gpt-5", c.auth);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
  }
}

TEST(ResponsesStream, OutputLimitIsTruncationNotFailure) {
  const std::string body = FakeLlmServer::event_stream(
      {delta("cut o"),
       {{"type", "response.incomplete"},
        {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}},
                      {"usage", {{"input_tokens", 10}, {"output_tokens", 4096}}}}}}});
  auto reply = parse_codex_responses_stream(body, ProviderKind::OpenAI, "gpt-5.6-terra", ResponsesAuth::ApiKey);
  EXPECT_EQ(reply.stop_reason, StopReason::MaxTokens);
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"cut o"});
  EXPECT_EQ(reply.usage.output_tokens, 4096u);
}

class ResponsesExchange : public ::testing::Test {
 protected:
  test::CleanProviderEnv env_;
  FakeLlmServer server_{FakeLlmServer::Family::Responses};
};

TEST_F(ResponsesExchange, ApiKeyAndCodexLogin) {
  OpenAiCompatProvider with_key(ProviderKind::OpenAI, "gpt-5.6-terra", server_.base_url() + "/v1",
                                ApiKeyCredential{"sk-openai-key"}, std::string("task-1"));
  auto reply = with_key.complete("sys", {ChatMessage::user("hi")}, {}, 100, {});
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"ok"});
  EXPECT_TRUE(reply.usage.cost);

  env_.set("NORVA_CODEX_BASE_URL", server_.base_url() + "/");
  OpenAiCompatProvider codex(ProviderKind::OpenAI, "gpt-5.6-terra", "http://127.0.0.1:9",
                             CodexOAuthCredential{"tok-access", "acct-42"}, std::string("task-1"));
  auto codex_reply = codex.complete("sys", {ChatMessage::user("hi")}, {}, 100, {});
  EXPECT_FALSE(codex_reply.usage.cost);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai-key");
  EXPECT_FALSE(requests[0].header("x-norva-task-id"));
  EXPECT_FALSE(requests[0].header("chatgpt-account-id"));
  EXPECT_EQ(requests[0].json()["max_output_tokens"], 100);
  EXPECT_EQ(requests[1].path, "/backend-api/codex/responses");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-access");
  EXPECT_EQ(requests[1].header("chatgpt-account-id"), "acct-42");
  EXPECT_FALSE(requests[1].header("x-norva-task-id"));
  EXPECT_FALSE(requests[1].json().contains("max_output_tokens"));
  EXPECT_EQ(requests[1].json(), codex.request_body("sys", {ChatMessage::user("hi")}, {}, 100));

  server_.push_reply({401, "application/json", R"({"error":{"message":"expired"}})"});
  try {
    codex.complete("", {}, {}, 1, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "openai-codex API error | status=401 | message=expired\nHint: run `codex login`, then retry norva.");
  }
  server_.push_reply({401, "application/json", R"({"error":{"message":"bad key"}})"});
  try {
    with_key.complete("", {}, {}, 1, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "openai API error | status=401 | message=bad key");
  }
  // A stream that fails names the credential's path the same way.
  const Json failed = {{"type", "response.failed"}, {"response", {{"error", {{"code", "server_error"}, {"message", "x"}}}}}};
  for (const auto* provider : {&with_key, &codex}) {
    server_.push_events({failed});
    try {
      provider->complete("", {}, {}, 1, {});
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), provider == &codex ? "openai-codex API error | message=x | code=server_error"
                                                : "openai API error | message=x | code=server_error");
    }
  }
}

}  // namespace
}  // namespace norva::llm
