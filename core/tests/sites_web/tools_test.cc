#include "sites/web/tools.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"

namespace norva::sites::web {
namespace {

std::string only_text(const agent::ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<agent::TextBlock>(result.content.at(0)).text;
}

TEST(WebToolsTest, JsonTextResultSortsKeysAndIndents) {
  const nlohmann::json value = {{"url", "u"},
                                {"controls", nlohmann::json::array()},
                                {"scroll", {{"y", 1}, {"height", 2}}},
                                {"text", "a\nb"},
                                {"empty", nlohmann::json::object()}};
  const agent::ToolResult result = json_text_result(value);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(only_text(result),
            "{\n  \"controls\": [],\n  \"empty\": {},\n  \"scroll\": {\n    \"height\": 2,\n    \"y\": 1\n  },\n"
            "  \"text\": \"a\\nb\",\n  \"url\": \"u\"\n}");
}

TEST(WebToolsTest, SixToolsInOrderSharingOnePage) {
  const ToolList tools = web_tools(nullptr, system_resolver());
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool->name());
    EXPECT_FALSE(tool->works_without_browser());
    const nlohmann::json schema = tool->input_schema();
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_TRUE(schema.at("properties").is_object());
    EXPECT_FALSE(tool->description().empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"web_navigate", "web_read", "web_collect_links", "web_click", "web_type",
                                             "web_back"}));
  EXPECT_EQ(tools[0]->input_schema().at("required"), nlohmann::json::array({"url"}));
  EXPECT_EQ(tools[4]->input_schema().at("required"), nlohmann::json::array({"ref", "text"}));
  EXPECT_FALSE(tools[1]->input_schema().contains("required"));
  EXPECT_EQ(tools[2]->input_schema().at("properties").at("max_links").at("maximum"), 40);

  auto built = web_site_tools(nullptr, std::make_shared<int>(1));
  EXPECT_EQ(built.get().size(), 6u);
}

TEST(WebToolsTest, SiteRecordValuesAndNotes) {
  EXPECT_EQ(kSiteId, "web");
  EXPECT_EQ(kSiteLabel, "Public Web browser research");
  EXPECT_EQ(kStartUrl, "about:blank");
  const std::string guidance = web_research_notes(" \n\t ");
  EXPECT_TRUE(guidance.starts_with("# Public Web research\n"));
  EXPECT_EQ(guidance.back(), '.');
  EXPECT_EQ(web_research_notes(""), guidance);
  EXPECT_EQ(web_research_notes("  Site notes.\n"), "Site notes.\n\n" + guidance);
  // The thirteen points, in order.
  std::size_t bullets = 0, at = 0;
  while ((at = guidance.find("\n- ", at)) != std::string::npos) {
    ++bullets;
    ++at;
  }
  EXPECT_EQ(bullets, 13u);
  EXPECT_LT(guidance.find("web_read"), guidance.find("arXiv"));
}

// Arguments are refused before the page is touched: these tools have no page.
TEST(WebToolsTest, BadArgumentsFailBeforeThePage) {
  testing::TempDir dir;
  const agent::ToolContext context("run", dir.path());
  const ToolList tools =
      web_tools(nullptr, [](const std::string&, std::uint16_t, std::stop_token) -> std::vector<IpAddress> {
        throw Error("the resolver must not be asked");
      });
  const auto failure = [&](std::size_t index, nlohmann::json input) -> std::string {
    try {
      tools.at(index)->call(std::move(input), context);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  const std::string long_filter(257, 'x');
  const struct {
    std::size_t tool;
    nlohmann::json input;
    const char* error;
  } kCases[] = {
      {0, nlohmann::json::object(), "missing required argument: url"},
      {0, {{"url", "   "}}, "missing required argument: url"},
      {0, {{"url", 5}}, "missing required argument: url"},
      {0, {{"url", "http://127.0.0.1:9/secret"}}, "private and local network addresses are blocked"},
      {0, {{"url", "javascript:alert(1)"}}, "only public http and https URLs are supported"},
      {0, {{"url", "example.com"}}, "invalid URL: relative URL without a base"},
      {2, {{"url_contains", long_filter}}, "link filter exceeds the 256 character limit"},
      {2, {{"text_contains", "  " + long_filter}}, "link filter exceeds the 256 character limit"},
      {3, {{"ref", " "}, {"text", ""}}, "provide ref or text"},
      {3, {{"ref", 3}}, "provide ref or text"},
      {4, {{"text", "x"}}, "missing required argument: ref"},
      {4, {{"ref", "w1"}}, "missing required argument: text"},
      {4, {{"ref", "w1"}, {"text", std::string(2001, 'a')}}, "text exceeds the 2000 character limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(failure(c.tool, c.input), c.error);
  }
}

}  // namespace
}  // namespace norva::sites::web
