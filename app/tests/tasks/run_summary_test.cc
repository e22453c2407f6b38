#include "tasks/run_summary.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/time.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class RunSummaryTest : public ::testing::Test {
 protected:
  AgentTaskSnapshot task() const {
    AgentTaskSnapshot t;
    t.task_id = "task-1-1";
    t.task = "x";
    t.status = "running";
    t.run_dir = run_dir_.string();
    return t;
  }
  // A snapshot holding stale values for every field the run can set.
  AgentTaskSnapshot stale_task() const {
    AgentTaskSnapshot t = task();
    t.final_text = "old answer";
    t.run_id = "old-run";
    t.error = "old error";
    t.steps = 99;
    t.input_tokens = 1;
    t.output_tokens = 2;
    t.cached_input_tokens = 3;
    t.cache_creation_input_tokens = 4;
    t.estimated_cost = 5.5;
    t.cost_currency = "USD";
    t.partial = true;
    t.degraded_reason = "old reason";
    return t;
  }
  void write(const char* name, const std::string& text) const { fs::write_file_atomic(run_dir_ / name, text); }
  json run_json() const { return json::parse(fs::read_file(run_dir_ / "run.json")); }

  testing::TempDir dir_;
  stdfs::path run_dir_ = dir_.path() / "run";
};

TEST_F(RunSummaryTest, RunJsonWinsOverTheSnapshot) {
  write("report.md", "\n\nThe answer.\n");
  write("run.json", R"({"id":"run-9","error":"late","steps":7,"status":"completed",
    "usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":30,"cache_creation_input_tokens":40,
             "cost":{"total":3,"currency":"CNY"}},"partial":"yes","degraded_reason":"step budget"})");
  const AgentTaskSnapshot got = read_run_summary(stale_task());
  EXPECT_EQ(got.final_text, "\n\nThe answer.\n");  // leading blank lines kept
  EXPECT_EQ(got.run_id, "run-9");
  EXPECT_EQ(got.error, "late");
  EXPECT_EQ(got.steps, 7u);
  EXPECT_EQ(got.input_tokens, 10u);
  EXPECT_EQ(got.output_tokens, 20u);
  EXPECT_EQ(got.cached_input_tokens, 30u);
  EXPECT_EQ(got.cache_creation_input_tokens, 40u);
  EXPECT_EQ(got.estimated_cost, 3.0);
  EXPECT_EQ(got.cost_currency, "CNY");
  EXPECT_TRUE(got.partial);  // a string is not a boolean: unchanged
  EXPECT_EQ(got.degraded_reason, "step budget");
  EXPECT_EQ(got.status, "running");
}

// A run.json still open under a task that ended could not be closed (a full
// disk): the task's own error stands, and the read says so.
TEST_F(RunSummaryTest, ARunJsonLeftOpenUnderAnEndedTaskKeepsTheTasksError) {
  const struct {
    const char* task_status;
    const char* run_json;
    std::optional<std::string> error;
    bool left_open;
  } kCases[] = {
      {"failed", R"({"status":"running"})", "old error", true},
      {"failed", R"({"status":"queued","error":"stale"})", "old error", true},
      {"running", R"({"status":"running"})", std::nullopt, false},
      {"failed", R"({"status":"failed","error":"closed"})", "closed", false},
      {"failed", R"({"status":"interrupted"})", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.task_status) + " " + c.run_json);
    write("run.json", c.run_json);
    AgentTaskSnapshot stored = stale_task();
    stored.status = c.task_status;
    const RunSummaryRead read = read_run_summary_held(stored);
    EXPECT_EQ(read.snapshot.error, c.error);
    EXPECT_EQ(read.left_open, c.left_open);
  }
}

TEST_F(RunSummaryTest, EdgeCasesOfTheRunFiles) {
  {
    SCOPED_TRACE("no run_dir: unchanged");
    AgentTaskSnapshot t = stale_task();
    t.run_dir.reset();
    EXPECT_EQ(read_run_summary(t), t);
  }
  {
    SCOPED_TRACE("no usage, blank report, turns");
    write("report.md", " \n\n\t\n");
    write("run.json", R"({"turns":7})");
    const auto got = read_run_summary(stale_task());
    EXPECT_FALSE(got.final_text);
    EXPECT_EQ(got.steps, 7u);
    EXPECT_FALSE(got.run_id);
    EXPECT_FALSE(got.error);
    EXPECT_FALSE(got.input_tokens);
    EXPECT_FALSE(got.output_tokens);
    EXPECT_FALSE(got.cached_input_tokens);
    EXPECT_FALSE(got.cache_creation_input_tokens);
    EXPECT_FALSE(got.estimated_cost);
    EXPECT_FALSE(got.cost_currency);
    EXPECT_TRUE(got.partial);
    EXPECT_EQ(got.degraded_reason, "old reason");
  }
  {
    SCOPED_TRACE("steps null wins over turns; 12.0 is no count");
    write("run.json", R"({"steps":null,"turns":7,"usage":{"input_tokens":12.0,"output_tokens":-1}})");
    const auto got = read_run_summary(stale_task());
    EXPECT_FALSE(got.steps);
    EXPECT_FALSE(got.input_tokens);
    EXPECT_FALSE(got.output_tokens);
  }
  {
    SCOPED_TRACE("unparsable run.json, missing report");
    stdfs::remove(run_dir_ / "report.md");
    write("run.json", R"({"id":)");
    AgentTaskSnapshot expected = stale_task();
    expected.final_text.reset();
    EXPECT_EQ(read_run_summary(stale_task()), expected);
  }
  {
    SCOPED_TRACE("top level not an object accepts nothing");
    write("run.json", "[1]");
    const auto got = read_run_summary(stale_task());
    EXPECT_FALSE(got.run_id);
    EXPECT_FALSE(got.steps);
    EXPECT_TRUE(got.partial);
  }
}

TEST_F(RunSummaryTest, UpdateRunStatusKeepsOtherKeys) {
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(5);
  write("run.json", json{{"id", "r"}, {"started_at", time_util::format_rfc3339_utc(started)}, {"error", "old"}}.dump());
  update_run_status(run_dir_, "interrupted", std::nullopt);
  json doc = run_json();
  EXPECT_EQ(doc.at("status"), "interrupted");
  EXPECT_EQ(doc.at("error"), "old");  // no error given: left alone
  EXPECT_EQ(doc.at("id"), "r");
  EXPECT_GE(doc.at("duration_ms").get<std::uint64_t>(), 5000u);
  EXPECT_LT(doc.at("duration_ms").get<std::uint64_t>(), 600000u);

  const auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
  write("run.json", json{{"started_at", time_util::format_rfc3339_utc(future)}}.dump());
  write_run_status(run_dir_, "cancelled", "stopped by the user");
  doc = run_json();
  EXPECT_EQ(doc.at("duration_ms"), 0);
  EXPECT_EQ(doc.at("error"), "stopped by the user");

  write("run.json", R"({"started_at":"yesterday"})");
  update_run_status(run_dir_, "failed", std::nullopt);
  EXPECT_FALSE(run_json().contains("duration_ms"));

  write("run.json", "null");
  update_run_status(run_dir_, "failed", std::nullopt);
  EXPECT_EQ(run_json(), json({{"status", "failed"}}));
}

// A failure's code goes to run.json with its error and comes back with it;
// an error written without one takes the old code away.
TEST_F(RunSummaryTest, AnErrorsCodeGoesAndComesWithIt) {
  const Coded coded{"model.rate_limit_error", {{"attempts", 3}, {"provider", "kimi"}, {"status", 429}}};
  write("run.json", R"({"status":"running"})");
  update_run_status(run_dir_, "failed", "API error: kimi API error | status=429", coded);
  EXPECT_EQ(run_json().at("error_coded"), json::parse(coded.to_json().dump()));
  AgentTaskSnapshot stored = stale_task();
  stored.status = "failed";
  EXPECT_EQ(read_run_summary(stored).error_coded, coded);

  update_run_status(run_dir_, "failed", "another failure");
  EXPECT_FALSE(run_json().contains("error_coded"));
  EXPECT_EQ(read_run_summary(stored).error_coded, std::nullopt);
  // A code without an error to word, or not one at all, is none.
  write("run.json", R"({"status":"failed","error_coded":{"code":"model.api_error"}})");
  EXPECT_EQ(read_run_summary(stored).error_coded, std::nullopt);
  write("run.json", R"({"status":"failed","error":"e","error_coded":{"code":7}})");
  EXPECT_EQ(read_run_summary(stored).error_coded, std::nullopt);
}

TEST_F(RunSummaryTest, UpdateRunStatusReportsWhatItCannotChange) {
  EXPECT_THROW(update_run_status(run_dir_, "failed", std::nullopt), Error);  // no run.json
  for (const char* text : {"{\"status\":", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(text);
    write("run.json", text);
    EXPECT_THROW(update_run_status(run_dir_, "failed", std::nullopt), Error);
    EXPECT_EQ(fs::read_file(run_dir_ / "run.json"), text);  // nothing written
  }
}

}  // namespace
}  // namespace norva::tasks
