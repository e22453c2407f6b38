#include "agent/llm/chat_completions.h"

#include <gtest/gtest.h>

#include "agent/llm/openai_compat_provider.h"
#include "testing/fake_llm_server.h"
#include "util/error.h"
#include "util/http_client.h"

namespace norva::llm {
namespace {

using testing::FakeLlmServer;
using Json = nlohmann::json;

ChatMessage assistant_with(std::vector<ContentBlock> blocks) { return ChatMessage::assistant(std::move(blocks)); }

ContentBlock tool_use(const char* id) { return ContentBlock::ToolUse{id, "search", {{"q", "a b"}}}; }
ContentBlock tool_result(const char* id, std::vector<agent::ToolResultBlock> content) {
  return ContentBlock::ToolResult{id, std::move(content)};
}

TEST(ChatCompletionsRequest, WireKeyOrderAndSwitches) {
  const std::vector<ToolDefinition> tools = {{"search", "Find things", {{"type", "object"}}}};
  auto qwen = build_chat_completions_request(ProviderKind::Qwen, "qwen3.7-max", "sys", {ChatMessage::user("hi")},
                                             tools, 1024);
  EXPECT_EQ(qwen.serialize().dump(),
            R"({"model":"qwen3.7-max","messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],)"
            R"("max_tokens":1024,"tools":[{"function":{"description":"Find things","name":"search",)"
            R"("parameters":{"type":"object"}},"type":"function"}],"tool_choice":"auto",)"
            R"("stream":true,"stream_options":{"include_usage":true},"enable_thinking":true})");

  struct Case {
    ProviderKind kind;
    const char* model;
    bool with_tools;
    bool tool_choice;
    const char* extra;  // key of the vendor switch, or ""
    bool streams;
  };
  const Case cases[] = {{ProviderKind::DeepSeek, "deepseek-v4-pro", true, false, "", false},
                        {ProviderKind::Kimi, "kimi-k2.6", true, true, "thinking", false},
                        {ProviderKind::Kimi, "kimi-k2.6-preview", false, false, "thinking", false},
                        {ProviderKind::Kimi, "Kimi-K2.6", false, false, "", false},
                        {ProviderKind::Kimi, "kimi-k2.5", false, false, "", false},
                        {ProviderKind::QwenIntl, "qwen3.7-max", false, false, "enable_thinking", true},
                        {ProviderKind::OpenRouter, "x", false, false, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto body = build_chat_completions_request(c.kind, c.model, "", {}, c.with_tools ? tools : std::vector<ToolDefinition>{},
                                               10)
                    .to_json();
    EXPECT_EQ(body.contains("tools"), c.with_tools);
    EXPECT_EQ(body.contains("tool_choice"), c.tool_choice);
    EXPECT_EQ(body["messages"], Json::array({{{"role", "system"}, {"content", ""}}}));
    EXPECT_EQ(body.size(),
              3u + c.with_tools + c.tool_choice + (std::string(c.extra).empty() ? 0 : 1) + (c.streams ? 2 : 0));
    if (std::string(c.extra) == "thinking") {
      EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}}));
    }
    EXPECT_EQ(body.contains("stream"), c.streams);
  }
}

TEST(ChatCompletionsRequest, UserMessages) {
  const std::vector<ChatMessage> history = {
      ChatMessage::user(" \n "),
      ChatMessage::user({ContentBlock::Text{"  "}, ContentBlock::Image{"AAAA", "image/png"}}),
      ChatMessage::user({ContentBlock::Text{"after"}, tool_result("a", {agent::TextBlock{"one"}, agent::TextBlock{"two"}}),
                         tool_result("b", {agent::TextBlock{"shot"}, agent::ImageBlock{"BBBB", "image/jpeg"}}),
                         ContentBlock::Thinking{"dropped", "sig"}}),
  };
  auto messages = to_chat_messages("", history, chat_replay_flags(ProviderKind::Kimi));
  const Json want = Json::parse(R"([
    {"role":"system","content":""},
    {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},
    {"role":"tool","tool_call_id":"a","content":"one\n\ntwo"},
    {"role":"tool","tool_call_id":"b","content":[{"type":"text","text":"shot"},
        {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB"}}]},
    {"role":"user","content":"after"}])");
  EXPECT_EQ(messages, want);
}

TEST(ChatCompletionsRequest, AssistantContentAndReasoningPerKind) {
  const ChatMessage with_call = assistant_with({ContentBlock::Reasoning{"why"}, ContentBlock::Text{" "}, tool_use("c1")});
  const ChatMessage no_call = assistant_with({ContentBlock::Reasoning{"why"}, ContentBlock::Text{" done \n"}});
  const ChatMessage last_reasoning_blank =
      assistant_with({ContentBlock::Reasoning{"why"}, ContentBlock::Reasoning{"  "}, tool_use("c1")});
  struct Case {
    ProviderKind kind;
    Json content_with_call;
    bool reasoning_with_call;
    bool reasoning_without_call;
  };
  const Case cases[] = {
      {ProviderKind::Norva, nullptr, true, true},     {ProviderKind::Kimi, nullptr, true, false},
      {ProviderKind::Qwen, nullptr, true, false},     {ProviderKind::QwenIntl, nullptr, true, false},
      {ProviderKind::Doubao, nullptr, true, false},   {ProviderKind::DeepSeek, "", true, true},
      {ProviderKind::OpenRouter, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto flags = chat_replay_flags(c.kind);
    auto m = to_chat_messages("", {with_call, no_call, last_reasoning_blank}, flags);
    EXPECT_EQ(m[1]["content"], c.content_with_call);
    EXPECT_EQ(m[1]["tool_calls"],
              Json::parse(R"([{"id":"c1","type":"function","function":{"name":"search","arguments":"{\"q\":\"a b\"}"}}])"));
    EXPECT_EQ(m[1].contains("reasoning_content"), c.reasoning_with_call);
    EXPECT_EQ(m[2]["content"], "done");
    EXPECT_FALSE(m[2].contains("tool_calls"));
    EXPECT_EQ(m[2].contains("reasoning_content"), c.reasoning_without_call);
    EXPECT_FALSE(m[3].contains("reasoning_content"));
  }
  // An assistant message with nothing left is still sent.
  auto m = to_chat_messages("", {assistant_with({ContentBlock::Thinking{"t", "s"}})}, chat_replay_flags(ProviderKind::Kimi));
  EXPECT_EQ(m[1], (Json{{"role", "assistant"}, {"content", nullptr}}));
}

// As written where the service takes it; Qwen refuses anything but JSON there.
TEST(ChatCompletionsRequest, ArgumentsThatWereNotJsonGoBackAsWrittenWhereTaken) {
  const ChatMessage call = assistant_with({ContentBlock::ToolUse{"c1", "search", Json::object(), "{\"q\": oops"}});
  for (ProviderKind kind : {ProviderKind::Kimi, ProviderKind::DeepSeek, ProviderKind::Doubao, ProviderKind::OpenRouter,
                            ProviderKind::Norva}) {
    auto m = to_chat_messages("", {call}, chat_replay_flags(kind));
    EXPECT_EQ(m[1]["tool_calls"][0]["function"]["arguments"], "{\"q\": oops");
  }
  for (ProviderKind kind : {ProviderKind::Qwen, ProviderKind::QwenIntl}) {
    auto m = to_chat_messages("", {call}, chat_replay_flags(kind));
    EXPECT_EQ(m[1]["tool_calls"][0]["function"]["arguments"], "{}");
  }
}

// OpenRouter returns reasoning as "reasoning" and "reasoning_details", and
// asks for the details of a tool-calling turn back exactly as they came.
TEST(ChatCompletionsRequest, OpenRouterReasoningDetailsGoBackVerbatim) {
  const Json details = Json::parse(R"([
      {"type":"reasoning.summary","summary":"Look it up","id":"rs_1","format":"openai-responses-v1","index":0},
      {"type":"reasoning.encrypted","data":"gAAAAB3x","id":"rs_1","format":"openai-responses-v1","index":1}])");
  const std::string body = R"({"id":"gen-1","choices":[{"index":0,"finish_reason":"tool_calls","message":{
      "role":"assistant","content":null,"reasoning":"Look it up","reasoning_details":)" + details.dump() + R"(,
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"search","arguments":"{}"}}]}}]})";
  auto reply = parse_chat_completions_response(ProviderKind::OpenRouter, "openai/gpt-6-luna", body);
  EXPECT_EQ(reply.reasoning_content, "Look it up");
  EXPECT_EQ(Json(reply.reasoning_details), details);
  EXPECT_EQ(LLMResponse::deserialize(reply.serialize().dump()).reasoning_details, reply.reasoning_details);
  // Other vendors' replies have no such members to read.
  EXPECT_TRUE(parse_chat_completions_response(ProviderKind::Kimi, "kimi-k2.6", body).reasoning_details.empty());

  const std::vector<Json> kept(details.begin(), details.end());
  const ChatMessage tool_turn =
      assistant_with({ContentBlock::Reasoning{"Look it up", kept}, tool_use("call_1")});
  const ChatMessage answer = assistant_with({ContentBlock::Reasoning{"Done", kept}, ContentBlock::Text{"Sunny."}});
  auto m = to_chat_messages("", {tool_turn, answer}, chat_replay_flags(ProviderKind::OpenRouter));
  EXPECT_EQ(m[1]["reasoning_details"], details);
  EXPECT_FALSE(m[1].contains("reasoning_content"));
  EXPECT_FALSE(m[2].contains("reasoning_details"));
  // No other vendor is sent OpenRouter's details.
  EXPECT_FALSE(to_chat_messages("", {tool_turn}, chat_replay_flags(ProviderKind::Kimi))[1].contains("reasoning_details"));
}

TEST(DeepSeekHistory, PairsCallsWithResults) {
  const auto call = [](const char* id) { return assistant_with({ContentBlock::Reasoning{"r"}, tool_use(id)}); };
  const auto result = [](const char* id) { return ChatMessage::user({tool_result(id, {})}); };
  struct Case {
    const char* name;
    std::vector<ChatMessage> history;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"answered", {call("a"), result("a"), ChatMessage::assistant("done")}, nullptr},
      // A reply without reasoning (deepseek-chat, no thinking mode) has none to send back.
      {"call of a reply without reasoning", {assistant_with({tool_use("a")}), result("a")}, nullptr},
      // The reply had reasoning, but the blank last block would send none.
      {"reasoning that would not be sent",
       {assistant_with({ContentBlock::Reasoning{"r"}, ContentBlock::Reasoning{" "}, tool_use("a")}), result("a")},
       "DeepSeek tool history check failed, request not sent: assistant tool call is missing its reasoning_content"},
      {"assistant before the result", {call("a"), ChatMessage::assistant("x")},
       "DeepSeek tool history check failed, request not sent: assistant turn started before every prior tool call "
       "had a matching result"},
      {"duplicate id", {assistant_with({ContentBlock::Reasoning{"r"}, tool_use("a"), tool_use("a")})},
       "DeepSeek tool history check failed, request not sent: assistant history contains an empty or duplicate tool "
       "call id"},
      {"blank id", {call("  ")},
       "DeepSeek tool history check failed, request not sent: assistant history contains an empty or duplicate tool "
       "call id"},
      {"result without call", {result("zzz")},
       "DeepSeek tool history check failed, request not sent: tool result has no matching assistant tool call"},
      {"unanswered at the end", {call("a")},
       "DeepSeek tool history check failed, request not sent: assistant tool call has no matching tool result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(validate_tool_history(c.history));
      continue;
    }
    try {
      validate_tool_history(c.history);
      ADD_FAILURE() << "passed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // request_body runs the same check for DeepSeek only.
  OpenAiCompatProvider deepseek(ProviderKind::DeepSeek, "deepseek-v4-pro", "http://127.0.0.1:9", ApiKeyCredential{"k"},
                                std::nullopt);
  EXPECT_THROW(deepseek.request_body("", {call("a")}, {}, 10), Error);
  OpenAiCompatProvider kimi(ProviderKind::Kimi, "kimi-k2.6", "http://127.0.0.1:9", ApiKeyCredential{"k"}, std::nullopt);
  EXPECT_NO_THROW(kimi.request_body("", {call("a")}, {}, 10));
}

TEST(ChatCompletionsReply, FillsTheResponse) {
  const std::string body = R"({"id":"x","choices":[
      {"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,
        "reasoning_content":"  keep spaces ",
        "tool_calls":[{"id":"c1","type":"function","function":{"name":"a","arguments":"{\"k\":1}"}},
                      {"id":"c2","type":"function","function":{"name":"b","arguments":"not json"}},
                      {"id":"c3","type":"function","function":{"name":"c"}},
                      {"id":"c4","type":"function","function":{"name":"d","arguments":"[1,2]"}},
                      {"id":"c5","type":"function","function":{"name":"e","arguments":""}}]}},
      {"index":1,"finish_reason":"stop","message":{"content":"second choice"}}],
    "usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_cache_hit_tokens":40,"prompt_cache_miss_tokens":60}})";
  auto reply = parse_chat_completions_response(ProviderKind::DeepSeek, "deepseek-v4-pro", body);
  EXPECT_TRUE(reply.text_blocks.empty());
  EXPECT_EQ(reply.stop_reason, StopReason::ToolUse);
  EXPECT_EQ(reply.reasoning_content, "  keep spaces ");
  ASSERT_EQ(reply.tool_calls.size(), 5u);
  EXPECT_EQ(reply.tool_calls[0].input, (Json{{"k", 1}}));
  EXPECT_EQ(reply.tool_calls[1].input, Json::object());
  EXPECT_EQ(reply.tool_calls[1].raw_arguments, "not json");  // kept as written, never run
  EXPECT_EQ(reply.tool_calls[2].input, Json::object());
  EXPECT_EQ(reply.tool_calls[3].input, Json::array({1, 2}));
  EXPECT_EQ(reply.tool_calls[4].input, Json::object());  // empty: a call without arguments
  for (std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_FALSE(reply.tool_calls[i].raw_arguments) << i;
  EXPECT_EQ(reply.usage.uncached_input_tokens, 60u);
  EXPECT_EQ(reply.usage.cache_read_input_tokens, 40u);
  ASSERT_TRUE(reply.usage.cost);
  EXPECT_DOUBLE_EQ(reply.usage.cost->output, 20 * 0.87 / 1e6);
  EXPECT_EQ(reply.provider_usage->at("prompt_tokens"), 100);

  struct Stop {
    const char* finish;
    StopReason reason;
  };
  for (const Stop& s : {Stop{R"("stop")", StopReason::EndTurn}, Stop{R"("length")", StopReason::MaxTokens},
                        Stop{R"("STOP")", StopReason::Other}, Stop{R"("content_filter")", StopReason::Other},
                        Stop{"null", StopReason::Other}}) {
    SCOPED_TRACE(s.finish);
    auto r = parse_chat_completions_response(
        ProviderKind::Kimi, "kimi-k2.6",
        std::string(R"({"choices":[{"message":{"content":" \n "},"finish_reason":)") + s.finish + "}]}");
    EXPECT_EQ(r.stop_reason, s.reason);
    EXPECT_TRUE(r.text_blocks.empty());
    EXPECT_TRUE(r.provider_usage.has_value() && r.provider_usage->is_null());
    EXPECT_EQ(r.usage.input_tokens, 0u);
  }
}

TEST(ChatCompletionsReply, MalformedBodies) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"usage":{}})", "struct WireResponse: missing field `choices`"},
      {R"({"choices":[{"message":{"content":5}}]})", "struct WireMessage: invalid type for `content`"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a"}}]}}]})", "struct WireToolCall: missing field `id`"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{}}]}}]})", "struct WireFunction: missing field `name`"},
      {R"({"choices":[],"choices":[]})", "duplicate key"},
      {"<html>", "invalid JSON"},
  };
  // No choice is an empty reply, which the agent loop asks for again.
  const LLMResponse empty = parse_chat_completions_response(ProviderKind::Kimi, "m", R"({"choices":[]})");
  EXPECT_TRUE(empty.text_blocks.empty());
  EXPECT_TRUE(empty.tool_calls.empty());
  EXPECT_TRUE(empty.usage.incomplete);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      parse_chat_completions_response(ProviderKind::Kimi, "m", c.body);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

Json delta_chunk(Json delta, Json finish = nullptr) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})},
          {"usage", nullptr}};
}
Json tool_fragment(int index, const char* id, const char* name, const char* arguments) {
  Json function = {{"arguments", arguments}};
  if (name != nullptr) function["name"] = name;
  return {{"index", index}, {"id", id}, {"type", "function"}, {"function", function}};
}
Json usage_chunk(int prompt, int completion) {
  return {{"id", "chatcmpl-1"},
          {"choices", Json::array()},
          {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
}

// The stream of a thinking reply that calls two tools, their fragments
// interleaved, as Qwen's compatible mode sends it.
std::vector<Json> qwen_tool_stream() {
  return {delta_chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "Two "}}),
          delta_chunk({{"reasoning_content", "lookups."}}),
          delta_chunk({{"content", "Checking "}}),
          delta_chunk({{"content", "both."}}),
          delta_chunk({{"tool_calls", Json::array({tool_fragment(0, "call_a", "search", "{\"q\":")})}}),
          delta_chunk({{"tool_calls", Json::array({tool_fragment(1, "call_b", "fetch", "{\"url\":\"x\"}")})}}),
          delta_chunk({{"tool_calls", Json::array({tool_fragment(0, "", nullptr, " \"rain\"}")})}}),
          delta_chunk(Json::object(), "tool_calls"),
          usage_chunk(120, 45)};
}

TEST(ChatCompletionsStream, AssemblesTheDeltasOfTheFirstChoice) {
  auto reply = parse_chat_completions_stream(ProviderKind::Qwen, "qwen3.7-max",
                                             FakeLlmServer::chat_stream(qwen_tool_stream()));
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"Checking both."});
  EXPECT_EQ(reply.reasoning_content, "Two lookups.");
  EXPECT_EQ(reply.tool_calls, (std::vector<ToolCall>{{"call_a", "search", {{"q", "rain"}}},
                                                     {"call_b", "fetch", {{"url", "x"}}}}));
  EXPECT_EQ(reply.stop_reason, StopReason::ToolUse);
  EXPECT_EQ(reply.usage.input_tokens, 120u);
  EXPECT_EQ(reply.usage.output_tokens, 45u);
  EXPECT_TRUE(reply.usage.cost);
  EXPECT_EQ(reply.provider_usage->at("total_tokens"), 165);

  // CRLF line ends and "data:" without its blank read alike; a second choice
  // is not mixed in; a stream without usage gives a null one.
  const std::string crlf = "data:" + delta_chunk({{"content", "Hi"}}).dump() + "\r\n\r\n" + "data: " +
                           Json{{"choices", Json::array({{{"index", 1}, {"delta", {{"content", "other"}}}}})}}.dump() +
                           "\r\n\r\ndata: " + delta_chunk(Json::object(), "length").dump() + "\r\n\r\n";
  auto cut = parse_chat_completions_stream(ProviderKind::QwenIntl, "qwen3.7-max", crlf);
  EXPECT_EQ(cut.text_blocks, std::vector<std::string>{"Hi"});
  EXPECT_EQ(cut.stop_reason, StopReason::MaxTokens);
  EXPECT_TRUE(cut.provider_usage && cut.provider_usage->is_null());
}

TEST(ChatCompletionsStream, Failures) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Json error = {{"error", {{"code", "data_inspection_failed"}, {"message", "Input data may contain "
                                                                                 "inappropriate content."},
                                 {"type", "data_inspection_failed"}}},
                      {"request_id", "req-9"}};
  const Case cases[] = {
      {"error chunk after a delta", FakeLlmServer::chat_stream({delta_chunk({{"content", "par"}}), error}),
       "qwen API error | message=Input data may contain inappropriate content. | code=data_inspection_failed | "
       "type=data_inspection_failed | request_id=req-9"},
      {"cut before the finish", "data: " + delta_chunk({{"content", "par"}}).dump() + "\n\n",
       "qwen API error | stream ended before the reply finished"},
      {"empty body", "", "qwen API error | stream ended before the reply finished"},
      {"chunk that is not JSON", "data: {oops\n\n", "invalid JSON"},
      {"tool call without a name",
       FakeLlmServer::chat_stream({delta_chunk({{"tool_calls", Json::array({tool_fragment(0, "c", nullptr, "{}")})}},
                                               "tool_calls")}),
       "struct WireToolCall: missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_chat_completions_stream(ProviderKind::Qwen, "qwen3.7-max", c.body);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

class ChatCompletionsExchange : public ::testing::Test {
 protected:
  FakeLlmServer server_{FakeLlmServer::Family::ChatCompletions};

  OpenAiCompatProvider provider(ProviderKind kind, std::optional<std::string> task_id = std::nullopt,
                                ProviderCredential credential = ApiKeyCredential{"sk-test-key"}) {
    return OpenAiCompatProvider(kind, "kimi-k2.6", server_.base_url() + "/v1///", std::move(credential),
                                std::move(task_id));
  }
};

TEST_F(ChatCompletionsExchange, SendsBodyAndHeaders) {
  auto kimi = provider(ProviderKind::Kimi, "task-7");
  const std::vector<ChatMessage> history = {ChatMessage::user("hello")};
  auto reply = kimi.complete("system", history, {}, 512, {});
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"ok"});

  ASSERT_EQ(server_.requests().size(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
  // The task id is the hosted service's header: a third party never gets it.
  EXPECT_FALSE(request.header("x-norva-task-id"));
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, build_chat_completions_request(ProviderKind::Kimi, "kimi-k2.6", "system", history, {}, 512)
                              .serialize()
                              .dump());
  EXPECT_EQ(Json::parse(request.body), kimi.request_body("system", history, {}, 512));

  provider(ProviderKind::Norva, "task-7").complete("", history, {}, 1, {});
  EXPECT_EQ(server_.requests()[1].header("x-norva-task-id"), "task-7");
  provider(ProviderKind::Norva).complete("", history, {}, 1, {});
  EXPECT_FALSE(server_.requests()[2].header("x-norva-task-id"));
}

// Qwen's thinking mode answers streamed calls only; the fake refuses the
// others as the service does.
TEST_F(ChatCompletionsExchange, QwenThinkingCallsAreStreamed) {
  server_.refuse_thinking_without_stream();
  for (ProviderKind kind : {ProviderKind::Qwen, ProviderKind::QwenIntl}) {
    SCOPED_TRACE(static_cast<int>(kind));
    server_.push_chunks(qwen_tool_stream());
    const OpenAiCompatProvider qwen(kind, "qwen3.7-max", server_.base_url() + "/compatible-mode/v1",
                                    ApiKeyCredential{"sk-qwen-key"}, std::nullopt);
    const std::vector<ChatMessage> history = {ChatMessage::user("weather?")};
    auto reply = qwen.complete("sys", history, {{"search", "Find", {{"type", "object"}}}}, 17000, {});
    EXPECT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.reasoning_content, "Two lookups.");
    const Json body = server_.requests().back().json();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
    EXPECT_EQ(body["enable_thinking"], true);
    EXPECT_EQ(body, qwen.request_body("sys", history, {{"search", "Find", {{"type", "object"}}}}, 17000));
  }
  // What the code sent before: thinking without a stream, which the service refuses.
  http::Request unstreamed;
  unstreamed.method = "POST";
  unstreamed.url = server_.base_url() + "/compatible-mode/v1/chat/completions";
  unstreamed.headers = {{"Content-Type", "application/json"}};
  unstreamed.body = R"({"model":"qwen3.7-max","messages":[],"max_tokens":1000,"enable_thinking":true})";
  const http::Response refused = http::perform(unstreamed, {});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("parameter.enable_thinking must be set to false for non-streaming calls"),
            std::string::npos);
}

// deepseek-chat answers without reasoning (no thinking mode): its tool call
// needs none sent back, and the next request goes out.
TEST_F(ChatCompletionsExchange, DeepSeekToolTurnWithoutReasoningIsSent) {
  const OpenAiCompatProvider deepseek(ProviderKind::DeepSeek, "deepseek-chat", server_.base_url(),
                                      ApiKeyCredential{"sk-deepseek"}, std::nullopt);
  const std::vector<ChatMessage> history = {
      ChatMessage::user("weather?"), assistant_with({tool_use("call_1")}),
      ChatMessage::user({tool_result("call_1", {agent::TextBlock{"Sunny"}})})};
  EXPECT_EQ(deepseek.complete("sys", history, {}, 1000, {}).text_blocks, std::vector<std::string>{"ok"});
  const Json body = server_.requests().at(0).json();
  EXPECT_FALSE(body["messages"][2].contains("reasoning_content"));
  EXPECT_EQ(body["messages"][2]["content"], "");
}

TEST_F(ChatCompletionsExchange, ProviderErrorsGiveTheirLines) {
  struct Case {
    ProviderKind kind;
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {ProviderKind::Kimi, 401, "", "kimi API error | status=401 | empty response body \u2014 usually means a "
                                    "malformed/empty API key or auth header. Check ~/.norva/auth.json or run `norva` "
                                    "and use `/model` to re-enter."},
      {ProviderKind::QwenIntl, 429,
       R"({"error":{"message":"Rate limit reached","type":"rate_limit_error","code":"rate_limit"},"request_id":"r-9"})",
       "qwen-intl API error | status=429 | message=Rate limit reached | code=rate_limit | type=rate_limit_error | "
       "request_id=r-9"},
      {ProviderKind::OpenRouter, 402, R"({"error":{"message":"You exceeded your quota","code":"insufficient_quota"}})",
       "openrouter API error | status=402 | message=You exceeded your quota | code=insufficient_quota"},
      {ProviderKind::DeepSeek, 503, R"({"error":{"message":"Server is overloaded","type":"server_is_overloaded"}})",
       "deepseek API error | status=503 | message=Server is overloaded | type=server_is_overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server_.push_reply({c.status, "application/json", c.body});
    try {
      provider(c.kind).complete("", {ChatMessage::user("x")}, {}, 10, {});
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST_F(ChatCompletionsExchange, RefusesBeforeSending) {
  try {
    provider(ProviderKind::Kimi, std::nullopt, CodexOAuthCredential{"tok", "acct"}).complete("", {}, {}, 1, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Codex OAuth credentials require the Codex Responses backend");
  }
  // A pasted key or task id with a line break could inject headers.
  EXPECT_THROW(provider(ProviderKind::Kimi, std::nullopt, ApiKeyCredential{"sk-a\r\nX-Evil: 1"})
                   .complete("", {ChatMessage::user("x")}, {}, 1, {}),
               Error);
  EXPECT_THROW(provider(ProviderKind::Norva, "t\n1").complete("", {ChatMessage::user("x")}, {}, 1, {}), Error);
  try {
    provider(ProviderKind::Kimi, std::nullopt, ApiKeyCredential{"sk-secret\n"}).complete("", {}, {}, 1, {});
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos) << "the key leaked into " << e.what();
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace norva::llm
