#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "feishu/connect_flow.h"
#include "feishu_test_support.h"
#include "tasks/task_registry.h"
#include "telemetry/desktop_telemetry.h"
#include "util/fs.h"

namespace norva::feishu {

// A task with a run directory and its notes, an application whose telemetry
// writes to a temporary events file, and the Feishu commands reached through
// the command dispatcher, as the front end reaches them.
class FeishuTaskFixture : public FeishuFixture {
 protected:
  static constexpr const char* kTaskId = "task-1-1";

  void SetUp() override {
    FeishuFixture::SetUp();
    run_dir_ = dir_.path() / "runs" / "run-1";
    std::filesystem::create_directories(run_dir_);
    tasks::AgentTaskSnapshot task;
    task.task_id = kTaskId;
    task.task = "  -rf 比较三款手冲咖啡磨豆机  ";
    task.status = "completed";
    task.created_at = 1000;
    task.run_id = "run-1";
    task.run_dir = run_dir_.string();
    tasks::AgentTaskSnapshot bare;
    bare.task_id = "task-2-2";
    bare.task = "no run directory";
    bare.status = "failed";
    bare.created_at = 2000;
    registry_ = tasks::AgentTaskRegistry::from_tasks({task, bare});
    use_app(
        shell::AppHandle(shell::AppState{runtime::NorvaRuntime::create(), registry_, shell::GoogleAuthState::empty(),
                                         shell::FeishuState::idle(),
                                         telemetry::DesktopTelemetry::open(dir_.path() / "app", {.service_url = ""})},
                         4));
    commands::CommandTable table = commands::CommandTable::standard();
    register_feishu_commands(table);
    dispatcher_ = std::make_unique<commands::Dispatcher>(app_, std::move(table));
  }

  void TearDown() override {
    dispatcher_.reset();
    FeishuFixture::TearDown();
  }

  void write_notes(const nlohmann::json& notes) const { fs::write_file_atomic(run_dir_ / "notes.json", notes.dump()); }

  // A signed-in "norva" whose authorisation holds these scopes, with chats.
  nlohmann::json signed_in_store(const std::vector<std::string>& scopes) const {
    nlohmann::json store = store_with({{"norva", true}});
    store["profiles"][0]["scopes"] = scopes;
    store["chats"] = nlohmann::json::array({
        {{"chat_id", "oc_team"}, {"name", "研究小组"}, {"description", "每周汇报"}},
        {{"chat_id", "oc_"}, {"name", "   "}},
    });
    return store;
  }

  commands::CommandOutcome call(const std::string& name, const nlohmann::json& args) {
    auto done = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto reply = done->get_future();
    EXPECT_TRUE(dispatcher_->invoke(
        {name, args, [done](commands::CommandOutcome outcome) { done->set_value(std::move(outcome)); }}));
    return reply.get();
  }
  // The command's error text, or "" when it succeeded.
  std::string error_of_call(const std::string& name, const nlohmann::json& args) {
    const auto outcome = call(name, args);
    return outcome.kind == commands::CommandOutcome::Kind::Ok ? std::string() : outcome.error;
  }

  // The "norva_feishu_export" events written so far, waiting until there are
  // at least `count`.
  std::vector<nlohmann::json> export_events(std::size_t count) const {
    std::vector<nlohmann::json> found;
    for (int i = 0; i < 200; ++i) {
      found.clear();
      const auto text = fs::read_file_if_exists(dir_.path() / "app" / "telemetry" / "events.jsonl").value_or("");
      std::size_t start = 0;
      while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto event = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (event.is_object() && event.value("event", "") == "norva_feishu_export") {
          found.push_back(event["properties"]);
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  // The files and folders the exports left in the run directory or the
  // application data folder.
  std::vector<std::string> leftover_export_files() const {
    std::vector<std::string> names;
    for (const auto& dir : {run_dir_, app_data_dir()}) {
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".norva-feishu-export-")) names.push_back(entry.path().string());
      }
    }
    return names;
  }
  std::filesystem::path app_data_dir() const { return dir_.path() / ".norva" / "app"; }

  // The application data folder (where exports make their files) is the
  // test's own.
  testing::ScopedEnv norva_home_{"NORVA_HOME", (dir_.path() / ".norva").string()};
  std::filesystem::path run_dir_;
  tasks::AgentTaskRegistry registry_ = tasks::AgentTaskRegistry::from_tasks({});
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace norva::feishu
