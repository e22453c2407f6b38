#include "sites/site_runner.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// A site tool that answers with fixed blocks (or fails) and remembers what it got.
class ScriptedTool : public agent::AgentTool {
 public:
  ScriptedTool(std::string name, std::function<agent::ToolResult(const json&, const agent::ToolContext&)> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "scripted"; }
  json input_schema() const override { return {{"type", "object"}}; }
  bool works_without_browser() const override { return true; }
  std::optional<json> prepare_input(const json& input) const override {
    json prepared = input;
    prepared["prepared"] = true;
    return prepared;
  }
  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    ++calls;
    seen_input = input;
    seen_site = context.enabled_names().contains("xhs");
    seen_tool_dir = context.tool_dir();
    return answer_(input, context);
  }

  int calls = 0;
  json seen_input;
  bool seen_site = false;
  std::optional<stdfs::path> seen_tool_dir;

 private:
  std::string name_;
  std::function<agent::ToolResult(const json&, const agent::ToolContext&)> answer_;
};

agent::ToolResult text_result(std::vector<std::string> texts) {
  agent::ToolResult result;
  for (auto& text : texts) result.content.push_back(agent::text_block(std::move(text)));
  return result;
}

class SiteRunnerTest : public ::testing::Test {
 protected:
  SiteToolRunRequest request(std::shared_ptr<ScriptedTool> tool, std::string subcommand, json input) {
    SiteToolRunRequest r;
    r.tools = {tool};
    r.site = "xhs";
    r.subcommand = std::move(subcommand);
    r.tool = tool->name();
    r.input = std::move(input);
    return r;
  }

  std::vector<stdfs::path> run_dirs() const {
    std::vector<stdfs::path> dirs;
    if (!stdfs::exists(runs_.path())) return dirs;
    for (const auto& entry : stdfs::directory_iterator(runs_.path())) dirs.push_back(entry.path());
    return dirs;
  }

  static json read_json(const stdfs::path& path) { return json::parse(fs::read_file(path)); }

  testing::TempHome home_;
  testing::TempDir runs_;
  testing::ScopedEnv runs_env_{"NORVA_RUNS_DIR", runs_.path().string()};
};

TEST_F(SiteRunnerTest, RunNames) {
  EXPECT_EQ(site_tool_run_name("dy", "author", json{{"query", "   "}, {"author_id", "u1"}}), "dy_author_u1");
  EXPECT_EQ(site_tool_run_name("xhs", "search", json{{"query", " coffee "}}), "xhs_search_coffee");
  EXPECT_EQ(site_tool_run_name("xhs", "search", json{{"query", 5}}), "xhs_search");
  EXPECT_EQ(site_tool_run_name("xhs", "albums", json::array()), "xhs_albums");
}

TEST_F(SiteRunnerTest, SuccessfulRunRecordsTheCall) {
  auto tool = std::make_shared<ScriptedTool>("get_notes", [](const json&, const agent::ToolContext&) {
    return text_result({"\n  {\"items\": [1]", "}  \n"});
  });
  const json result = run_site_tool(request(tool, "get-notes", json{{"query", "tea"}}), kNoStop);
  ASSERT_EQ(run_dirs().size(), 1u);
  const stdfs::path dir = run_dirs().front();
  EXPECT_NE(dir.filename().string().find("xhs_get-notes_tea"), std::string::npos);
  EXPECT_EQ(result, (json{{"command", "get-notes"},
                          {"data", {{"items", {1}}}},
                          {"input", {{"query", "tea"}}},
                          {"run_dir", dir.string()}}));
  const json record = read_json(dir / "tool.json");
  EXPECT_EQ(record.at("tool"), "xhs.get-notes");
  EXPECT_EQ(record.at("implementation"), "get_notes");
  EXPECT_EQ(record.at("input"), (json{{"prepared", true}, {"query", "tea"}}));
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_TRUE(record.at("duration_ms").is_number_unsigned());
  EXPECT_EQ(read_json(dir / "output.json"), (json{{"items", {1}}}));
  EXPECT_EQ(tool->seen_input, (json{{"prepared", true}, {"query", "tea"}}));
  EXPECT_TRUE(tool->seen_site);
  EXPECT_EQ(tool->seen_tool_dir, dir);
}

TEST_F(SiteRunnerTest, RepliesThatAreNotOneJsonValue) {
  const struct {
    agent::ToolResult reply;
    json data;
  } cases[] = {
      {agent::ToolResult{}, json{{"raw_reply", ""}}},
      {agent::ToolResult{{agent::image_block("AA", "image/png")}}, json{{"raw_reply", "[image omitted]"}}},
      {text_result({"{\"a\": 1} word"}), json{{"raw_reply", "{\"a\": 1} word"}}},
      {text_result({"{", "}"}), json::object()},
  };
  for (const auto& c : cases) {
    auto tool = std::make_shared<ScriptedTool>("page_state",
                                               [&](const json&, const agent::ToolContext&) { return c.reply; });
    EXPECT_EQ(run_site_tool(request(tool, "page_state", json::object()), kNoStop).at("data"), c.data);
  }
}

TEST_F(SiteRunnerTest, RunObjectWithIncludeRun) {
  const auto run = [&](json data, json input) {
    auto tool = std::make_shared<ScriptedTool>("get_posts", [data](const json&, const agent::ToolContext&) {
      return text_result({data.dump()});
    });
    SiteToolRunRequest r = request(tool, "get-posts", std::move(input));
    r.include_run = true;
    return run_site_tool(std::move(r), kNoStop);
  };
  const json with_media = run(json{{"posts", json::array()}}, json{{"download_media", true}});
  const std::string dir = with_media.at("run_dir");
  const json expected_run = {{"dir", dir},
                             {"id", stdfs::path(dir).filename().string()},
                             {"media_dir", (stdfs::path(dir) / "site_media").string()}};
  EXPECT_EQ(with_media.at("run"), expected_run);
  EXPECT_EQ(with_media.at("data"), (json{{"posts", json::array()}, {"run", expected_run}}));
  // output.json keeps the tool's data without the run object.
  EXPECT_EQ(read_json(stdfs::path(dir) / "output.json"), (json{{"posts", json::array()}}));

  const json string_flag = run(json::object(), json{{"download_media", "true"}});
  EXPECT_FALSE(string_flag.at("run").contains("media_dir"));
  const json array = run(json::array({1}), json::object());
  EXPECT_EQ(array.at("data"), json::array({1}));
  EXPECT_TRUE(array.contains("run"));
  EXPECT_EQ(run(json{{"run", 5}}, json::object()).at("data"), (json{{"run", 5}}));
}

TEST_F(SiteRunnerTest, FailuresEndTheRunAndRecordIt) {
  auto tool = std::make_shared<ScriptedTool>("search", [](const json&, const agent::ToolContext&) {
    return text_result({"{}"});
  });
  // A missing tool: no directory at all.
  SiteToolRunRequest missing = request(tool, "search", json::object());
  missing.tool = "nope";
  try {
    run_site_tool(std::move(missing), kNoStop);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "site tool not found: nope");
  }
  EXPECT_TRUE(run_dirs().empty());

  // A failing before step: the tool is never called.
  SiteToolRunRequest before = request(tool, "search", json::object());
  before.before = [](std::shared_ptr<cdp::PageSession>, std::stop_token) { throw Error("not on site"); };
  EXPECT_THROW(run_site_tool(std::move(before), kNoStop), Error);
  EXPECT_EQ(tool->calls, 0);
  ASSERT_EQ(run_dirs().size(), 1u);
  json record = read_json(run_dirs().front() / "tool.json");
  EXPECT_EQ(record.at("status"), "failed");
  EXPECT_EQ(record.at("error"), "not on site");
  stdfs::remove_all(run_dirs().front());

  // A failing after step discards the tool's data.
  SiteToolRunRequest after = request(tool, "search", json::object());
  after.after = [](std::shared_ptr<cdp::PageSession>, std::stop_token) {
    throw Error("overlay stuck").add_context("close note");
  };
  EXPECT_THROW(run_site_tool(std::move(after), kNoStop), Error);
  EXPECT_EQ(tool->calls, 1);
  ASSERT_EQ(run_dirs().size(), 1u);
  record = read_json(run_dirs().front() / "tool.json");
  EXPECT_EQ(record.at("error"), "close note: overlay stuck");
  EXPECT_FALSE(stdfs::exists(run_dirs().front() / "output.json"));
}

}  // namespace
}  // namespace norva::sites
