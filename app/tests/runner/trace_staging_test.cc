#include "runner/trace_staging.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fake_telemetry_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::runner {
namespace {

using nlohmann::json;

constexpr const char* kStagingTrace =
    R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331","attributes":[{"key":"norva.status","value":{"stringValue":"running"}}]}]}]}]})";

class TraceStagingTest : public ::testing::Test {
 protected:
  std::filesystem::path run_dir() const { return runs_.path() / "run-1"; }
  void write_trace() const { fs::write_file_atomic(run_dir() / "trace.json", kStagingTrace); }
  std::string recorded_status() const {
    return json::parse(fs::read_file(run_dir() / "trace.json"))
        .at(json::json_pointer("/resourceSpans/0/scopeSpans/0/spans/0/attributes/0/value/stringValue"));
  }
  bool staged() const { return std::filesystem::is_regular_file(run_dir() / ".trace-staged"); }
  std::size_t pending_traces() const {
    std::error_code ec;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(telemetry_.pending_traces_dir(), ec)) {
      ++n;
    }
    return n;
  }

  testing::TempHome home_;
  testing::TempDir runs_;
  testing::FakeTelemetryServer service_;
  telemetry::DesktopTelemetry telemetry_ =
      telemetry::DesktopTelemetry::open(home_.norva_home(), {.service_url = service_.base_url()});
};

TEST_F(TraceStagingTest, RecordsTheStatusHandsTheTraceOverOnceAndMarksTheRun) {
  write_trace();
  EXPECT_TRUE(stage_run_trace(run_dir(), "cancelled", &telemetry_, kNoStop));
  EXPECT_EQ(recorded_status(), "cancelled");
  EXPECT_TRUE(staged());
  EXPECT_TRUE(service_.wait_for_requests("/v1/traces", 1, std::chrono::seconds(20)));

  // Later calls find the marker and touch nothing.
  EXPECT_TRUE(stage_run_trace(run_dir(), "interrupted", &telemetry_, kNoStop));
  EXPECT_EQ(recorded_status(), "cancelled");
}

TEST_F(TraceStagingTest, WaitsForATraceThatAppearsLate) {
  std::jthread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_trace();
  });
  EXPECT_TRUE(stage_run_trace(run_dir(), "interrupted", &telemetry_, kNoStop));
  EXPECT_EQ(recorded_status(), "interrupted");
  EXPECT_TRUE(staged());
}

TEST_F(TraceStagingTest, UnstagedWhenTheTraceNeverAppearsIsBrokenOrTelemetryIsOff) {
  EXPECT_FALSE(stage_run_trace(run_dir(), "cancelled", &telemetry_, kNoStop));  // about a second of waiting
  EXPECT_FALSE(staged());

  fs::write_file_atomic(run_dir() / "trace.json", R"({"resourceSpans":[]})");
  EXPECT_FALSE(stage_run_trace(run_dir(), "cancelled", &telemetry_, kNoStop));
  EXPECT_FALSE(staged());

  write_trace();
  EXPECT_FALSE(stage_run_trace(run_dir(), "cancelled", nullptr, kNoStop));
  EXPECT_EQ(recorded_status(), "cancelled");  // recorded all the same
  EXPECT_FALSE(staged());
  EXPECT_EQ(pending_traces(), 0u);
}

}  // namespace
}  // namespace norva::runner
