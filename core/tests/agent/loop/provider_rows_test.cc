// Every row of the provider table through a two-step tool run of the agent
// loop: the model calls a tool, then answers. Each row talks to a fake on
// loopback that answers in that provider's documented reply format (streamed
// where the row streams), and the second request must give back the first
// reply's reasoning in the provider's own form, with the tool's result.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/anthropic.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/loop/agent_loop.h"
#include "agent/llm/chat_completions.h"
#include "agent/llm/failure.h"
#include "agent/loop/model_call.h"
#include "agent/loop/provider_errors.h"
#include "testing/fake_llm_server.h"
#include "testing/private_network.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/stop.h"

namespace norva::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlmServer;
using testing::ScriptedReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using Family = FakeLlmServer::Family;

constexpr const char* kArguments = R"({"city":"Hangzhou"})";
constexpr const char* kResult = "Sunny, 21C";
constexpr const char* kAnswer = "Sunny in Hangzhou.";

class LookupTool : public AgentTool {
 public:
  std::string name() const override { return "lookup"; }
  std::string description() const override { return "Looks up the weather of a city"; }
  Json input_schema() const override {
    return {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  }
  bool works_without_browser() const override { return true; }
  ToolResult call(Json input, const ToolContext&) override {
    inputs.push_back(std::move(input));
    return ToolResult::text(kResult);
  }
  std::vector<Json> inputs;
};

// ---- documented reply formats ----

Json chat_reply(Json message, const char* finish) {
  message["role"] = "assistant";
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
          {"usage", {{"prompt_tokens", 200}, {"completion_tokens", 50}, {"total_tokens", 250}}}};
}
Json chat_tool_call() {
  return {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", kArguments}}}};
}
Json chat_tool_reply(Json members) {
  members["content"] = nullptr;
  members["tool_calls"] = Json::array({chat_tool_call()});
  return chat_reply(std::move(members), "tool_calls");
}
Json chat_answer() { return chat_reply({{"content", kAnswer}}, "stop"); }

Json chunk(Json delta, Json finish = nullptr) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})},
          {"usage", nullptr}};
}
Json usage_chunk() {
  return {{"id", "chatcmpl-1"},
          {"choices", Json::array()},
          {"usage", {{"prompt_tokens", 200}, {"completion_tokens", 50}, {"total_tokens", 250}}}};
}
// Qwen's compatible mode in thinking mode: reasoning, then the tool call in
// fragments (the name and id first, the arguments split over chunks), usage last.
std::vector<Json> qwen_tool_stream() {
  const auto fragment = [](const char* id, Json function) {
    return Json{{"tool_calls", Json::array({{{"index", 0}, {"id", id}, {"type", "function"}, {"function", function}}})}};
  };
  return {chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "Need the "}}),
          chunk({{"reasoning_content", "forecast."}}),
          chunk(fragment("call_1", {{"name", "lookup"}, {"arguments", R"({"city":)"}})),
          chunk(fragment("", {{"arguments", R"("Hangzhou"})"}})),
          chunk(Json::object(), "tool_calls"),
          usage_chunk()};
}
std::vector<Json> qwen_answer_stream() {
  return {chunk({{"role", "assistant"}, {"reasoning_content", "It said so."}}), chunk({{"content", kAnswer}}),
          chunk(Json::object(), "stop"), usage_chunk()};
}

Json anthropic_reply(Json content, const char* stop) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-sonnet-5"},
          {"content", std::move(content)},
          {"stop_reason", stop},
          {"usage", {{"input_tokens", 200}, {"output_tokens", 50}}}};
}
Json anthropic_tool_content() {
  return Json::parse(R"([
      {"type":"thinking","thinking":"Need the forecast.","signature":"sig-1"},
      {"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix"},
      {"type":"text","text":"Checking the forecast."},
      {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"city":"Hangzhou"}}])");
}

Json responses_reasoning_item() {
  return {{"type", "reasoning"},
          {"id", "rs_1"},
          {"summary", Json::array({{{"type", "summary_text"}, {"text", "Need the forecast."}}})},
          {"encrypted_content", "gAAAAB-opaque"}};
}
std::vector<Json> responses_tool_events() {
  return {{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
          {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", responses_reasoning_item()}},
          {{"type", "response.output_item.done"},
           {"output_index", 1},
           {"item",
            {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "lookup"},
             {"arguments", kArguments}}}},
          {{"type", "response.completed"},
           {"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 200}, {"output_tokens", 50}}}}}}};
}
std::vector<Json> responses_answer_events() {
  return {{{"type", "response.output_text.delta"}, {"delta", kAnswer}},
          {{"type", "response.completed"},
           {"response", {{"id", "resp_2"}, {"usage", {{"input_tokens", 260}, {"output_tokens", 10}}}}}}};
}

const Json& openrouter_details() {
  static const Json details = Json::parse(R"([
      {"type":"reasoning.summary","summary":"Need the forecast.","id":"rs_1","format":"openai-responses-v1","index":0},
      {"type":"reasoning.encrypted","data":"gAAAAB-opaque","id":"rs_1","format":"openai-responses-v1","index":1}])");
  return details;
}

// ---- the rows ----

struct Row {
  const char* name;
  Family family;
  std::function<llm::LlmProviderHandle(const std::string& base_url)> provider;
  std::function<void(FakeLlmServer&)> script;
  const char* path;
  // The output limit each request carries, under its key; null: no key.
  const char* limit_key;
  std::uint32_t limit;
  // What the second request must hold (JSON pointer, value) and must not.
  std::vector<std::pair<const char*, Json>> replayed;
  std::vector<const char*> absent;
  bool codex_login = false;
};

llm::LlmProviderHandle compat(llm::ProviderKind kind, const char* model, std::string base_url) {
  return std::make_shared<llm::OpenAiCompatProvider>(kind, model, std::move(base_url),
                                                     llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
}

// The second request of a chat-completions row: the assistant turn with its
// tool call (and whatever reasoning the row sends back), then the result.
Json chat_tool_result() { return {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", kResult}}; }
Json chat_assistant(Json content, Json extra = Json::object()) {
  Json message = {{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", Json::array({chat_tool_call()})}};
  for (auto& [key, value] : extra.items()) message[key] = value;
  return message;
}

std::vector<Row> rows() {
  const auto chat_script = [](Json members) {
    return [members](FakeLlmServer& server) {
      server.push_json(chat_tool_reply(members));
      server.push_json(chat_answer());
    };
  };
  const auto reasoning = Json{{"reasoning_content", "Need the forecast."}};
  const auto responses_script = [](FakeLlmServer& server) {
    server.push_events(responses_tool_events());
    server.push_events(responses_answer_events());
  };
  const std::vector<std::pair<const char*, Json>> responses_replay = {
      {"/input/1", responses_reasoning_item()},
      {"/input/2", {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "lookup"}, {"arguments", kArguments}}},
      {"/input/3", {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", kResult}}},
  };
  return {
      {"norva (hosted)", Family::ChatCompletions,
       [](const std::string& base) { return compat(llm::ProviderKind::Norva, "managed", base + "/v1/llm"); },
       chat_script(reasoning), "/v1/llm/chat/completions", "max_tokens", 1000,
       {{"/messages/2", chat_assistant(nullptr, reasoning)}, {"/messages/3", chat_tool_result()}}, {}},
      {"anthropic", Family::AnthropicMessages,
       [](const std::string& base) {
         return std::make_shared<llm::AnthropicProvider>("claude-sonnet-5", "sk-ant-0123456789", base);
       },
       [](FakeLlmServer& server) {
         server.push_json(anthropic_reply(anthropic_tool_content(), "tool_use"));
         server.push_json(anthropic_reply(Json::array({{{"type", "text"}, {"text", kAnswer}}}), "end_turn"));
       },
       "/v1/messages", "max_tokens", 1000 + 16000,
       {{"/messages/1/content", anthropic_tool_content()},
        {"/messages/2/content",
         Json::parse(R"([{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"Sunny, 21C"}]}])")}},
       {}},
      {"openai (API key)", Family::Responses,
       [](const std::string& base) { return compat(llm::ProviderKind::OpenAI, "gpt-5.6-terra", base + "/v1"); },
       responses_script, "/v1/responses", "max_output_tokens", 1000 + 25000, responses_replay, {}},
      {"openai (Codex login)", Family::Responses,
       [](const std::string&) {
         return std::make_shared<llm::OpenAiCompatProvider>(llm::ProviderKind::OpenAI, "gpt-5.6-terra",
                                                            "http://127.0.0.1:9",
                                                            llm::CodexOAuthCredential{"tok-access", "acct-1"},
                                                            std::nullopt);
       },
       responses_script, "/backend-api/codex/responses", nullptr, 0, responses_replay, {"/max_output_tokens"}, true},
      {"kimi", Family::ChatCompletions,
       [](const std::string& base) { return compat(llm::ProviderKind::Kimi, "kimi-k2.6", base + "/v1"); },
       chat_script(reasoning), "/v1/chat/completions", "max_tokens", 1000 + 32768,
       {{"/messages/2", chat_assistant(nullptr, reasoning)}, {"/messages/3", chat_tool_result()},
        {"/thinking", {{"type", "enabled"}}}},
       {}},
      {"qwen", Family::ChatCompletions,
       [](const std::string& base) {
         return compat(llm::ProviderKind::Qwen, "qwen3.7-max", base + "/compatible-mode/v1");
       },
       [](FakeLlmServer& server) {
         server.push_chunks(qwen_tool_stream());
         server.push_chunks(qwen_answer_stream());
       },
       "/compatible-mode/v1/chat/completions", "max_tokens", 1000 + 16000,
       {{"/messages/2", chat_assistant(nullptr, reasoning)}, {"/messages/3", chat_tool_result()}, {"/stream", true},
        {"/enable_thinking", true}},
       {}},
      {"qwen international", Family::ChatCompletions,
       [](const std::string& base) {
         return compat(llm::ProviderKind::QwenIntl, "qwen3.6-plus", base + "/compatible-mode/v1");
       },
       [](FakeLlmServer& server) {
         server.push_chunks(qwen_tool_stream());
         server.push_chunks(qwen_answer_stream());
       },
       "/compatible-mode/v1/chat/completions", "max_tokens", 1000 + 16000,
       {{"/messages/2", chat_assistant(nullptr, reasoning)}, {"/messages/3", chat_tool_result()}, {"/stream", true}},
       {}},
      {"doubao", Family::ChatCompletions,
       [](const std::string& base) {
         return compat(llm::ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628", base + "/api/v3");
       },
       chat_script(reasoning), "/api/v3/chat/completions", "max_tokens", 1000,
       {{"/messages/2", chat_assistant(nullptr, reasoning)}, {"/messages/3", chat_tool_result()}}, {}},
      {"deepseek (thinking)", Family::ChatCompletions,
       [](const std::string& base) { return compat(llm::ProviderKind::DeepSeek, "deepseek-v4-pro", base); },
       chat_script(reasoning), "/chat/completions", "max_tokens", 1000 + 32768,
       {{"/messages/2", chat_assistant("", reasoning)}, {"/messages/3", chat_tool_result()}}, {}},
      // No thinking mode: the reply has no reasoning, so none goes back.
      {"deepseek (no thinking)", Family::ChatCompletions,
       [](const std::string& base) { return compat(llm::ProviderKind::DeepSeek, "deepseek-chat", base); },
       chat_script(Json::object()), "/chat/completions", "max_tokens", 1000,
       {{"/messages/2", chat_assistant("")}, {"/messages/3", chat_tool_result()}}, {}},
      {"openrouter", Family::ChatCompletions,
       [](const std::string& base) { return compat(llm::ProviderKind::OpenRouter, "openai/gpt-6-luna", base + "/api/v1"); },
       chat_script({{"reasoning", "Need the forecast."}, {"reasoning_details", openrouter_details()}}),
       "/api/v1/chat/completions", "max_tokens", 1000 + 25000,
       {{"/messages/2", chat_assistant(nullptr, {{"reasoning_details", openrouter_details()}})},
        {"/messages/3", chat_tool_result()}},
       {"/messages/2/reasoning_content"}},
      // A routed model whose vendor thinks gets that model's reasoning room:
      // OpenRouter counts reasoning as output.
      {"openrouter (a reasoning vendor)", Family::ChatCompletions,
       [](const std::string& base) {
         return compat(llm::ProviderKind::OpenRouter, "deepseek/deepseek-v4-pro", base + "/api/v1");
       },
       chat_script({{"reasoning", "Need the forecast."}, {"reasoning_details", openrouter_details()}}),
       "/api/v1/chat/completions", "max_tokens", 1000 + 32768,
       {{"/messages/2", chat_assistant(nullptr, {{"reasoning_details", openrouter_details()}})},
        {"/messages/3", chat_tool_result()}},
       {"/messages/2/reasoning_content"}},
      // Thinks on every call without a switch in the request.
      {"kimi (k2.7 code)", Family::ChatCompletions,
       [](const std::string& base) { return compat(llm::ProviderKind::Kimi, "kimi-k2.7-code", base + "/v1"); },
       chat_script(reasoning), "/v1/chat/completions", "max_tokens", 1000 + 32768,
       {{"/messages/2", chat_assistant(nullptr, reasoning)}, {"/messages/3", chat_tool_result()}},
       {"/thinking"}},
  };
}

// One row's run; a failed assertion ends this row only.
void run_row(const Row& row, FakeLlmServer& server) {
  const std::size_t before = server.requests().size();
  row.script(server);
  std::unique_ptr<testing::ScopedEnv> codex_host;
  if (row.codex_login) codex_host = std::make_unique<testing::ScopedEnv>("NORVA_CODEX_BASE_URL", server.base_url());
  testing::TempDir dir;
  AgentLoopConfig config;
  config.run_dir = dir.path() / "run";
  config.run_id = "run-1";
  config.retry.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
  const auto lookup = std::make_shared<LookupTool>();
  AgentEventSender events(1024);

  const AgentRunResult result =
      run_agent_loop(config, {lookup}, "What is the weather in Hangzhou?", row.provider(server.base_url()), events, kNoStop);

  EXPECT_FALSE(result.error) << *result.error;
  EXPECT_FALSE(result.degraded_reason);
  EXPECT_EQ(result.steps, 2u);
  EXPECT_EQ(result.final_text, kAnswer);
  EXPECT_EQ(lookup->inputs, std::vector<Json>{Json::parse(kArguments)});
  const auto all = server.requests();
  ASSERT_EQ(all.size(), before + 2);
  const std::vector<testing::RecordedRequest> requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, row.path);
    if (row.limit_key != nullptr) {
      EXPECT_EQ(request.json().at(row.limit_key), row.limit) << row.limit_key;
    }
  }
  const Json second = requests[1].json();
  for (const auto& [pointer, value] : row.replayed) {
    const Json::json_pointer at(pointer);
    ASSERT_TRUE(second.contains(at)) << pointer << " in " << second.dump();
    EXPECT_EQ(second.at(at), value) << pointer;
  }
  for (const char* pointer : row.absent) EXPECT_FALSE(second.contains(Json::json_pointer(pointer))) << pointer;
}

TEST(ProviderRows, ATwoStepToolRunReplaysReasoningAndTheToolResult) {
  // One fake per wire family, shared by its rows.
  std::map<Family, std::unique_ptr<FakeLlmServer>> servers;
  for (Family family : {Family::ChatCompletions, Family::Responses, Family::AnthropicMessages}) {
    servers[family] = std::make_unique<FakeLlmServer>(family);
  }
  // The Qwen service refuses a thinking call that is not streamed.
  servers[Family::ChatCompletions]->refuse_thinking_without_stream();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    run_row(row, *servers[row.family]);
  }
}

// ---- time limits ----

// Every limit 1,200 times shorter (180 s is 150 ms; 20 tokens a second is
// 24,000); connecting keeps its real limit.
llm::HttpClientSettings scaled(const llm::HttpClientSettings& real) {
  llm::HttpClientSettings out = real.scaled(1.0 / 1200);
  out.connect_timeout = real.connect_timeout;
  return out;
}

// The limits a test gives a row, made from the row's real ones; none: the real ones.
using Limits = std::function<llm::HttpClientSettings(const llm::HttpClientSettings& real)>;

template <typename P>
llm::LlmProviderHandle with_limits(std::shared_ptr<P> provider, const llm::HttpClientSettings& real,
                                   const Limits& limits) {
  if (limits) provider->set_client_settings(limits(real));
  return provider;
}

struct LimitRow {
  const char* name;
  Family family;
  // The row's provider with the limits given.
  std::function<llm::LlmProviderHandle(const std::string& base_url, const Limits& limits)> provider;
  bool streamed;
  bool codex_login = false;
  // What its errors go by.
  const char* label = nullptr;
};

std::vector<LimitRow> limit_rows() {
  using llm::ProviderKind;
  const auto chat = [](ProviderKind kind, const char* model, const char* prefix) {
    return [=](const std::string& base, const Limits& limits) {
      return with_limits(std::make_shared<llm::OpenAiCompatProvider>(kind, model, base + prefix,
                                                                     llm::ApiKeyCredential{"sk-test-0123456789"},
                                                                     std::nullopt),
                         *llm::shared_http_client(), limits);
    };
  };
  return {
      {"norva (hosted)", Family::ChatCompletions, chat(ProviderKind::Norva, "managed", "/v1/llm"), false, false,
       "norva"},
      {"anthropic", Family::AnthropicMessages,
       [](const std::string& base, const Limits& limits) {
         return with_limits(std::make_shared<llm::AnthropicProvider>("claude-sonnet-5", "sk-ant-0123456789", base),
                            llm::anthropic_http_client(), limits);
       },
       false, false, "anthropic"},
      {"openai (API key)", Family::Responses, chat(ProviderKind::OpenAI, "gpt-5.6-terra", "/v1"), true, false,
       "openai"},
      {"openai (Codex login)", Family::Responses,
       [](const std::string&, const Limits& limits) {
         return with_limits(std::make_shared<llm::OpenAiCompatProvider>(
                                ProviderKind::OpenAI, "gpt-5.6-terra", "http://127.0.0.1:9",
                                llm::CodexOAuthCredential{"tok-access", "acct-1"}, std::nullopt),
                            *llm::shared_http_client(), limits);
       },
       true, true, "openai-codex"},
      {"kimi", Family::ChatCompletions, chat(ProviderKind::Kimi, "kimi-k2.6", "/v1"), false, false, "kimi"},
      {"qwen", Family::ChatCompletions, chat(ProviderKind::Qwen, "qwen3.7-max", "/compatible-mode/v1"), true, false,
       "qwen"},
      {"qwen international", Family::ChatCompletions,
       chat(ProviderKind::QwenIntl, "qwen3.6-plus", "/compatible-mode/v1"), true, false, "qwen-intl"},
      {"doubao", Family::ChatCompletions, chat(ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628", "/api/v3"),
       false, false, "doubao"},
      {"deepseek", Family::ChatCompletions, chat(ProviderKind::DeepSeek, "deepseek-v4-pro", ""), false, false,
       "deepseek"},
      {"openrouter", Family::ChatCompletions, chat(ProviderKind::OpenRouter, "openai/gpt-6-luna", "/api/v1"), false,
       false, "openrouter"},
  };
}

// An output limit whose whole reply gets 500 ms at the scaled rate.
constexpr std::uint32_t kLongOutput = 12000;

// A streamed reply may take as long as it keeps arriving; a whole one gets a
// total limit sized from its output limit. Either way a silence fails the
// call and a stop ends it at once.
TEST(ProviderRows, ALongReplyFinishesASilenceFailsAndAStopEndsTheCall) {
  for (const LimitRow& row : limit_rows()) {
    SCOPED_TRACE(row.name);
    FakeLlmServer server(row.family);
    std::unique_ptr<testing::ScopedEnv> codex_host;
    if (row.codex_login) codex_host = std::make_unique<testing::ScopedEnv>("NORVA_CODEX_BASE_URL", server.base_url());
    const auto call = [&](bool scale, std::stop_token stop) {
      return row.provider(server.base_url(), scale ? Limits(scaled) : Limits())
          ->complete("system", {llm::ChatMessage::user("hi")}, {}, kLongOutput, stop);
    };

    // Four gaps of 60 ms: longer than one total limit of today's (scaled) 120 or 180 s.
    ScriptedReply dripped = FakeLlmServer::default_reply(row.family, row.streamed);
    dripped.pieces = 5;
    dripped.pause = 60ms;
    server.push_reply(dripped);
    EXPECT_EQ(call(true, kNoStop).text_blocks, std::vector<std::string>{"ok"});

    ScriptedReply silent = FakeLlmServer::default_reply(row.family, row.streamed);
    silent.silence = 5s;
    server.push_reply(silent);
    try {
      call(true, kNoStop);
      ADD_FAILURE() << "a silent reply was waited for";
    } catch (const Error& e) {
      // The provider's name first, then what the HTTP client says.
      EXPECT_THAT(e.what(), StartsWith(std::string(row.label) + ": HTTP request timed out: POST "));
      EXPECT_THAT(e.what(), HasSubstr(row.streamed ? "nothing received for" : "HTTP request timed out"));
    }

    // With the real limits, which would wait minutes.
    server.push_reply(silent);
    const std::size_t before = server.requests().size();
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] { return call(false, stop.get_token()); });
    ASSERT_TRUE(server.wait_for_requests(before + 1, 10s));
    stop.request_stop();
    ASSERT_EQ(running.wait_for(1s), std::future_status::ready);
    EXPECT_THROW(running.get(), Cancelled);
  }
}

// A whole reply arrives in one piece at the end, however long the service
// works on it: one that takes ten minutes completes on every whole row,
// whatever output limit the request carries (1,000 tokens here, which leaves
// the hosted, Anthropic, Kimi and OpenRouter rows at the shortest total, and
// which Doubao does not even count its thinking in). DeepSeek sends empty
// lines while it holds a request in its queue.
TEST(ProviderRows, AWholeReplyOfTenMinutesCompletesOnEveryWholeRow) {
  // 200 times shorter: the reply comes after 3 s.
  constexpr double kScale = 1.0 / 200;
  const auto ten_minutes =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(10) * kScale);
  struct Slow {
    const LimitRow* row;
    std::unique_ptr<FakeLlmServer> server;
    std::future<llm::LLMResponse> call;
  };
  std::vector<Slow> slow;
  const std::vector<LimitRow> all = limit_rows();
  for (const LimitRow& row : all) {
    if (row.streamed) continue;
    auto server = std::make_unique<FakeLlmServer>(row.family);
    ScriptedReply reply = FakeLlmServer::default_reply(row.family);
    reply.silence = ten_minutes;
    if (row.family == Family::ChatCompletions && std::string_view(row.name) == "deepseek") {
      reply.body = std::string(8, '\n') + reply.body;
    }
    server->push_reply(reply);
    const auto provider =
        row.provider(server->base_url(), [&](const llm::HttpClientSettings& real) { return real.scaled(kScale); });
    auto call = std::async(std::launch::async, [provider] {
      return provider->complete("system", {llm::ChatMessage::user("hi")}, {}, 1000, kNoStop);
    });
    slow.push_back({&row, std::move(server), std::move(call)});
  }
  ASSERT_EQ(slow.size(), 6u);
  for (Slow& one : slow) {
    SCOPED_TRACE(one.row->name);
    try {
      EXPECT_EQ(one.call.get().text_blocks, std::vector<std::string>{"ok"});
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A peer that is gone without closing (its host down, the path cut) answers
// no keep-alive probe: the call ends within the probes' limit on every row,
// long before a streamed row's idle limit or a whole row's total, and is
// asked again like any failed connection.
TEST(ProviderRows, APeerThatVanishesEndsTheCallWithinTheDeadConnectionLimit) {
  // The real limits find a dead peer within 90 s, well inside 2 minutes.
  EXPECT_LE(llm::shared_http_client()->keep_alive.dead_peer_limit(), std::chrono::minutes(2));
  EXPECT_LE(llm::anthropic_http_client().keep_alive.dead_peer_limit(), std::chrono::minutes(2));

  // Probes after 1 s of silence, two of them 1 s apart: a dead peer ends a
  // call after 3 s. Every other limit stays real.
  const http::KeepAlive probes{std::chrono::seconds(1), std::chrono::seconds(1), 2};
  testing::VanishingAddress address;
  struct Cut {
    const LimitRow* row;
    std::unique_ptr<FakeLlmServer> server;
    std::future<std::string> outcome;
  };
  std::vector<Cut> cut;
  std::stop_source give_up;
  std::unique_ptr<testing::ScopedEnv> codex_host;
  const std::vector<LimitRow> all = limit_rows();
  for (const LimitRow& row : all) {
    auto server = std::make_unique<FakeLlmServer>(row.family, address.address());
    ScriptedReply silent = FakeLlmServer::default_reply(row.family, row.streamed);
    silent.silence = std::chrono::seconds(60);
    server->push_reply(silent);
    if (row.codex_login) codex_host = std::make_unique<testing::ScopedEnv>("NORVA_CODEX_BASE_URL", server->base_url());
    const auto provider = row.provider(server->base_url(), [&](const llm::HttpClientSettings& real) {
      llm::HttpClientSettings probed = real;
      probed.keep_alive = probes;
      return probed;
    });
    auto outcome = std::async(std::launch::async, [provider, stop = give_up.get_token()]() -> std::string {
      try {
        provider->complete("system", {llm::ChatMessage::user("hi")}, {}, 1000, stop);
        return "a reply";
      } catch (const Cancelled&) {
        return "still waiting";
      } catch (const Error& e) {
        if (!is_transient_llm_error(e)) return std::string("a permanent failure: ") + e.what();
        return e.what();
      }
    });
    cut.push_back({&row, std::move(server), std::move(outcome)});
  }
  for (Cut& one : cut) ASSERT_TRUE(one.server->wait_for_requests(1, std::chrono::seconds(10))) << one.row->name;
  address.vanish();
  const auto vanished = std::chrono::steady_clock::now();
  // The limit, and time for a loaded machine.
  const auto deadline = vanished + probes.dead_peer_limit() + std::chrono::seconds(7);
  for (Cut& one : cut) {
    SCOPED_TRACE(one.row->name);
    if (one.outcome.wait_until(deadline) != std::future_status::ready) give_up.request_stop();
    const std::string outcome = one.outcome.get();
    EXPECT_THAT(outcome, StartsWith(std::string(one.row->label) + ": HTTP request failed: POST http://" +
                                    address.address()));
    EXPECT_THAT(outcome, HasSubstr("the peer stopped answering: no reply to keep-alive probes for 3 s"));
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

// Every real row speaks TLS, which may hide the system's error number: the
// dead peer is told by the connection's own state whatever the transport. A
// turn whose every attempt failed says first what ended it (the host is gone
// for good), then what the earlier attempts met (the peer stopped answering).
TEST(ProviderRows, APeerThatVanishesBehindTlsIsNamedInTheTurnsLine) {
  const http::KeepAlive probes{std::chrono::seconds(1), std::chrono::seconds(1), 2};
  testing::VanishingAddress address;
  const std::vector<LimitRow> all = limit_rows();
  struct Cut {
    const LimitRow* row;
    std::unique_ptr<FakeLlmServer> server;
    std::future<AgentRunResult> run;
  };
  std::vector<Cut> cut;
  // One row of each wire family: a whole chat reply, a Responses stream and
  // an Anthropic message.
  for (const char* name : {"norva (hosted)", "openai (API key)", "anthropic"}) {
    const LimitRow& row = *std::find_if(all.begin(), all.end(), [&](const LimitRow& r) { return r.name == std::string_view(name); });
    auto server = std::make_unique<FakeLlmServer>(row.family, address.address(), testing::Tls::Yes);
    ScriptedReply silent = FakeLlmServer::default_reply(row.family, row.streamed);
    silent.silence = std::chrono::seconds(60);
    server->push_reply(silent);
    const auto provider = row.provider(server->base_url(), [&](const llm::HttpClientSettings& real) {
      llm::HttpClientSettings probed = real;
      probed.keep_alive = probes;
      probed.connect_timeout = std::chrono::seconds(2);
      probed.ca_file = server->certificate_file().string();
      return probed;
    });
    auto run = std::async(std::launch::async, [provider] {
      testing::TempDir dir;
      AgentLoopConfig config;
      config.run_dir = dir.path() / "run";
      config.retry.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
      AgentEventSender events(1024);
      return run_agent_loop(config, {}, "Say ok.", provider, events, kNoStop);
    });
    cut.push_back({&row, std::move(server), std::move(run)});
  }
  for (Cut& one : cut) ASSERT_TRUE(one.server->wait_for_requests(1, std::chrono::seconds(10))) << one.row->name;
  address.vanish();
  const auto deadline = std::chrono::steady_clock::now() + probes.dead_peer_limit() + std::chrono::seconds(15);
  for (Cut& one : cut) {
    SCOPED_TRACE(one.row->name);
    ASSERT_EQ(one.run.wait_until(deadline), std::future_status::ready);
    const AgentRunResult result = one.run.get();
    ASSERT_TRUE(result.error);
    const std::string label = one.row->label;
    EXPECT_THAT(*result.error, StartsWith("API error: " + label + ": HTTP request failed: POST https://" +
                                          address.address()));
    // The host gone on the last two attempts is named once, with its count.
    EXPECT_THAT(*result.error,
                HasSubstr(" (on the last 2 attempts, after 1 earlier attempt: " + label + ": HTTP request failed: POST "));
    // Two failures, each named once: the one that ended the turn, the one before.
    std::size_t named = 0;
    for (auto at = result.error->find(label + ": HTTP request failed"); at != std::string::npos;
         at = result.error->find(label + ": HTTP request failed", at + 1)) {
      ++named;
    }
    EXPECT_EQ(named, 2u) << *result.error;
    EXPECT_THAT(*result.error, HasSubstr(": the peer stopped answering: no reply to keep-alive probes for 3 s"));
  }
}

// While a call runs long, the run's activity says the model is still answering.
TEST(ProviderRows, ALongCallShowsTheModelStillAnswering) {
  FakeLlmServer server(Family::ChatCompletions);
  ScriptedReply dripped = FakeLlmServer::default_reply(Family::ChatCompletions);
  dripped.pieces = 4;
  dripped.pause = 80ms;
  server.push_reply(dripped);
  testing::TempDir dir;
  AgentLoopConfig config;
  config.run_dir = dir.path() / "run";
  config.answering_interval = 50ms;
  AgentEventSender events(1024);
  auto receiver = events.subscribe();
  const AgentRunResult result =
      run_agent_loop(config, {}, "Say ok.", compat(llm::ProviderKind::Kimi, "kimi-k3", server.base_url()), events,
                     kNoStop);
  EXPECT_EQ(result.final_text, "ok");
  std::vector<std::uint64_t> answering;
  for (auto got = receiver.try_recv(); got.ok(); got = receiver.try_recv()) {
    if (const auto* step = std::get_if<AgentStep>(&*got.value); step && step->answering_ms > 0) {
      EXPECT_EQ(step->step, 1u);
      answering.push_back(step->answering_ms);
    }
  }
  EXPECT_FALSE(answering.empty());
  EXPECT_TRUE(std::is_sorted(answering.begin(), answering.end()));
}

// ---- history each service accepts ----

struct RunOutcome {
  AgentRunResult result;
  std::vector<testing::RecordedRequest> requests;
  std::shared_ptr<LookupTool> lookup;
  Json run_record;
};

// `waits` gets the retry waits asked for, none of which is spent.
RunOutcome run_lookup(FakeLlmServer& server, llm::LlmProviderHandle provider,
                      std::vector<std::chrono::milliseconds>* waits = nullptr) {
  testing::TempDir dir;
  AgentLoopConfig config;
  config.run_dir = dir.path() / "run";
  config.retry.sleep = [waits](std::chrono::milliseconds wait, std::stop_token) {
    if (waits != nullptr) waits->push_back(wait);
    return true;
  };
  auto lookup = std::make_shared<LookupTool>();
  AgentEventSender events(1024);
  AgentRunResult result =
      run_agent_loop(config, {lookup}, "What is the weather in Hangzhou?", std::move(provider), events, kNoStop);
  Json record = norva::json::parse_strict(fs::read_file(*config.run_dir / "run.json"));
  return {std::move(result), server.requests(), std::move(lookup), std::move(record)};
}

// DashScope refuses a history whose arguments are not JSON; a call cut inside
// its arguments and sent without an id goes back as {} under an id of its own,
// the text as written in its result's error.
TEST(ProviderRows, QwenGetsJsonArgumentsBackAndAnIdForACallWithout) {
  FakeLlmServer server(Family::ChatCompletions);
  server.refuse_thinking_without_stream();
  server.refuse_non_json_arguments();
  server.push_chunks({chunk({{"role", "assistant"}, {"reasoning_content", "Need the forecast."}}),
                      chunk({{"tool_calls", Json::array({{{"index", 0}, {"id", ""}, {"type", "function"},
                                                           {"function", {{"name", "lookup"}, {"arguments", R"({"city": "Hang)"}}}}})}}),
                      chunk(Json::object(), "tool_calls"), usage_chunk()});
  server.push_chunks(qwen_answer_stream());
  const RunOutcome run =
      run_lookup(server, compat(llm::ProviderKind::Qwen, "qwen3.7-max", server.base_url() + "/compatible-mode/v1"));

  EXPECT_FALSE(run.result.error) << *run.result.error;
  EXPECT_EQ(run.result.final_text, kAnswer);
  EXPECT_TRUE(run.lookup->inputs.empty());  // never run with guessed input
  ASSERT_EQ(run.requests.size(), 2u);
  const Json second = run.requests[1].json();
  const Json& call = second.at("/messages/2/tool_calls/0"_json_pointer);
  EXPECT_EQ(call.at("id"), "call_norva_1_1");
  EXPECT_EQ(call.at("/function/arguments"_json_pointer), "{}");
  const Json& result = second.at("/messages/3"_json_pointer);
  EXPECT_EQ(result.at("tool_call_id"), "call_norva_1_1");
  EXPECT_THAT(result.at("content").get<std::string>(),
              HasSubstr(R"(arguments were not valid JSON)"));
  EXPECT_THAT(result.at("content").get<std::string>(), HasSubstr(R"(The arguments as written: {"city": "Hang)"));
}

// OpenRouter hands a Qwen model's history on to Alibaba, which refuses
// arguments that are not JSON (OpenRouter relays its 400): "qwen/..." ids get
// {} back. Other routed vendors get the text as written.
TEST(ProviderRows, QwenThroughOpenRouterGetsJsonArgumentsBack) {
  Json cut = chat_tool_call();
  cut["function"]["arguments"] = R"({"city": "Hang)";
  const Json cut_reply = chat_reply({{"content", nullptr}, {"tool_calls", Json::array({cut})}}, "tool_calls");
  const struct {
    const char* model;
    bool refuses;
    const char* replayed;
  } kCases[] = {{"qwen/qwen3.7-max", true, "{}"}, {"qwen/qwen3.6-plus:free", true, "{}"},
                {"deepseek/deepseek-v4-pro", false, R"({"city": "Hang)"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    FakeLlmServer server(Family::ChatCompletions);
    if (c.refuses) server.refuse_non_json_arguments();
    server.push_json(cut_reply);
    server.push_json(chat_answer());
    const RunOutcome run =
        run_lookup(server, compat(llm::ProviderKind::OpenRouter, c.model, server.base_url() + "/api/v1"));
    EXPECT_FALSE(run.result.error) << *run.result.error;
    EXPECT_EQ(run.result.final_text, kAnswer);
    EXPECT_TRUE(run.lookup->inputs.empty());
    ASSERT_EQ(run.requests.size(), 2u);
    EXPECT_EQ(run.requests[1].json().at("/messages/2/tool_calls/0/function/arguments"_json_pointer), c.replayed);
  }
}

// Both Responses rows: a function_call without a call_id runs under an id of
// its own, which the call and its output carry back.
TEST(ProviderRows, ResponsesRowsGiveACallWithoutAnIdOneOfItsOwn) {
  FakeLlmServer server(Family::Responses);
  testing::ScopedEnv codex_host("NORVA_CODEX_BASE_URL", server.base_url());
  const std::pair<const char*, llm::LlmProviderHandle> kRows[] = {
      {"openai (API key)", compat(llm::ProviderKind::OpenAI, "gpt-5.6-terra", server.base_url() + "/v1")},
      {"openai (Codex login)",
       std::make_shared<llm::OpenAiCompatProvider>(llm::ProviderKind::OpenAI, "gpt-5.6-terra", "http://127.0.0.1:9",
                                                   llm::CodexOAuthCredential{"tok-access", "acct-1"}, std::nullopt)},
  };
  for (const auto& [name, provider] : kRows) {
    SCOPED_TRACE(name);
    std::vector<Json> events = responses_tool_events();
    events[2]["item"]["call_id"] = "";
    server.push_events(events);
    server.push_events(responses_answer_events());
    const std::size_t before = server.requests().size();
    const RunOutcome run = run_lookup(server, provider);
    EXPECT_FALSE(run.result.error) << *run.result.error;
    EXPECT_EQ(run.result.final_text, kAnswer);
    EXPECT_EQ(run.lookup->inputs, std::vector<Json>{Json::parse(kArguments)});
    ASSERT_EQ(run.requests.size(), before + 2);
    const Json second = run.requests[before + 1].json();
    EXPECT_EQ(second.at("/input/2/call_id"_json_pointer), "call_norva_1_1");
    EXPECT_EQ(second.at("/input/3/type"_json_pointer), "function_call_output");
    EXPECT_EQ(second.at("/input/3/call_id"_json_pointer), "call_norva_1_1");
  }
}

// OpenRouter names a vendor's models its own way (dots in version numbers, a
// ":variant" after the name); each still gets the room the catalogue gives
// that model, and the default routed id has a room of its own.
TEST(ProviderRows, RoutedNamesGetTheirVendorsRoom) {
  FakeLlmServer server(Family::ChatCompletions);
  const struct {
    const char* model;
    std::uint32_t limit;
  } kCases[] = {
      {"anthropic/claude-opus-4.7", 1000 + 16000},     // the catalogue's claude-opus-4-7
      {"anthropic/claude-sonnet-4.6:beta", 1000 + 16000},
      {"deepseek/deepseek-v4-pro:free", 1000 + 32768},
      {"openai/gpt-5.6-terra", 1000 + 25000},          // dotted in the catalogue too
      {"openai/gpt-6-luna", 1000 + 25000},             // the default routed id
      {"openai/gpt-6-luna:online", 1000 + 25000},      // with a variant
      {"mistralai/mistral-large-2512", 1000},          // a vendor the catalogue does not know
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    const RunOutcome run =
        run_lookup(server, compat(llm::ProviderKind::OpenRouter, c.model, server.base_url() + "/api/v1"));
    EXPECT_FALSE(run.result.error) << *run.result.error;
    ASSERT_FALSE(run.requests.empty());
    EXPECT_EQ(run.requests.back().json().at("max_tokens"), c.limit);
  }
}

// Retry-After as an HTTP date: the wait is the time until then, at most a
// minute; a date gone by leaves the planned wait.
TEST(ProviderRows, RetryAfterAsADateWaitsUntilThenUpToAMinute) {
  const auto http_date = [](std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text);
  };
  const auto now = std::chrono::system_clock::now();
  const struct {
    const char* name;
    std::string date;
    std::chrono::milliseconds shortest;
    std::chrono::milliseconds longest;
  } kCases[] = {
      {"in half a minute", http_date(now + 30s), 28s, 30s},
      {"in an hour", http_date(now + 1h), 60s, 60s},
      {"gone by", http_date(now - 1h), 2s, 2s},
      {"the obsolete form", "Sunday, 06-Nov-94 08:49:37 GMT", 2s, 2s},
  };
  FakeLlmServer server(Family::ChatCompletions);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.push_reply({429, "application/json", R"({"error":{"message":"slow down"}})", {{"Retry-After", c.date}}});
    std::vector<std::chrono::milliseconds> waits;
    const RunOutcome run = run_lookup(
        server, compat(llm::ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628", server.base_url() + "/api/v3"), &waits);
    EXPECT_EQ(run.result.final_text, "ok");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0], c.shortest);
    EXPECT_LE(waits[0], c.longest);
  }
}

// What a person reads when a run fails: the line names the provider by the
// credential the call went with, and holds no internal marker.
TEST(ProviderRows, AFailedRunSaysWhatFailedInPlainWords) {
  // A rate limit that never lifts: the waits it asked for were waited, and
  // the line does not carry them.
  FakeLlmServer kimi(Family::ChatCompletions);
  for (int i = 0; i < 3; ++i) {
    kimi.push_reply({429, "application/json", R"({"error":{"message":"slow down","type":"rate_limit_reached_error"}})",
                     {{"Retry-After", "30"}}});
  }
  std::vector<std::chrono::milliseconds> waits;
  RunOutcome run = run_lookup(kimi, compat(llm::ProviderKind::Kimi, "kimi-k3", kimi.base_url() + "/v1"), &waits);
  EXPECT_EQ(run.result.error,
            "API error: kimi API error | status=429 | message=slow down | type=rate_limit_reached_error (on all 3 attempts)");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 30s}));

  // An empty reply through a Codex login names the login, as its other errors do.
  FakeLlmServer codex(Family::Responses);
  testing::ScopedEnv codex_host("NORVA_CODEX_BASE_URL", codex.base_url());
  const std::vector<Json> empty = {{{"type", "response.completed"}, {"response", {{"output", Json::array()}}}}};
  codex.push_events(empty);
  codex.push_events(empty);
  run = run_lookup(codex, std::make_shared<llm::OpenAiCompatProvider>(
                              llm::ProviderKind::OpenAI, "gpt-5.6-terra", "http://127.0.0.1:9",
                              llm::CodexOAuthCredential{"tok-access", "acct-1"}, std::nullopt));
  EXPECT_EQ(run.result.error, "API error: openai-codex returned an empty reply");
}

// Interleaved thinking goes back in the order it came, unmodified; a repeated
// tool-call id is replaced for the call and its result.
TEST(ProviderRows, AnthropicBlocksGoBackInTheirOrderWithUniqueIds) {
  FakeLlmServer server(Family::AnthropicMessages);
  const Json content = Json::parse(R"([
      {"type":"thinking","thinking":"A","signature":"sig-a"},
      {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"city":"Hangzhou"}},
      {"type":"thinking","thinking":"B","signature":"sig-b"},
      {"type":"redacted_thinking","data":"EmwKAhgB-redacted"},
      {"type":"text","text":"Checking both."},
      {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"city":"Hangzhou"}}])");
  server.push_json(anthropic_reply(content, "tool_use"));
  server.push_json(anthropic_reply(Json::array({{{"type", "text"}, {"text", kAnswer}}}), "end_turn"));
  const RunOutcome run =
      run_lookup(server, std::make_shared<llm::AnthropicProvider>("claude-sonnet-5", "sk-ant-0123456789",
                                                                  server.base_url()));

  EXPECT_FALSE(run.result.error) << *run.result.error;
  EXPECT_EQ(run.lookup->inputs.size(), 2u);
  ASSERT_EQ(run.requests.size(), 2u);
  const Json second = run.requests[1].json();
  Json expected = content;
  expected[5]["id"] = "call_norva_1_1";
  EXPECT_EQ(second.at("/messages/1/content"_json_pointer), expected);
  const Json& results = second.at("/messages/2/content"_json_pointer);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("tool_use_id"), "toolu_1");
  EXPECT_EQ(results[1].at("tool_use_id"), "call_norva_1_1");
}

// ---- empty replies and usage ----

// An empty reply is asked for once more; a second one fails the run with the
// provider's name, never a completed run without an answer.
TEST(ProviderRows, AnEmptyReplyIsAskedAgainThenFailsTheRun) {
  FakeLlmServer server(Family::AnthropicMessages);
  const auto provider =
      std::make_shared<llm::AnthropicProvider>("claude-sonnet-5", "sk-ant-0123456789", server.base_url());
  server.push_json(anthropic_reply(Json::array(), "end_turn"));
  RunOutcome run = run_lookup(server, provider);
  EXPECT_FALSE(run.result.error) << *run.result.error;
  EXPECT_EQ(run.result.final_text, "ok");
  EXPECT_EQ(run.requests.size(), 2u);

  server.push_json(anthropic_reply(Json::array(), "end_turn"));
  server.push_json(anthropic_reply(Json::array(), "end_turn"));
  run = run_lookup(server, provider);
  EXPECT_EQ(run.result.error, "API error: anthropic returned an empty reply");
  EXPECT_EQ(run.requests.size(), 4u);
  EXPECT_EQ(run.run_record.at("status"), "failed");
}

// A reply without usage counts nothing, and the run says its usage is incomplete.
TEST(ProviderRows, ARunWhoseReplyLackedUsageSaysSo) {
  FakeLlmServer server(Family::ChatCompletions);
  Json reply = chat_answer();
  reply.erase("usage");
  server.push_json(reply);
  RunOutcome run = run_lookup(server, compat(llm::ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628",
                                             server.base_url() + "/api/v3"));
  EXPECT_TRUE(run.result.usage.incomplete);
  EXPECT_EQ(run.run_record.at("/usage/incomplete"_json_pointer), true);

  // A run whose replies all had usage writes no such key.
  run = run_lookup(server, compat(llm::ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628",
                                  server.base_url() + "/api/v3"));
  EXPECT_FALSE(run.result.usage.incomplete);
  EXPECT_FALSE(run.run_record.at("usage").contains("incomplete"));
}

// A peer that takes each request, answers its status line, head and the
// first bytes of its body, then resets the connection: a reply cut off
// mid-way by a service that was reached.
class MidwayResettingPeer {
 public:
  MidwayResettingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the resetting peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MidwayResettingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int answered() const { return answered_.load(); }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // The head and the body the client sends, up to its length.
      std::string request;
      char buffer[4096];
      std::size_t wanted = std::string::npos;
      while (wanted == std::string::npos || request.size() < wanted) {
        const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const auto end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
          std::string lower = request.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          const auto at = lower.find("content-length:");
          wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
        }
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{\"id\":\"chatcmpl-1\",";
      ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
      ++answered_;
      // A reset, not a close: the peer's host drops the connection.
      const linger reset{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A reply that a service which answered cuts off mid-way is a connection
// lost, not a service that could not be reached, on whole and streamed rows
// alike; the run's record and the failed call's record carry the code.
TEST(ProviderRows, AReplyResetMidwayIsAConnectionLostAfterTheServiceAnswered) {
  const struct {
    const char* name;
    std::function<llm::LlmProviderHandle(const std::string&)> provider;
    const char* label;
  } kRows[] = {
      {"kimi (whole)", [](const std::string& base) { return compat(llm::ProviderKind::Kimi, "kimi-k2.6", base + "/v1"); },
       "kimi"},
      {"norva (hosted, whole)",
       [](const std::string& base) { return compat(llm::ProviderKind::Norva, "managed", base + "/v1/llm"); }, "norva"},
      {"anthropic (whole)",
       [](const std::string& base) { return std::make_shared<llm::AnthropicProvider>("claude-sonnet-5", "sk-ant-0123456789", base); },
       "anthropic"},
      {"qwen (streamed)",
       [](const std::string& base) { return compat(llm::ProviderKind::Qwen, "qwen3.7-max", base + "/compatible-mode/v1"); },
       "qwen"},
      {"openai (streamed)",
       [](const std::string& base) { return compat(llm::ProviderKind::OpenAI, "gpt-5.6-terra", base + "/v1"); }, "openai"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    MidwayResettingPeer peer;
    testing::TempDir dir;
    AgentLoopConfig config;
    config.run_dir = dir.path() / "run";
    config.retry.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
    AgentEventSender events(1024);
    const AgentRunResult result = run_agent_loop(config, {std::make_shared<LookupTool>()}, "What is the weather?",
                                                 row.provider(peer.base_url()), events, kNoStop);
    ASSERT_TRUE(result.error);
    EXPECT_THAT(*result.error, HasSubstr(std::string(row.label) + ": HTTP request failed: "));
    EXPECT_THAT(*result.error, HasSubstr("(on all 3 attempts)"));
    EXPECT_EQ(peer.answered(), 3);
    ASSERT_TRUE(result.error_coded);
    EXPECT_EQ(result.error_coded->code, llm::failure_codes::kConnectionLost);
    EXPECT_EQ(result.error_coded->params.at("provider"), row.label);
    EXPECT_EQ(result.error_coded->params.at("attempts"), 3);
    const Json run = norva::json::parse_strict(fs::read_file(*config.run_dir / "run.json"));
    EXPECT_EQ(run.at("error_coded").at("code"), llm::failure_codes::kConnectionLost);
    const Json call = norva::json::parse_strict(fs::read_file(*config.run_dir / "llm" / "001.response.json"));
    EXPECT_EQ(call.at("error_coded"), run.at("error_coded"));
  }
}

// A stream that fails with the service's own fault (a server_error, which
// has no HTTP status) is the service's failure, asked again and then said so.
TEST(ProviderRows, AStreamedServerErrorIsTheServicesFailure) {
  FakeLlmServer server(Family::Responses);
  const std::vector<Json> failures[] = {
      {{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
       {{"type", "error"}, {"code", "server_error"}, {"message", "The server had an error."}, {"param", nullptr}}},
      {{{"type", "response.failed"},
        {"response", {{"status", "failed"}, {"error", {{"code", "server_error"}, {"message", "The server had an error."}}}}}}},
  };
  for (const auto& events : failures) {
    for (int i = 0; i < 3; ++i) server.push_events(events);
    const RunOutcome run = run_lookup(server, compat(llm::ProviderKind::OpenAI, "gpt-5.6-terra", server.base_url() + "/v1"));
    ASSERT_TRUE(run.result.error_coded);
    EXPECT_EQ(run.result.error_coded->code, llm::failure_codes::kUnavailable);
    EXPECT_EQ(run.result.error_coded->params.at("vendor_code"), "server_error");
    EXPECT_EQ(run.result.error_coded->params.at("attempts"), 3);
    EXPECT_FALSE(run.result.error_coded->params.contains("status"));
  }
}

}  // namespace
}  // namespace norva::agent
