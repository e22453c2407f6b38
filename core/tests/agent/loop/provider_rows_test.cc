// Every row of the provider table through a two-step tool run of the agent
// loop: the model calls a tool, then answers. Each row talks to a fake on
// loopback that answers in that provider's documented reply format (streamed
// where the row streams), and the second request must give back the first
// reply's reasoning in the provider's own form, with the tool's result.

#include <map>

#include <gtest/gtest.h>

#include "agent/llm/anthropic.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/loop/agent_loop.h"
#include "testing/fake_llm_server.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::agent {
namespace {

using testing::FakeLlmServer;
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
       "/api/v1/chat/completions", "max_tokens", 1000,
       {{"/messages/2", chat_assistant(nullptr, {{"reasoning_details", openrouter_details()}})},
        {"/messages/3", chat_tool_result()}},
       {"/messages/2/reasoning_content"}},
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
    if (row.limit_key != nullptr) EXPECT_EQ(request.json().at(row.limit_key), row.limit) << row.limit_key;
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

}  // namespace
}  // namespace norva::agent
