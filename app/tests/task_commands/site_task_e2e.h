#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"

namespace norva {

// What a site's end-to-end task test shares: `norva --no-window` driving a
// headless Chromium of its own in which the site's hosts are the loopback
// HTTPS fixture server, with a scripted DeepSeek model and a window's event
// stream. A site's fixture routes its pages on `server_`, then calls
// `launch` with its host resolver rules.
class SiteTaskE2eTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // `run_timeout`: how long a task may take; `reasoning`: the reasoning text
  // the scripted model's tool calls carry.
  SiteTaskE2eTest(std::chrono::seconds run_timeout, std::string reasoning)
      : run_timeout_(run_timeout), reasoning_(std::move(reasoning)) {}

  // The browser, the app and the stream go before the site fixture's own
  // members, which the server's routes may read.
  void TearDown() override {
    stream_.reset();
    app_.reset();
    chromium_.reset();
  }

  // Starts Chromium with `host_rules` (the value of --host-resolver-rules),
  // the app driving it with the scripted model (in `home` when given, else a
  // fresh one; `extra_env` on top), and the event stream.
  void launch(const std::string& host_rules, std::optional<std::filesystem::path> home = std::nullopt,
              std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    testing::ChromiumOptions options;
    options.extra_args.push_back("--host-resolver-rules=" + host_rules);
    chromium_.emplace(options);
    launch_env_ = std::move(extra_env);
    launch_env_.emplace_back("NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium_->port()));
    launch_env_.emplace_back("NORVA_DEEPSEEK_BASE_URL", model_.base_url());
    launch_env_.emplace_back("DEEPSEEK_API_KEY", "sk-e2e-test");
    launch_home_ = std::move(home);
    start_norva();
  }

  // Ends norva with `signal` and starts it again on the same home, browser
  // and settings: a restart.
  void restart(int signal) {
    app_->stop(signal);
    stream_.reset();
    app_.reset();
    start_norva();
  }

  void start_norva() {
    app_.emplace(testing::NorvaApp::Options{.env = launch_env_, .home = launch_home_});
    stream_.emplace(*app_);
    ASSERT_TRUE(stream_->wait_connected(std::chrono::seconds(10)));
  }

  std::string start_task(const std::string& text, const json& sites) {
    const auto reply = app_->invoke("agent_task_start", {{"task", text}, {"sites", sites}, {"provider", "deepseek"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().at("task_id").get<std::string>();
  }

  std::vector<std::string> kinds_of(const std::string& task_id) {
    std::vector<std::string> kinds;
    for (const auto& event : stream_->wait_for("agent_task:event", 0, std::chrono::milliseconds(0))) {
      const json payload = json::parse(event.data);
      if (payload.value("task_id", "") == task_id) kinds.push_back(payload.at("kind"));
    }
    return kinds;
  }

  // The texts of the task's sign-in requests ("sign_in" events without an end).
  std::vector<std::string> sign_in_requests(const std::string& task_id) {
    std::vector<std::string> texts;
    for (const auto& event : stream_->wait_for("agent_task:event", 0, std::chrono::milliseconds(0))) {
      const json payload = json::parse(event.data);
      if (payload.value("task_id", "") == task_id && payload.value("kind", "") == "sign_in" &&
          !payload.contains("ended_at")) {
        texts.push_back(payload.value("text", ""));
      }
    }
    return texts;
  }

  // The texts of the task's "assistant" events.
  std::vector<std::string> assistant_texts(const std::string& task_id) {
    std::vector<std::string> texts;
    for (const auto& event : stream_->wait_for("agent_task:event", 0, std::chrono::milliseconds(0))) {
      const json payload = json::parse(event.data);
      if (payload.value("task_id", "") == task_id && payload.value("kind", "") == "assistant") {
        texts.push_back(payload.value("text", ""));
      }
    }
    return texts;
  }

  // Waits until the task has had an event of `kind`; false when it failed or the time ran out.
  bool wait_kind(const std::string& task_id, const std::string& kind) {
    const auto deadline = std::chrono::steady_clock::now() + run_timeout_;
    for (;;) {
      const auto kinds = kinds_of(task_id);
      if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return true;
      if (std::find(kinds.begin(), kinds.end(), "failed") != kinds.end()) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until `path` is a file with content.
  bool wait_for_file(const std::filesystem::path& path) const {
    const auto deadline = std::chrono::steady_clock::now() + run_timeout_;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ignored;
      if (std::filesystem::is_regular_file(path, ignored) && std::filesystem::file_size(path, ignored) > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A DeepSeek tool call carries its reasoning, which the history must keep.
  json reasoned_tool_call(const std::string& id, const std::string& name, const json& arguments) const {
    json reply = testing::ScriptedLlmServer::tool_calls_reply({{id, name, arguments}});
    reply["choices"][0]["message"]["reasoning_content"] = reasoning_;
    return reply;
  }

  // The content of the tool message answering `call_id` in a model request.
  static std::string tool_answer(const std::string& body, const std::string& call_id) {
    const json request = json::parse(body);
    for (const json& message : request.at("messages")) {
      if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id) {
        return message.at("content").is_string() ? message.at("content").get<std::string>()
                                                  : message.at("content").dump();
      }
    }
    return {};
  }

  // The names of the tools a model request offers, in order.
  static std::vector<std::string> offered_tools(const std::string& body) {
    const json request = json::parse(body);
    std::vector<std::string> names;
    for (const json& tool : request.at("tools")) names.push_back(tool.at("function").at("name"));
    return names;
  }

  json task(const std::string& task_id) { return app_->invoke("agent_task_get", {{"taskId", task_id}}).json(); }

  const std::chrono::seconds run_timeout_;
  const std::string reasoning_;
  testing::FixtureServer server_{testing::Tls::Yes};
  testing::ScriptedLlmServer model_;
  std::optional<testing::ChromiumBrowser> chromium_;
  std::optional<testing::NorvaApp> app_;
  std::optional<testing::EventStreamReader> stream_;
  std::vector<std::pair<std::string, std::string>> launch_env_;
  std::optional<std::filesystem::path> launch_home_;
};

}  // namespace norva
