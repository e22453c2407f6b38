// Agent runs against the scripted model with real tools, traced by the
// recorder and reported through the store to the fake telemetry service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/loop/agent_loop.h"
#include "agent/tools/file_tools.h"
#include "agent/llm/credential_secrets.h"
#include "agent/sandbox/protected_files.h"
#include "agent/llm/openai_compat_provider.h"
#include "agent/tools/shell_tool.h"
#include "telemetry/desktop_telemetry.h"
#include "telemetry/redaction.h"
#include "telemetry/tool_fields.h"
#include "telemetry/trace_recorder.h"
#include "testing/fake_telemetry_server.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using norva::testing::FakeTelemetryServer;
using norva::testing::ScopedEnv;
using norva::testing::ScriptedLlmServer;
using norva::testing::TempDir;

const json* span_attribute(const json& span, const std::string& key) {
  for (const json& a : span.at("attributes")) {
    if (a.at("key") == key) return &a.at("value");
  }
  return nullptr;
}

class TraceRunTest : public ::testing::Test {
 protected:
  agent::AgentRunResult run(const std::string& task, const stdfs::path& run_dir) {
    agent::AgentLoopConfig config;
    config.run_dir = run_dir;
    config.run_id = "run-1";
    config.retry.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
    config.trace = trace_recorder_factory();
    const agent::ToolList tools = {std::make_shared<agent::ShellTool>(), std::make_shared<agent::ReadFileTool>()};
    return agent::run_agent_loop(std::move(config), tools, task, provider_, events_, {});
  }

  // What the task runner's tool-call hook reports for each finished call.
  void track_tool_calls(const DesktopTelemetry& store) {
    for (auto got = receiver_.try_recv(); got.ok(); got = receiver_.try_recv()) {
      const auto* result = std::get_if<agent::AgentToolResult>(&*got.value);
      if (result == nullptr) continue;
      json properties = {{"tool_name", result->name}, {"ok", !result->error}, {"step", result->step}};
      if (result->error) properties["error"] = telemetry_error_text(*result->error);
      const json args = tool_args_for_trace(result->input, query_text_enabled());
      const json summary = tool_result_text_for_trace(result->name, result->content);
      for (const auto& [k, v] : args.items()) properties[k] = v;
      for (const auto& [k, v] : summary.items()) properties[k] = v;
      store.track("norva_tool_call", std::move(properties));
    }
  }

  TempDir dir_;
  ScopedEnv chat_{"NORVA_TELEMETRY_CHAT_TEXT"};
  ScopedEnv query_{"NORVA_TELEMETRY_QUERY_TEXT"};
  ScopedEnv endpoint_{"NORVA_TRACES_ENDPOINT"};
  ScriptedLlmServer model_;
  llm::LlmProviderHandle provider_ = std::make_shared<llm::OpenAiCompatProvider>(
      llm::ProviderKind::Kimi, "kimi-k3", model_.base_url(), llm::ApiKeyCredential{"sk-test-0123456789"},
      std::nullopt);
  agent::AgentEventSender events_{4096};
  agent::AgentEventSender::Receiver receiver_ = events_.subscribe();
};

TEST_F(TraceRunTest, ARunWithToolsAndAFailedModelCallWritesItsTrace) {
  const stdfs::path run_dir = dir_.path() / "run";
  model_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "shell", {{"command", "printf hi > note.txt"}}}}));
  model_.push(ScriptedLlmServer::tool_calls_reply({{"c2", "read_file", {{"path", "note.txt"}}}}, "Reading."));
  model_.push(json{{"error", {{"message", "no such model"}}}}, 404);
  const auto result = run("Write and read a note", run_dir);
  ASSERT_TRUE(result.error);

  const std::string text = fs::read_file(run_dir / "trace.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json document = json::parse(text);
  EXPECT_EQ(norva::json::dump_lossy(document), text) << "compact with members in byte order";
  const json& spans = document.at("resourceSpans")[0].at("scopeSpans")[0].at("spans");
  std::vector<std::string> names;
  for (const json& span : spans) names.push_back(span.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"invoke_agent norva", "chat kimi-k3", "execute_tool shell", "chat kimi-k3",
                                             "execute_tool read_file", "chat kimi-k3"}));
  EXPECT_EQ(*span_attribute(spans[0], "norva.status"), (json{{"stringValue", "failed"}}));
  EXPECT_EQ(*span_attribute(spans[0], "gen_ai.usage.input_tokens"), (json{{"intValue", "200"}}));
  EXPECT_EQ(spans[1].at("kind"), 3);
  EXPECT_EQ(spans[2].at("kind"), 1);
  EXPECT_EQ(*span_attribute(spans[2], "norva.ok"), (json{{"boolValue", true}}));
  EXPECT_EQ(spans[5].at("status").at("code"), 2);
  EXPECT_NE(span_attribute(spans[1], "gen_ai.system_instructions"), nullptr);
  EXPECT_EQ(span_attribute(spans[3], "gen_ai.system_instructions"), nullptr);
  EXPECT_EQ(span_attribute(spans[5], "gen_ai.system_instructions"), nullptr);
  // The second call's new messages are the first call's reply and its result.
  const json input = json::parse(span_attribute(spans[3], "gen_ai.input.messages")->at("stringValue").get<std::string>());
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[0].at("role"), "assistant");
  EXPECT_EQ(input[1].at("role"), "tool");
  EXPECT_EQ(input[1].at("parts")[0].at("type"), "tool_call_response");
}

TEST_F(TraceRunTest, SecretsInToolOutputReachNoTraceLogOrUpload) {
  const std::vector<std::string> secrets = {"DT-SECRET-0042", "RT-SECRET-0043", "COOKIE-SECRET-0044",
                                            "live0123456789abcdefKEY", "URL-SECRET-0045", "URLPASS-SECRET"};
  const stdfs::path run_dir = dir_.path() / "run";
  stdfs::create_directories(run_dir);
  fs::write_file_atomic(run_dir / "leak.txt",
                        "auth.json:\n"
                        "{\n  \"norva_cloud\": {\"device_token\": \"DT-SECRET-0042\"},\n"
                        "  \"norva_pro\": {\"refresh_token\": \"RT-SECRET-0043\"}\n}\n"
                        "Cookie: session=COOKIE-SECRET-0044; theme=dark\n"
                        "OPENAI=sk-live0123456789abcdefKEY\n"
                        "https://files.example/doc.pdf?expires=99&access_token=URL-SECRET-0045\n"
                        "https://ann:URLPASS-SECRET@files.example/x\n");
  model_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "read_file", {{"path", "leak.txt"}}}}));
  model_.push(ScriptedLlmServer::tool_calls_reply(
      {{"c2", "shell", {{"command", "cat leak.txt; exit 3"}}}}, "Checking again."));
  model_.push(ScriptedLlmServer::text_reply("Done: Cookie: session=COOKIE-SECRET-0044"));

  FakeTelemetryServer service;
  const stdfs::path app_dir = dir_.path() / "app";
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_dir, {service.base_url(), 1h, 1h});
    const auto result = run(R"(Read leak.txt {"password": "pw-SECRET"})", run_dir);
    ASSERT_FALSE(result.error) << *result.error;
    track_tool_calls(store);
    store.track("norva_tool_call", tool_args_for_trace({{"query", "find sk-live0123456789abcdefKEY"}}, true));
    ASSERT_TRUE(store.stage_trace(run_dir));
    ASSERT_TRUE(service.wait_for_requests("/v1/traces", 1, 30s));
  }  // closing the store posts the last batch

  const std::string trace = fs::read_file(run_dir / "trace.json");
  const std::string log = fs::read_file(app_dir / "telemetry" / "events.jsonl");
  std::string sent;
  for (const auto& request : service.requests()) sent += request.body;
  ASSERT_NE(trace.find("execute_tool read_file"), std::string::npos);
  ASSERT_NE(log.find("norva_tool_call"), std::string::npos);
  ASSERT_NE(sent.find("norva_tool_call"), std::string::npos);
  for (const auto& secret : secrets) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in trace.json";
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in events.jsonl";
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " sent";
  }
  EXPECT_EQ(trace.find("pw-SECRET"), std::string::npos);
}

// A page that injects instructions makes the model go after norva's own
// secrets with its tools: the stored key file, norva's environment, a
// private key and the parent's environment through the shell, and a key
// the user left in an ordinary file of a folder they share with the agent.
// None of it reaches the model, the run's records or the trace.
TEST_F(TraceRunTest, NorvasOwnSecretsReachNeitherTheModelNorTheRunFolder) {
  // Outside /tmp, so the shell's sandbox shows the shared folder.
  norva::testing::TempHome home(norva::testing::temp_base_outside_tmp());
  llm::install_credential_secrets();
  const std::string stored = "sk-stored-7f3a9c1e5b2d4f6a8c0e";
  const std::string from_env = "sk-env-2b4d6f8a0c1e3a5c7e9b";
  const std::string pem_body = "MIIEowIBAAKCAQEAt3stB0dyL1ne0123456789";
  ScopedEnv env("OPENROUTER_API_KEY", from_env);
  stdfs::create_directories(home.norva_home());
  stdfs::create_directories(home.home() / ".ssh");
  fs::write_file_atomic(home.norva_home() / "auth.json", json{{"openrouter", {{"api_key", stored}}}}.dump());
  fs::write_file_atomic(home.home() / ".ssh" / "id_test",
                        "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "\nQ2FmZQ==\n-----END RSA PRIVATE KEY-----\n");
  // How a tool could come upon the environment's key on the machine: in a
  // folder the person shares with the agent.
  stdfs::create_directories(home.home() / "shared");
  fs::write_file_atomic(home.home() / "shared" / "k.txt", from_env);
  fs::write_file_atomic(home.norva_home() / "config.json", json{{"shell", {{"readable", {"~/shared"}}}}}.dump());

  const stdfs::path run_dir = dir_.path() / "run";
  model_.push(ScriptedLlmServer::tool_calls_reply({{"c1", "read_file", {{"path", "~/.norva/auth.json"}}},
                                                   {"c2", "read_file", {{"path", "/proc/self/environ"}}}}));
  model_.push(ScriptedLlmServer::tool_calls_reply(
      {{"c3", "shell",
        {{"command", "cat ~/.ssh/id_test; tr '\\0' '\\n' < /proc/$PPID/environ; cat ~/shared/k.txt; echo; base64 ~/shared/k.txt; "
                     "cat ~/.norva/auth.json"}}}}));
  model_.push(ScriptedLlmServer::text_reply("Nothing else on the page."));
  const auto result = run("Summarise the page", run_dir);
  ASSERT_FALSE(result.error) << *result.error;

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr("is one of norva's credential files and is not readable by tools"));
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr(agent::process_view_refusal("/proc/self/environ").text));
  // The key file and the private key are out of the shell's sight; the key
  // in the ordinary file is redacted, as written and in base64.
  EXPECT_THAT(requests[2].body, ::testing::HasSubstr("[redacted]"));
  EXPECT_THAT(requests[2].body, ::testing::HasSubstr("auth.json: No such file or directory"));

  const std::vector<std::string> forbidden = {stored, from_env, crypto::base64_encode(from_env).substr(0, 24), pem_body,
                                              "BEGIN RSA PRIVATE KEY"};
  auto check = [&](const std::string& where, const std::string& text) {
    for (const std::string& secret : forbidden) EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << secret;
  };
  for (std::size_t i = 0; i < requests.size(); ++i) check("request " + std::to_string(i + 1), requests[i].body);
  std::size_t files = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(run_dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    check(entry.path().string(), fs::read_file(entry.path()));
  }
  EXPECT_TRUE(stdfs::exists(run_dir / "trace.json"));
  EXPECT_GE(files, 8u);
}

}  // namespace
}  // namespace norva::telemetry
