#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "runner/task_prompt.h"
#include "runner/task_runner.h"
#include "testing/chromium.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::runner {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct RunnerEvent {
  std::string kind;
  std::string text;
};

// The pid that holds a Chromium profile ("<host>-<pid>" in SingletonLock).
std::optional<pid_t> runner_profile_pid(const stdfs::path& profile) {
  std::error_code ec;
  const std::string target = stdfs::read_symlink(profile / "SingletonLock", ec).string();
  const auto dash = target.rfind('-');
  if (ec || dash == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(target.substr(dash + 1)));
}

class TaskRunnerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    executable_.emplace("NORVA_CHROME_EXECUTABLE", testing::chromium_binary()->string());
    config_set_value("chrome.profile", "managed");
    runtime::RuntimeSettings settings;
    settings.connect_backoff = std::chrono::milliseconds(300);
    settings.sources.extra_launch_args = {"--headless=new", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage",
                                          "--disable-background-networking", "--disable-sync",
                                          testing::kNoBrowserUiPagesArg};
    runtime_ = runtime::NorvaRuntime::create(settings);
    agent::create_conversation_session(session_, std::nullopt);
    tasks::AgentTaskSnapshot task;
    task.task_id = kTaskId;
    task.task = "find  coffee";
    task.sites = {"web"};
    task.provider = "openai";
    task.status = "queued";
    task.session_dir = session_.string();
    task.run_dir = run_.string();
    registry_.emplace(tasks::AgentTaskRegistry::from_tasks({task}));
  }
  void TearDown() override {
    runtime_.reset();
    if (auto pid = runner_profile_pid(profile_)) {
      ::kill(*pid, SIGKILL);
      sleep_for(std::chrono::milliseconds(200), {});
    }
  }

  TaskRunInputs inputs() {
    TaskRecording recording{*registry_,
                            [this](std::string_view, std::string_view kind, std::string text,
                                   std::optional<tasks::AgentTaskSnapshot>) {
                              std::lock_guard lock(mutex_);
                              events_.push_back({std::string(kind), std::move(text)});
                            },
                            {}, kTaskId, "openai", std::nullopt};
    return TaskRunInputs{recording, runtime_, "find  coffee", run_, 2};
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event.kind);
    return out;
  }
  RunnerEvent last_event() const {
    std::lock_guard lock(mutex_);
    return events_.back();
  }
  tasks::AgentTaskSnapshot task() const { return *registry_->get(kTaskId); }

  static constexpr const char* kTaskId = "task-1765963200000-1";
  testing::TempHome home_;
  stdfs::path profile_ = home_.home() / "managed-profile";
  testing::ScopedEnv profile_env_{"NORVA_CHROME_PROFILE_DIR", profile_.string()};
  testing::ScopedEnv key_{"OPENAI_API_KEY", "sk-test-runner"};
  std::optional<testing::ScopedEnv> executable_;
  stdfs::path session_ = home_.home() / "runs" / "20260101_120000_web_find_coffee";
  stdfs::path run_ = session_ / "turn-01_find_coffee";
  std::shared_ptr<runtime::NorvaRuntime> runtime_;
  std::optional<tasks::AgentTaskRegistry> registry_;
  mutable std::mutex mutex_;
  std::vector<RunnerEvent> events_;
};

TEST_F(TaskRunnerBrowserTest, ARunGetsAMarkedTabStartsAndRecordsItsOutcome) {
  std::string title_during_run;
  TaskRunContext seen;
  const TaskRunBody body = [&](TaskRunContext& run, std::stop_token) {
    title_during_run = run.lease.session->evaluate_without_snapshot("document.title", kNoStop).get<std::string>();
    seen.task_text = run.task_text;
    seen.sites = run.sites;
    seen.start_url = run.start_url;
    seen.session_id = run.session_id;
    EXPECT_TRUE(run.slot.held());
    EXPECT_EQ(task().status, "running");
    RunOutcome outcome;
    outcome.run_id = "run-1";
    outcome.run_dir = run.run_dir.string();
    outcome.final_text = "two cafés";
    outcome.steps = 2;
    return outcome;
  };
  run_agent_task(inputs(), body, {});

  EXPECT_EQ(kinds(), (std::vector<std::string>{"tab", "running", "completed"}));
  EXPECT_EQ(task().status, "completed");
  EXPECT_TRUE(task().target_id.has_value());
  EXPECT_EQ(title_during_run.rfind("◼ norva · task:", 0), 0u) << title_during_run;
  EXPECT_EQ(seen.task_text, "find  coffee");
  EXPECT_EQ(seen.sites, std::vector<std::string>{"web"});
  EXPECT_EQ(seen.start_url, "about:blank");
  EXPECT_EQ(seen.session_id, session_.filename().string());
  EXPECT_EQ(runtime_->run_limit()->in_flight(), 0u);  // the slot went back
}

TEST_F(TaskRunnerBrowserTest, AFailingRunIsRecordedAsFailed) {
  run_agent_task(inputs(), [](TaskRunContext&, std::stop_token) -> RunOutcome { throw Error("model exploded"); }, {});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tab", "running", "failed"}));
  EXPECT_EQ(last_event().text, "model exploded");
  EXPECT_EQ(task().status, "failed");
  EXPECT_EQ(agent::load_conversation_session(session_).runs.at(0).assistant_fallback, "[task failed: model exploded]");
}

TEST_F(TaskRunnerBrowserTest, AStoppedRunRecordsNothingAndAQueuedOneWaitsForAPermit) {
  // All three permits taken: the run stays queued.
  std::vector<SemaphorePermit> held;
  for (int i = 0; i < 3; ++i) held.push_back(*registry_->run_queue().try_acquire());
  std::atomic<bool> body_started{false};
  std::stop_source stop;
  std::jthread runner([&] {
    run_agent_task(
        inputs(),
        [&](TaskRunContext&, std::stop_token token) -> RunOutcome {
          body_started = true;
          sleep_for(std::chrono::hours(1), token);
          throw Cancelled("agent run cancelled");
        },
        stop.get_token());
  });
  sleep_for(std::chrono::milliseconds(500), {});
  EXPECT_EQ(task().status, "queued");
  EXPECT_TRUE(kinds().empty());
  held.pop_back();

  const Deadline deadline = Deadline::in(std::chrono::seconds(60));
  while (!body_started && !deadline.expired()) sleep_for(std::chrono::milliseconds(50), {});
  ASSERT_TRUE(body_started);
  registry_->update_task(kTaskId, [](tasks::AgentTaskSnapshot& t) { t.status = "cancelled"; });
  stop.request_stop();
  runner.join();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tab", "running"}));
  EXPECT_EQ(task().status, "cancelled");
}

TEST_F(TaskRunnerBrowserTest, AnUnreachableBrowserFailsTheTaskWithACodedError) {
  const struct {
    std::string profile;
    std::string code;
  } cases[] = {{"existing", "preflight_browser"}, {"remote", "preflight_browser_remote"}};
  for (const auto& c : cases) {
    registry_->update_task(kTaskId, [](tasks::AgentTaskSnapshot& t) { t.status = "queued"; });
    config_set_value("chrome.profile", c.profile);
    auto fresh = runtime::NorvaRuntime::create({});
    TaskRunInputs in = inputs();
    in.runtime = fresh;
    bool ran = false;
    run_agent_task(in, [&](TaskRunContext&, std::stop_token) -> RunOutcome {
      ran = true;
      return {};
    }, {});
    EXPECT_FALSE(ran);
    EXPECT_EQ(task().status, "failed") << c.profile;
    const json error = json::parse(*task().error);
    EXPECT_EQ(error.at("code"), c.code);
    EXPECT_FALSE(error.at("detail").get<std::string>().empty());
    EXPECT_EQ(last_event().kind, "failed");
  }
}

// A browser that cannot start: a send during the failed launch's back-off
// fails at once with its cause while the browser source is unchanged, and
// waits the back-off out (here until it is stopped) once it changed.
TEST_F(TaskRunnerBrowserTest, ASendDuringAFailedLaunchsBackOffFailsAtOnceUntilTheSourceChanges) {
  const stdfs::path fake = home_.home() / "fake-chrome";
  fs::write_file_atomic(fake, "#!/bin/sh\nexit 1\n", stdfs::perms::owner_all);
  executable_.emplace("NORVA_CHROME_EXECUTABLE", fake.string());
  runtime::RuntimeSettings settings;
  settings.connect_backoff = std::chrono::minutes(10);
  TaskRunInputs in = inputs();
  in.runtime = runtime::NorvaRuntime::create(settings);
  // A run that would wait is stopped after `patience`.
  const auto run_until_stopped = [&](std::chrono::milliseconds patience) {
    registry_->update_task(kTaskId, [](tasks::AgentTaskSnapshot& t) {
      t.status = "queued";
      t.error.reset();
    });
    std::stop_source stop;
    std::jthread stopper([&stop, patience](std::stop_token done) {
      if (sleep_for(patience, done)) stop.request_stop();
    });
    run_agent_task(in, [](TaskRunContext&, std::stop_token) -> RunOutcome { return {}; }, stop.get_token());
  };
  for (const char* send : {"the launch itself", "a send in its back-off"}) {
    SCOPED_TRACE(send);
    run_until_stopped(std::chrono::seconds(30));
    EXPECT_EQ(task().status, "failed");
    EXPECT_EQ(json::parse(task().error.value_or("{}")).value("code", ""), "preflight_browser_launch");
  }
  config_set_value("chrome.profile", "existing");
  run_until_stopped(std::chrono::milliseconds(500));
  EXPECT_EQ(task().status, "queued") << task().error.value_or("");
}

// The program of a failed launch mended in place: the send after it is no
// longer failed at once with the old cause, but waits out the back-off and
// launches it, whether the program was replaced by a rename or rewritten.
TEST_F(TaskRunnerBrowserTest, ASendAfterTheBrowserProgramIsMendedInPlaceLaunchesIt) {
  const stdfs::path fake = home_.home() / "fake-chrome";
  executable_.emplace("NORVA_CHROME_EXECUTABLE", fake.string());
  const std::string broken = "#!/bin/sh\nexit 1\n";
  const std::string working = "#!/bin/sh\nexec " + testing::chromium_binary()->string() + " \"$@\"\n";
  const struct {
    const char* name;
    std::function<void()> mend;
  } kCases[] = {
      {"replaced by a rename", [&] { fs::write_file_atomic(fake, working, stdfs::perms::owner_all); }},
      {"rewritten in place", [&] { std::ofstream(fake, std::ios::trunc) << working; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::write_file_atomic(fake, broken, stdfs::perms::owner_all);
    runtime::RuntimeSettings settings;
    settings.connect_backoff = std::chrono::milliseconds(500);
    settings.sources.extra_launch_args = {"--headless=new", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage",
                                          "--disable-background-networking", "--disable-sync",
                                          testing::kNoBrowserUiPagesArg};
    TaskRunInputs in = inputs();
    in.runtime = runtime::NorvaRuntime::create(settings);
    const auto send = [&] {
      registry_->update_task(kTaskId, [](tasks::AgentTaskSnapshot& t) {
        t.status = "queued";
        t.error.reset();
      });
      run_agent_task(in, [](TaskRunContext& run, std::stop_token) {
        RunOutcome outcome;
        outcome.run_dir = run.run_dir.string();
        return outcome;
      }, {});
    };
    send();
    ASSERT_EQ(task().status, "failed");
    EXPECT_EQ(json::parse(task().error.value_or("{}")).value("code", ""), "preflight_browser_launch");
    c.mend();
    send();
    EXPECT_EQ(task().status, "completed") << task().error.value_or("");
    in.runtime.reset();
    if (auto pid = runner_profile_pid(profile_)) {
      ::kill(*pid, SIGKILL);
      sleep_for(std::chrono::milliseconds(200), {});
    }
  }
}

// A disk that fills while the model answers: the task ends with the coded
// refusal naming the runs folder, live and when read again, though run.json
// could not be closed then. What the run wrote before stays.
TEST_F(TaskRunnerBrowserTest, ADiskThatFillsDuringTheModelsReplyEndsTheTaskAsAFullDisk) {
  testing::ScriptedLlmServer model;
  const testing::ScopedEnv base_url("NORVA_DEEPSEEK_BASE_URL", model.base_url());
  const testing::ScopedEnv key("DEEPSEEK_API_KEY", "sk-test-runner");
  std::atomic<bool> full{false};
  fs::detail::set_write_failure_for_testing([&](const stdfs::path& path) {
    return full && fs::lies_within(path, session_) ? ENOSPC : 0;
  });
  struct FailureOff {
    ~FailureOff() { fs::detail::set_write_failure_for_testing({}); }
  } off;
  model.push_held(testing::ScriptedLlmServer::text_reply("never recorded"));
  TaskRunInputs in = inputs();
  in.recording.provider = "deepseek";
  std::jthread run([&] {
    run_agent_task(in, [](TaskRunContext& context, std::stop_token stop) { return build_task_prompt(context, {}, stop); },
                   {});
  });
  ASSERT_TRUE(model.wait_for_requests(1, std::chrono::seconds(60)));
  full = true;
  model.release();
  run.join();

  const std::string refusal = R"({"code":"preflight_disk_full","detail":")" + session_.parent_path().string() + R"("})";
  EXPECT_EQ(kinds().back(), "failed");
  EXPECT_EQ(last_event().text, refusal);
  EXPECT_EQ(task().status, "failed");
  EXPECT_EQ(task().error, refusal);  // read again, beside a run.json left open
  EXPECT_EQ(json::parse(fs::read_file(run_ / "run.json")).at("status"), "running");
  EXPECT_TRUE(stdfs::exists(run_ / "llm" / "001.request.json"));

  // Space again: the next read of the list closes the run's books, and a
  // restart, whose task list keeps no error, reads it from them.
  full = false;
  EXPECT_EQ(registry_->list().at(0).error, refusal);
  const json closed = json::parse(fs::read_file(run_ / "run.json"));
  EXPECT_EQ(closed.at("status"), "failed");
  EXPECT_EQ(closed.at("error"), refusal);
  const auto runs = agent::load_conversation_session(session_).runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].assistant_fallback, "[task failed: " + refusal + "]");
  const auto restarted = tasks::AgentTaskRegistry::load().get(kTaskId);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, "failed");
  EXPECT_EQ(restarted->error, refusal);
  EXPECT_TRUE(stdfs::exists(run_ / "llm" / "001.request.json"));
}

// A start on a disk with a few inodes left fails at a folder of the run's
// layout: the same refusal, not the file system's own words.
TEST_F(TaskRunnerBrowserTest, AStartThatRunsOutOfInodesEndsTheTaskAsAFullDisk) {
  testing::ScriptedLlmServer model;
  const testing::ScopedEnv base_url("NORVA_DEEPSEEK_BASE_URL", model.base_url());
  const testing::ScopedEnv key("DEEPSEEK_API_KEY", "sk-test-runner");
  fs::detail::set_write_failure_for_testing([&](const stdfs::path& path) { return path == run_ / "tools" ? ENOSPC : 0; });
  struct FailureOff {
    ~FailureOff() { fs::detail::set_write_failure_for_testing({}); }
  } off;
  TaskRunInputs in = inputs();
  in.recording.provider = "deepseek";
  run_agent_task(in, [](TaskRunContext& context, std::stop_token stop) { return build_task_prompt(context, {}, stop); },
                 {});
  const std::string refusal = R"({"code":"preflight_disk_full","detail":")" + session_.parent_path().string() + R"("})";
  EXPECT_EQ(last_event().text, refusal);
  EXPECT_EQ(task().error, refusal);
  EXPECT_TRUE(model.requests().empty());
}

}  // namespace
}  // namespace norva::runner
