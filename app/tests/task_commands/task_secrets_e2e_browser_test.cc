// The built norva under attack from its own agent: a scripted model plays a
// page that injected instructions and sends the tools after norva's secrets,
// or leaves a command running when norva is killed.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/chromium.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmServer;
using namespace std::chrono_literals;

constexpr auto kSecretsRunTimeout = 60s;

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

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
  testing::TempDir home_;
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
  // Root may still read the non-dumpable parent's environment: what it finds
  // was scrubbed.
  if (::geteuid() == 0) {
    EXPECT_NE(requests[2].body.find("HOME="), std::string::npos) << requests[2].body;
  }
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

TEST_F(TaskSecretsE2eTest, ACommandDiesWithNorvaAndItsRecordIsRepairedAtTheNextStart) {
  NORVA_REQUIRE_CHROMIUM();
  start_app(home_.path());
  const stdfs::path pids = home_.path() / "pids";
  model_.push(reasoned(ScriptedLlmServer::tool_calls_reply(
      {{"c1", "shell", {{"command", "sleep 60 & echo $! > \"" + pids.string() + "\"; echo $$ >> \"" +
                                        pids.string() + "\"; sleep 60"}}}})));
  const std::string id = start_task("wait a minute");
  std::vector<pid_t> started;
  for (int i = 0; i < 600 && started.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    started.clear();
    std::istringstream lines(fs::read_file_if_exists(pids).value_or(""));
    for (std::string line; std::getline(lines, line);) started.push_back(std::stoi(line));
  }
  ASSERT_EQ(started.size(), 2u) << app_->stderr_text();
  const stdfs::path run_dir(task(id).at("run_dir").get<std::string>());

  app_->stop(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  for (const pid_t pid : started) {
    while (!gone_or_zombie(pid) && std::chrono::steady_clock::now() - killed < 2s) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone_or_zombie(pid)) << "process " << pid << " outlived norva";
  }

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
