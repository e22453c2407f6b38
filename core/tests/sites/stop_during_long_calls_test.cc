// A stop during each kind of long wait a task meets ends the call as a stop
// (Cancelled) soon after it is asked for: no step on the way takes it for a
// failure and carries on, or turns it into a result. The browser is a
// scripted DevTools peer that answers what the row needs and leaves the
// waited-for command unanswered; the model a scripted server that never
// replies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "agent/llm/openai_compat_provider.h"
#include "agent/loop/agent_loop.h"
#include "agent/tools/run_state.h"
#include "agent/tools/tool_context.h"
#include "builtin_site_facts.h"
#include "cdp/browser_connection.h"
#include "cdp/page_session.h"
#include "sites/archive_media.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/web/tools.h"
#include "testing/fake_cdp_server.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using norva::testing::FakeCdpServer;

// A one-pixel PNG: the recognizer below never reads it.
constexpr const char* kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// Held shut until the row ends: what waits on it stands for work that takes
// far longer than the stop may.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<bool> entered{false};

  void wait() {
    entered = true;
    std::unique_lock lock(mutex);
    opened_cv.wait_for(lock, 60s, [&] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

bool received(const FakeCdpServer& fake, const std::string& method) {
  for (const json& command : fake.received()) {
    if (command.value("method", "") == method) return true;
  }
  return false;
}

json read_json_file(const stdfs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

class StopDuringLongCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { bind_builtin_site_facts(); }

  // A page on the row's scripted browser; `hang` is the command it never answers.
  std::shared_ptr<cdp::PageSession> page_never_answering(const std::string& hang) {
    fake_->on(hang, [](const json&) { return FakeCdpServer::Action{}; });
    const cdp::RawCdpClient client =
        cdp::RawCdpClient::connect(fake_->ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    return cdp::PageSession::create(cdp::BrowserConnection(), "T1", "S1", client, cdp::RemoteBrowser::No,
                                    cdp::BackgroundTab::No);
  }

  agent::ToolContext context(std::stop_token stop) {
    return agent::ToolContext("run", run_dir_.path())
        .with_run_state(std::make_shared<agent::RunState>("task"))
        .with_stop_token(std::move(stop));
  }

  std::unique_ptr<FakeCdpServer> fake_;  // a fresh one for each row
  norva::testing::TempDir run_dir_;
};

TEST_F(StopDuringLongCallsTest, EachLongWaitEndsAsAStopSoonAfterIt) {
  struct Row {
    const char* name;
    // Sets the scene; returns the call to make under the stop and whether
    // its wait has begun.
    std::function<std::pair<std::function<void(std::stop_token)>, std::function<bool()>>()> scene;
  };
  auto gate = std::make_shared<Gate>();
  norva::testing::ScriptedLlmServer model;
  const stdfs::path model_run_dir = run_dir_.path() / "conversation" / "turn-01_task";

  const Row kRows[] = {
      {"the kit's block diagnosis, waiting for the text recognition of its screenshot",
       [&] {
         fake_->on("Page.captureScreenshot", [](const json& command) {
           return FakeCdpServer::Action{{FakeCdpServer::reply(command, {{"data", kPixelPng}})}};
         });
         kit::set_page_text_recognizer([gate](std::string_view, unsigned) {
           gate->wait();
           return std::string();
         });
         auto page = page_never_answering("Runtime.evaluate");
         return std::pair{std::function<void(std::stop_token)>([page](std::stop_token stop) {
                            json result = {{"ok", false}, {"url", "https://www.xiaohongshu.com/explore"}};
                            kit::detect_xhs_block(*page, result, stop);
                          }),
                          std::function<bool()>([gate] { return gate->entered.load(); })};
       }},
      {"the kit's block diagnosis, waiting for a screenshot that never comes",
       [&] {
         auto page = page_never_answering("Page.captureScreenshot");
         return std::pair{std::function<void(std::stop_token)>([page](std::stop_token stop) {
                            json result = {{"ok", false}, {"url", "https://www.xiaohongshu.com/explore"}};
                            kit::detect_xhs_block(*page, result, stop);
                          }),
                          std::function<bool()>([&] { return received(*fake_, "Page.captureScreenshot"); })};
       }},
      {"a page-script call that never answers (the page diagnosis reads the page)",
       [&] {
         auto page = page_never_answering("Runtime.evaluate");
         return std::pair{std::function<void(std::stop_token)>(
                              [page](std::stop_token stop) { kit::diagnose_site_page("dy", page, stop); }),
                          std::function<bool()>([&] { return received(*fake_, "Runtime.evaluate"); })};
       }},
      {"a web tool's read of a page that never answers",
       [&] {
         fake_->on("Target.attachToTarget", [](const json& command) {
           return FakeCdpServer::Action{{FakeCdpServer::reply(command, {{"sessionId", "S2"}})}};
         });
         auto page = page_never_answering("Runtime.evaluate");
         auto tools = web::web_tools(page, web::system_resolver());
         std::shared_ptr<agent::AgentTool> read;
         for (const auto& tool : tools) {
           if (tool->name() == "web_read") read = tool;
         }
         return std::pair{std::function<void(std::stop_token)>([this, read](std::stop_token stop) {
                            read->call(json::object(), context(stop));
                          }),
                          std::function<bool()>([&] { return received(*fake_, "Runtime.evaluate"); })};
       }},
      {"a media save through the page (an Instagram post's video)",
       [&] {
         auto page = page_never_answering("Runtime.evaluate");
         // The fetch in the page never answers; the clean-up after the stop
         // (cancelling that fetch) is answered, as a live page answers it.
         auto evaluations = std::make_shared<std::atomic<int>>(0);
         fake_->on("Runtime.evaluate", [evaluations](const json& command) {
           if (evaluations->fetch_add(1) == 0) return FakeCdpServer::Action{};
           return FakeCdpServer::Action{{FakeCdpServer::reply(command, {{"result", {{"type", "undefined"}}}})}};
         });
         return std::pair{std::function<void(std::stop_token)>([this, page](std::stop_token stop) {
                            json result = {{"ok", true},
                                           {"shortcode", "AbC"},
                                           {"url", "https://www.instagram.com/p/AbC/"},
                                           {"media",
                                            {{{"type", "video"}, {"url", "https://www.instagram.com/v.mp4"}}}}};
                            archive_result_media(*page, context(stop).with_tool_name("postDetail"), "instagram",
                                                 "postDetail", result);
                          }),
                          std::function<bool()>([&] { return received(*fake_, "Runtime.evaluate"); })};
       }},
      {"the model call, to a model that never replies",
       [&] {
         model.push_hang();
         return std::pair{std::function<void(std::stop_token)>([&](std::stop_token stop) {
                            agent::AgentLoopConfig config;
                            config.run_dir = model_run_dir;
                            config.run_id = "run-1";
                            const llm::LlmProviderHandle provider = std::make_shared<llm::OpenAiCompatProvider>(
                                llm::ProviderKind::Kimi, "kimi-k3", model.base_url(),
                                llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
                            agent::run_agent_loop(std::move(config), {}, "task", provider, agent::AgentEventSender(64),
                                                  stop);
                          }),
                          std::function<bool()>([&] { return model.wait_for_requests(1, 0ms); })};
       }},
  };

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    fake_ = std::make_unique<FakeCdpServer>();
    auto [call, waiting] = row.scene();
    std::stop_source stop;
    auto running = std::async(std::launch::async, [call = call, token = stop.get_token()] { call(token); });
    const auto wait_began_by = std::chrono::steady_clock::now() + 10s;
    while (!waiting() && std::chrono::steady_clock::now() < wait_began_by) std::this_thread::sleep_for(10ms);
    if (!waiting()) {
      std::string methods;
      for (const json& command : fake_->received()) methods += command.value("method", "") + " ";
      std::string ended = "still running";
      if (running.wait_for(0ms) == std::future_status::ready) {
        try {
          running.get();
          ended = "returned";
        } catch (const std::exception& e) {
          ended = std::string("failed: ") + e.what();
        } catch (const Cancelled& e) {
          ended = std::string("stopped: ") + e.what();
        }
      }
      FAIL() << "the call never began its wait (" << ended << "); the browser got: " << methods;
    }
    ASSERT_NE(running.wait_for(100ms), std::future_status::ready) << "the call ended before the stop";
    stop.request_stop();
    const bool ended = running.wait_for(2s) == std::future_status::ready;
    gate->open();
    ASSERT_TRUE(ended) << "the call went on after the stop";
    EXPECT_THROW(running.get(), Cancelled) << "the stop ended the call as something else";
  }
  kit::set_page_text_recognizer({});
  EXPECT_EQ(read_json_file(model_run_dir / "run.json").at("status"), "cancelled");
}

}  // namespace
}  // namespace norva::sites
