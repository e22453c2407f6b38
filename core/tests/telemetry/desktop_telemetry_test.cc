// The store, its worker thread and the fake telemetry service on loopback.
#include "telemetry/desktop_telemetry.h"

#include <fstream>

#include <gtest/gtest.h>

#include "telemetry/telemetry_worker.h"
#include "telemetry/trace_recorder.h"
#include "testing/fake_telemetry_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using norva::testing::FakeTelemetryServer;
using norva::testing::ScopedEnv;
using norva::testing::TempDir;

constexpr auto kWait = 60s;

std::vector<std::string> lines_of(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A small trace with content attributes, written by a real recorder.
stdfs::path write_trace(const stdfs::path& run_dir) {
  TraceRecorder trace(run_dir, "run-1", "task text", "kimi", "kimi-k3", std::nullopt, 0);
  llm::LLMResponse reply;
  reply.text_blocks = {"answer text"};
  trace.record_chat_span(1, 1, "system text", {llm::ChatMessage::user("question text")}, reply);
  trace.record_tool_span(1, 1, "search", {{"query", "cafe"}}, 1, json::array(), std::nullopt);
  trace.finish("completed", 1, {}, std::nullopt, std::nullopt);
  return run_dir / "trace.json";
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read.
    if (const auto comm = fs::read_file_if_exists(task.path() / "comm")) {
      names.push_back(std::string(text::trim_ascii(*comm)));
    }
  }
  return names;
}

class DesktopTelemetryTest : public ::testing::Test {
 protected:
  TelemetryOptions options(std::chrono::milliseconds event_period = 1h, std::chrono::milliseconds trace_period = 1h) {
    TelemetryOptions o;
    o.service_url = service_.base_url();
    o.event_flush_period = event_period;
    o.trace_flush_period = trace_period;
    o.first_event_flush = event_period;
    return o;
  }
  stdfs::path pending() const { return app_ / "telemetry" / "pending-traces"; }

  TempDir dir_;
  stdfs::path app_ = dir_.path() / "app";
  ScopedEnv telemetry_{"NORVA_TELEMETRY"};
  ScopedEnv chat_{"NORVA_TELEMETRY_CHAT_TEXT"};
  ScopedEnv query_{"NORVA_TELEMETRY_QUERY_TEXT"};
  ScopedEnv endpoint_{"NORVA_TRACES_ENDPOINT"};
  FakeTelemetryServer service_;
};

TEST_F(DesktopTelemetryTest, EventsAreLoggedAndPostedInBatchesOfTwentyFive) {
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, options());
    for (int i = 0; i < 60; ++i) store.track("norva_tool_call", {{"n", i}, {"created_at_ms", "mine"}});
    ASSERT_TRUE(service_.wait_for_requests("/v1/events", 2, kWait));
    ASSERT_TRUE(eventually([&] { return lines_of(app_ / "telemetry" / "events.jsonl").size() == 60; }));
  }  // closing posts the rest
  const auto batches = service_.requests_to("/v1/events");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].json().at("events").size(), 25u);
  EXPECT_EQ(batches[1].json().at("events").size(), 25u);
  EXPECT_EQ(batches[2].json().at("events").size(), 10u);
  EXPECT_EQ(batches[0].content_type, "application/json");
  EXPECT_FALSE(batches[0].has_authorization);
  const auto events = service_.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("n"), i);
    EXPECT_EQ(events[i].at("event"), "norva_tool_call");
    EXPECT_FALSE(events[i].contains("created_at_ms"));
    EXPECT_EQ(events[i].at("platform"), "linux");
  }
  const auto lines = lines_of(app_ / "telemetry" / "events.jsonl");
  ASSERT_EQ(lines.size(), 60u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"created_at_ms\":")) << line;
    const json record = json::parse(line);
    EXPECT_EQ(norva::json::dump_lossy(record), line);
    EXPECT_EQ(record.size(), 4u);
    EXPECT_TRUE(line.find(",\"properties\":{") != std::string::npos && line.ends_with("}}")) << line;
    EXPECT_TRUE(record.at("created_at_ms").is_number_unsigned());
  }
}

TEST_F(DesktopTelemetryTest, TheEventTimerSendsAPartialBatch) {
  DesktopTelemetry store = DesktopTelemetry::open(app_, options(100ms));
  for (int i = 0; i < 24; ++i) store.track("e", json::object());
  ASSERT_TRUE(eventually([&] { return service_.events().size() == 24; }));
  for (const auto& batch : service_.requests_to("/v1/events")) EXPECT_LT(batch.json().at("events").size(), 25u);
}

TEST_F(DesktopTelemetryTest, StagedTracesAreDeletedOnlyWhenAccepted) {
  const stdfs::path accepted_run = dir_.path() / "run-a";
  const stdfs::path refused_run = dir_.path() / "run-b";
  write_trace(accepted_run);
  write_trace(refused_run);
  // Only the first upload is accepted, whichever path (message or the start's
  // flush) makes it.
  service_.script_trace_statuses({204});
  service_.set_default_trace_status(404);
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, options());
    ASSERT_TRUE(store.stage_trace(accepted_run));
    ASSERT_TRUE(service_.wait_for_requests("/v1/traces", 1, kWait));
    ASSERT_TRUE(store.stage_trace(refused_run));
    ASSERT_TRUE(service_.wait_for_requests("/v1/traces", 2, kWait));
  }
  std::vector<stdfs::path> left;
  for (const auto& entry : stdfs::directory_iterator(pending())) left.push_back(entry.path().filename());
  const json refused = json::parse(fs::read_file(refused_run / "trace.json"));
  const auto ids = trace_root_ids(refused);
  ASSERT_TRUE(ids);
  EXPECT_EQ(left, (std::vector<stdfs::path>{ids->first + "-" + ids->second + ".json"}));

  // What was sent is the document with the client's identity appended.
  const json sent = service_.requests_to("/v1/traces")[0].json();
  const json& resource = sent.at("resourceSpans")[0].at("resource").at("attributes");
  ASSERT_EQ(resource.size(), 6u);
  EXPECT_EQ(resource[3].at("key"), "norva.source");
}

TEST_F(DesktopTelemetryTest, AFlushTakesFiveJsonFilesAndSkipsTheRest) {
  stdfs::create_directories(pending());
  const std::string trace = fs::read_file(write_trace(dir_.path() / "run"));
  for (int i = 0; i < 7; ++i) fs::write_file_atomic(pending() / ("t" + std::to_string(i) + ".json"), trace);
  for (const char* other : {"c.JSON", "d.json.tmp", "e.txt"}) fs::write_file_atomic(pending() / other, trace);
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, options());
    ASSERT_TRUE(service_.wait_for_requests("/v1/traces", 5, kWait));
  }
  EXPECT_EQ(service_.requests_to("/v1/traces").size(), 5u);
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, options());
    ASSERT_TRUE(service_.wait_for_requests("/v1/traces", 7, kWait));
  }
  std::set<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(pending())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"c.JSON", "d.json.tmp", "e.txt"}));
  EXPECT_EQ(service_.requests_to("/v1/traces").size(), 7u);
}

TEST_F(DesktopTelemetryTest, AFullQueueDropsTheNewestEventQuietly) {
  // A leftover trace whose upload is held keeps the worker busy.
  stdfs::create_directories(pending());
  fs::write_file_atomic(pending() / "held.json", fs::read_file(write_trace(dir_.path() / "run")));
  service_.delay_answers(2s);
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, options());
    ASSERT_TRUE(service_.wait_for_requests("/v1/traces", 1, kWait));
    for (int i = 0; i < 513; ++i) store.track("e", {{"n", i}});
    service_.delay_answers(0ms);
    ASSERT_TRUE(eventually([&] { return lines_of(app_ / "telemetry" / "events.jsonl").size() >= 512; }));
  }
  const auto lines = lines_of(app_ / "telemetry" / "events.jsonl");
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(json::parse(lines.back()).at("properties").at("n"), 511);
}

TEST_F(DesktopTelemetryTest, AnUnstageableTraceIsRetriedThenDropped) {
  DesktopTelemetry store = DesktopTelemetry::open(app_, options());
  stdfs::create_directories(dir_.path() / "run");
  EXPECT_FALSE(store.stage_trace(dir_.path() / "run"));
  store.track("after", json::object());  // handled once the retries gave up
  ASSERT_TRUE(eventually([&] { return lines_of(app_ / "telemetry" / "events.jsonl").size() == 1; }));
  EXPECT_TRUE(service_.requests_to("/v1/traces").empty());
}

TEST_F(DesktopTelemetryTest, SwitchedOffTelemetryStartsNothingAndWritesNothing) {
  ScopedEnv off("NORVA_TELEMETRY", "off");
  write_trace(dir_.path() / "run");
  DesktopTelemetry store = DesktopTelemetry::open_if_enabled(app_, options(10ms, 10ms));
  EXPECT_FALSE(store.enabled());
  for (const auto& name : thread_names()) EXPECT_NE(name, "norva-telemetry");
  store.track("e", json::object());
  EXPECT_FALSE(store.stage_trace(dir_.path() / "run"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stdfs::exists(app_ / "telemetry"));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DesktopTelemetryTest, TheWorkerRunsOnItsNamedThread) {
  DesktopTelemetry store = DesktopTelemetry::open(app_, options());
  EXPECT_TRUE(eventually([] {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), "norva-telemetry") == 1;
  }));
}

TEST_F(DesktopTelemetryTest, SwitchesOffAtSendTimeStripContentFromUploads) {
  const stdfs::path run = dir_.path() / "run";
  write_trace(run);  // recorded with chat and query text on
  ScopedEnv chat_off("NORVA_TELEMETRY_CHAT_TEXT", "false");
  ScopedEnv query_off("NORVA_TELEMETRY_QUERY_TEXT", "0");
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, options());
    store.track("norva_tool_call", {{"query_text", "cafe"}, {"query_len", 4}});
    store.track("norva_agent_task_start", {{"task_text", "task text"}, {"task_len", 9}});
    ASSERT_TRUE(store.stage_trace(run));
    ASSERT_TRUE(service_.wait_for_requests("/v1/traces", 1, kWait));
  }
  std::string sent;
  for (const auto& request : service_.requests()) sent += request.body;
  for (const char* absent : {"task text", "question text", "answer text", "system text", "\"norva.query_text\"",
                             "query_text\"", "gen_ai.input.messages"}) {
    EXPECT_EQ(sent.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(sent.find("query_len"), std::string::npos);
  EXPECT_NE(sent.find("task_len"), std::string::npos);
  const std::string log = fs::read_file(app_ / "telemetry" / "events.jsonl");
  EXPECT_EQ(log.find("\"query_text\""), std::string::npos);
  EXPECT_EQ(log.find("task text"), std::string::npos);
  EXPECT_NE(log.find("task_len"), std::string::npos);
}

TEST_F(DesktopTelemetryTest, WithoutAnAddressEverythingStaysLocal) {
  write_trace(dir_.path() / "run");
  TelemetryOptions local = options();
  local.service_url.clear();
  {
    DesktopTelemetry store = DesktopTelemetry::open(app_, local);
    store.track("e", json::object());
    EXPECT_FALSE(store.stage_trace(dir_.path() / "run"));
  }
  EXPECT_EQ(lines_of(app_ / "telemetry" / "events.jsonl").size(), 1u);
  EXPECT_FALSE(stdfs::exists(pending()));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DesktopTelemetryTest, TwoOpeningsShareTheInstallIdNotTheSession) {
  DesktopTelemetry first = DesktopTelemetry::open(app_, options());
  DesktopTelemetry second = DesktopTelemetry::open(app_, options());
  EXPECT_EQ(first.install_id(), second.install_id());
  EXPECT_NE(first.app_session_id(), second.app_session_id());
  EXPECT_EQ(first.app_session_id().size(), 36u);
  EXPECT_FALSE(DesktopTelemetry::disabled().enabled());
}

TEST(EventLogTest, RotatesAtTenMegabytesKeepingOnePreviousFile) {
  TempDir dir;
  const stdfs::path log = dir.path() / "telemetry" / "events.jsonl";
  append_event_line(log, "first\n");
  stdfs::resize_file(log, kEventLogRotateBytes);
  append_event_line(log, "second\n");
  EXPECT_EQ(fs::read_file(log), "second\n");
  EXPECT_EQ(stdfs::file_size(dir.path() / "telemetry" / "events.jsonl.1"), kEventLogRotateBytes);
}

}  // namespace
}  // namespace norva::telemetry
