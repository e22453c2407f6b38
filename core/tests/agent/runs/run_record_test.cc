#include "agent/runs/run_record.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

llm::LLMResponse reply(std::string text, std::uint64_t input, std::uint64_t output) {
  llm::LLMResponse r;
  r.text_blocks = {std::move(text)};
  r.tool_calls = {llm::ToolCall{"call_1", "shell", json{{"command", "ls"}}}};
  r.stop_reason = llm::StopReason::ToolUse;
  r.usage.input_tokens = input;
  r.usage.uncached_input_tokens = input;
  r.usage.output_tokens = output;
  return r;
}

json read_json(const stdfs::path& path) { return json::parse(fs::read_file(path)); }

class RunRecordTest : public ::testing::Test {
 protected:
  norva::testing::TempDir dir_;
  stdfs::path run_dir_ = dir_.path() / "missing-parent" / "run";
};

TEST_F(RunRecordTest, FirstRunJsonHasItsBytesAndSortedKeys) {
  const RunRecord run = write_run_json(run_dir_, "run-1", std::string("sess-9"), "Find tea",
                                       "anthropic", "claude-x");
  EXPECT_TRUE(stdfs::is_directory(run_dir_ / "llm"));
  const std::string text = fs::read_file(run_dir_ / "run.json");
  const std::string started = read_json(run_dir_ / "run.json")["started_at"];
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << started;
  EXPECT_EQ(text, "{\n"
                  "  \"id\": \"run-1\",\n"
                  "  \"model\": \"claude-x\",\n"
                  "  \"provider\": \"anthropic\",\n"
                  "  \"session_id\": \"sess-9\",\n"
                  "  \"started_at\": \"" + started + "\",\n"
                  "  \"status\": \"running\",\n"
                  "  \"task\": \"Find tea\"\n"
                  "}");

  const RunRecord without = write_run_json(dir_.path() / "other", "run-2", std::nullopt, "t", "p", "m");
  EXPECT_FALSE(read_json(dir_.path() / "other" / "run.json").contains("session_id"));
}

TEST_F(RunRecordTest, RunGoesFromRunningToCompletedWithUsageAndModelRecords) {
  {
    RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "openai", "gpt");
    write_llm_request(run, 1, json{{"model", "gpt"}, {"messages", json::array()}});
    write_llm_record(run, 1, reply("thinking aloud", 100, 10), 250);
    write_llm_error_record(run, 2, "API error: 500", 40);
    write_llm_record(run, 3, reply("final", 50, 5), 120, UserVisible::No);

    const json step1 = read_json(run_dir_ / "llm/001.response.json");
    EXPECT_EQ(step1["duration_ms"], 250);
    EXPECT_EQ(step1["user_visible"], true);
    EXPECT_EQ(step1["text_blocks"], json::array({"thinking aloud"}));
    EXPECT_TRUE(step1.contains("completed_at"));
    EXPECT_EQ(read_json(run_dir_ / "llm/001.request.json")["model"], "gpt");

    const json failed = read_json(run_dir_ / "llm/002.response.json");
    EXPECT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed["error"], "API error: 500");

    json summary = read_json(run_dir_ / "run.json");
    EXPECT_EQ(summary["status"], "running");
    EXPECT_EQ(summary["steps"], 3);  // the failed call did not advance it
    EXPECT_EQ(summary["usage"]["input_tokens"], 150);
    EXPECT_EQ(summary["usage"]["output_tokens"], 15);

    set_llm_response_visibility(run, 3, UserVisible::Yes);
    EXPECT_EQ(read_json(run_dir_ / "llm/003.response.json")["user_visible"], true);
    replace_llm_response_text(run, 3, "own answer");
    const json replaced = read_json(run_dir_ / "llm/003.response.json");
    EXPECT_EQ(replaced["text_blocks"], json::array({"own answer"}));
    EXPECT_EQ(replaced["tool_calls"], json::array());
    EXPECT_EQ(replaced["reasoning_content"], "");
    EXPECT_EQ(replaced["duration_ms"], 120);
    EXPECT_EQ(replaced["usage"]["input_tokens"], 50);

    llm::TokenUsage total;
    total.input_tokens = 7;
    finish_run_record(run, "completed", 3, total, std::nullopt, std::nullopt);
    EXPECT_TRUE(run.finished());
  }  // dropping a finished record changes nothing
  const json summary = read_json(run_dir_ / "run.json");
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(summary["usage"]["input_tokens"], 7);
  EXPECT_TRUE(summary["duration_ms"].is_number_unsigned());
  EXPECT_FALSE(summary.contains("partial"));
  EXPECT_FALSE(summary.contains("degraded_reason"));
  EXPECT_FALSE(summary.contains("error"));
}

TEST_F(RunRecordTest, DegradedAndFailedRunsCarryTheirReasons) {
  RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
  finish_run_record(run, "failed", 2, {}, std::string("API error: boom"), std::string("degraded"));
  const json summary = read_json(run_dir_ / "run.json");
  EXPECT_EQ(summary["error"], "API error: boom");
  EXPECT_EQ(summary["partial"], true);
  EXPECT_EQ(summary["degraded_reason"], "degraded");
}

TEST_F(RunRecordTest, ADroppedUnfinishedRunBecomesInterrupted) {
  {
    RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
    write_llm_record(run, 1, reply("x", 1, 1), 5);
  }
  const json summary = read_json(run_dir_ / "run.json");
  EXPECT_EQ(summary["status"], "interrupted");
  EXPECT_TRUE(summary.contains("duration_ms"));
  EXPECT_EQ(summary["steps"], 1);
  EXPECT_EQ(summary["task"], "task");

  // A record assigned over is closed the same way.
  const auto other_dir = dir_.path() / "other";
  RunRecord record = write_run_json(other_dir, "a", std::nullopt, "task", "p", "m");
  record = write_run_json(dir_.path() / "third", "b", std::nullopt, "task", "p", "m");
  EXPECT_EQ(read_json(other_dir / "run.json")["status"], "interrupted");
  finish_run_record(record, "completed", 0, {}, std::nullopt, std::nullopt);
}

TEST_F(RunRecordTest, OpeningARunFolderSweepsLeftoverTemporaryFiles) {
  const std::vector<stdfs::path> leftovers = {run_dir_ / ".run.json.tmp-00112233445566ff",
                                              run_dir_ / "llm" / ".001.request.json.tmp-a0b1c2d3e4f50617"};
  for (const auto& path : leftovers) fs::write_file_atomic(path, "{");
  RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
  for (const auto& path : leftovers) EXPECT_FALSE(stdfs::exists(path)) << path;
  finish_run_record(run, "completed", 0, {}, std::nullopt, std::nullopt);
}

TEST_F(RunRecordTest, AnInterruptedRunCarriesItsReason) {
  {
    RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
    run.set_interruption_reason("cannot write llm/002.request.json: disk full");
  }
  const json summary = read_json(run_dir_ / "run.json");
  EXPECT_EQ(summary["status"], "interrupted");
  EXPECT_EQ(summary["error"], "cannot write llm/002.request.json: disk full");
}

TEST_F(RunRecordTest, UnreadableUsageTotalStartsAgainFromZero) {
  RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
  run.update([](json& doc) { doc["usage"] = "garbage"; }, RunRecord::Finish::No);
  write_llm_record(run, 1, reply("x", 4, 2), 5);
  EXPECT_EQ(read_json(run_dir_ / "run.json")["usage"]["input_tokens"], 4);
}

TEST_F(RunRecordTest, ToolCallRecordsLiveInNumberedFolders) {
  const RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
  {
    RunRecord call = start_tool_call_record(run, 3, 1, "web_search", json{{"q", "tea"}});
    EXPECT_EQ(call.dir(), run_dir_ / "tools" / "step-003-call-01-web_search");
    EXPECT_EQ(read_json(call.path())["status"], "running");
    write_tool_output_json(call, json::array({{{"type", "text"}, {"text", "ok"}}}), 42, std::nullopt);
    const json record = read_json(call.path());
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["duration_ms"], 42);
    EXPECT_EQ(record["tool"], "web_search");
    EXPECT_EQ(record["input"], json({{"q", "tea"}}));
  }
  {
    RunRecord call = start_tool_call_record(run, 1000, 12, "a/b", json::object());
    EXPECT_EQ(call.dir().filename(), "step-1000-call-12-a_b");
    write_tool_output_json(call, json::array(), 3, std::string("boom"));
    EXPECT_TRUE(stdfs::exists(call.dir() / "output.json"));
    EXPECT_EQ(read_json(call.path())["status"], "failed");
    EXPECT_EQ(read_json(call.path())["error"], "boom");
  }
  {
    // Its output can't be written (a folder in the way stands for a full
    // disk): the record is closed as failed, and a restart's repair of
    // records left running keeps it so.
    RunRecord call = start_tool_call_record(run, 4, 1, "shell", json::object());
    stdfs::create_directories(call.dir() / "output.json" / "in-the-way");
    EXPECT_THROW(write_tool_output_json(call, json::array(), 5, std::nullopt), std::exception);
    EXPECT_EQ(read_json(call.path())["status"], "failed");
    EXPECT_EQ(interrupt_running_tool_records(run_dir_, "norva stopped"), 0u);
    EXPECT_EQ(read_json(call.path())["status"], "failed");
    EXPECT_NE(read_json(call.path())["error"].get<std::string>().find("output could not be written"),
              std::string::npos);
  }
  stdfs::path dropped_path;
  {
    RunRecord call = start_tool_call_record(run, 2, 1, "!!!", json::object());
    EXPECT_EQ(call.dir().filename(), "step-002-call-01-tool");
    dropped_path = call.path();
  }
  EXPECT_EQ(read_json(dropped_path)["status"], "interrupted");
}

TEST_F(RunRecordTest, SiteRunnerRecordsNameTheImplementationOnlyWhenItDiffers) {
  {
    RunRecord same = record_tool_call_start(dir_.path() / "a", "xhs", "search", "search", json::object());
    finish_tool_record(same, 1, std::nullopt);
  }
  const json same = read_json(dir_.path() / "a" / "tool.json");
  EXPECT_EQ(same["tool"], "xhs.search");
  EXPECT_FALSE(same.contains("implementation"));
  RunRecord other = record_tool_call_start(dir_.path() / "b", "xhs", "search", "search_v2", json::object());
  EXPECT_EQ(read_json(dir_.path() / "b" / "tool.json")["implementation"], "search_v2");
  finish_tool_record(other, 1, std::nullopt);
}

TEST_F(RunRecordTest, ListsModelReplyRecordsAndReadsUsageBack) {
  RunRecord run = write_run_json(run_dir_, "r", std::nullopt, "task", "p", "m");
  write_llm_record(run, 7, reply("x", 9, 1), 1);
  for (const char* other : {"x.response.json.bak", "007.request.json", "\xff.response.json"}) {
    std::ofstream(run_dir_ / "llm" / other) << "{}";
  }
  const auto replies = read_run_llm_responses(run_dir_ / "llm");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].filename(), "007.response.json");
  EXPECT_TRUE(read_run_llm_responses(dir_.path() / "absent").empty());

  EXPECT_EQ(read_run_token_usage(run_dir_)->input_tokens, 9u);
  const struct {
    const char* name;
    std::string run_json;  // empty: no file
  } kAbsent[] = {
      {"missing run.json", ""},
      {"no usage", R"({"id":"r"})"},
      {"null usage", R"({"usage":null})"},
      {"usage lacking a required key", R"({"usage":{"input_tokens":1}})"},
      {"not JSON", "{"},
  };
  for (const auto& c : kAbsent) {
    SCOPED_TRACE(c.name);
    const auto dir = dir_.path() / "usage" / c.name;
    stdfs::create_directories(dir);
    if (!c.run_json.empty()) std::ofstream(dir / "run.json") << c.run_json;
    EXPECT_FALSE(read_run_token_usage(dir).has_value());
  }
  finish_run_record(run, "completed", 7, {}, std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace norva::agent
