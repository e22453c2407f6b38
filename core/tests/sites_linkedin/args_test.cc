#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/linkedin/tools/login.h"
#include "sites/site_browser_tool.h"
#include "sites/site_skill.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/error.h"

namespace norva::sites::linkedin {
namespace {

using nlohmann::json;

TEST(LinkedInArgsTest, IdsAreTrimmedAndCheckedWithoutDecoding) {
  EXPECT_EQ(validate_linkedin_id(" jane-doe/"), "jane-doe");
  EXPECT_EQ(validate_linkedin_id("/caf%C3%A9_1/"), "caf%C3%A9_1");
  for (const char* bad : {"jane/doe", "jane.doe", "", "///", " / "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(testing::error_of([&] { validate_linkedin_id(bad); }), std::string("invalid LinkedIn id: ") + bad);
  }
}

TEST(LinkedInArgsTest, OnlySecureLinkedInUrlsWithoutCredentialsAreAccepted) {
  EXPECT_EQ(parse_linkedin_url(" HTTPS://WWW.LINKEDIN.COM/in/Jane/ "), "https://www.linkedin.com/in/Jane/");
  EXPECT_EQ(parse_linkedin_url("https://linkedin.com/company/x?a=1#b"), "https://linkedin.com/company/x?a=1#b");
  for (const char* refused : {"http://www.linkedin.com/in/jane/", "https://user@www.linkedin.com/in/jane/",
                              "https://u:p@www.linkedin.com/", "https://notlinkedin.com/in/jane/", "/in/jane/",
                              "https://linkedin.com.evil.example/"}) {
    EXPECT_EQ(parse_linkedin_url(refused), std::nullopt) << refused;
  }
}

TEST(LinkedInArgsTest, CompanyUrlsGainOnePeopleSegment) {
  EXPECT_EQ(linkedin_company_url("https://www.linkedin.com/company/acme//", true),
            "https://www.linkedin.com/company/acme/people/");
  EXPECT_EQ(linkedin_company_url("https://www.linkedin.com/company/acme/people", true),
            "https://www.linkedin.com/company/acme/people");
  EXPECT_EQ(linkedin_company_url("acme", true), "https://www.linkedin.com/company/acme/people/");
  EXPECT_EQ(linkedin_company_url("acme", false), "https://www.linkedin.com/company/acme/");
  EXPECT_EQ(linkedin_company_url("https://www.linkedin.com/in/jane/", false), "https://www.linkedin.com/in/jane/");
  EXPECT_EQ(testing::error_of([] { linkedin_company_url("a.b", false); }), "invalid LinkedIn id: a.b");
}

TEST(LinkedInArgsTest, NumbersFollowTheIntegerAndWaitRules) {
  const struct {
    json value;
    std::int64_t num;
  } nums[] = {{0, 1}, {250, 100}, {5.0, 10}, {"5", 10}, {-4, 1}, {json(18446744073709551615ULL), 10}, {7, 7}};
  for (const auto& c : nums) EXPECT_EQ(linkedin_num({{"num", c.value}}), c.num) << c.value.dump();
  EXPECT_EQ(linkedin_num(json::object()), 10);

  const struct {
    json value;
    double seconds;
  } waits[] = {{0, 1}, {1000, 330}, {2.5, 2.5}, {"20", 30}, {12, 12}};
  for (const auto& c : waits) {
    EXPECT_DOUBLE_EQ(linkedin_wait_seconds({{"wait_seconds", c.value}}), c.seconds) << c.value.dump();
  }
  EXPECT_DOUBLE_EQ(linkedin_wait_seconds(json::object()), 30);

  const struct {
    json value;
    std::int64_t seconds;
  } timeouts[] = {{5, 10}, {-3, 10}, {30.5, 180}, {30.0, 180}, {1000, 600}, {"60", 180}, {60, 60}};
  for (const auto& c : timeouts) {
    EXPECT_EQ(linkedin_login_timeout_seconds({{"timeout_seconds", c.value}}), c.seconds) << c.value.dump();
  }
  EXPECT_EQ(linkedin_login_timeout_seconds(json::object()), 180);
}

// The set as the model sees it: ten tools in order, each with its schema.
TEST(LinkedInToolsTest, TheSetListsItsToolsInOrderWithTheirSchemas) {
  std::vector<std::string> names;
  for (const auto& tool : linkedin_tools(nullptr)) names.push_back(tool->name());
  EXPECT_EQ(names, (std::vector<std::string>{"search", "profile", "history", "company", "company_people",
                                             "related_people", "get_posts", "comment", "page_state",
                                             "wait_for_linkedin_login"}));
  EXPECT_EQ(names, std::vector<std::string>(kLinkedInToolOrder.begin(), kLinkedInToolOrder.end()));
  const auto tools = linkedin_tools(nullptr);
  EXPECT_NE(linkedin_tools(nullptr).front(), tools.front());  // two sets never share tool objects
  EXPECT_EQ(tools[0]->description(), "Search LinkedIn people, companies, or content matching `query`.");
  EXPECT_EQ(tools[0]->input_schema(),
            json::parse(R"({"type":"object","required":["query"],"properties":{
              "query":{"type":"string","maxLength":512},"result_type":{"type":"string"},
              "num":{"type":"integer","default":10,"minimum":1,"maximum":100},
              "wait_seconds":{"type":"number","default":30,"minimum":1,"maximum":330}}})"));
  EXPECT_EQ(tools[8]->input_schema(), json::parse(R"({"type":"object","properties":{
              "wait_seconds":{"type":"number","default":30,"minimum":1,"maximum":330}}})"));
  EXPECT_EQ(tools[9]->input_schema().at("properties").at("timeout_seconds").at("type"), "integer");
  EXPECT_FALSE(tools[9]->input_schema().contains("required"));
  for (const auto& tool : tools) EXPECT_FALSE(tool->works_without_browser()) << tool->name();
}

// Bad arguments fail before the browser is touched (the page is absent).
TEST(LinkedInToolsTest, ArgumentErrorsComeBeforeAnyPageStep) {
  testing::TempDir run;
  const agent::ToolContext context("linkedin-args", run.path());
  const auto call = [&](std::string_view name, const json& input) {
    for (const auto& tool : linkedin_tools(nullptr)) {
      if (tool->name() == name) return testing::error_of([&] { tool->call(input, context); });
    }
    return std::string("no tool");
  };
  const std::string long_query(513, 'q');
  std::string multibyte;
  for (int i = 0; i < 513; ++i) multibyte += "\xC3\xA9";
  const struct {
    std::string tool;
    json input;
    std::string error;
  } cases[] = {
      {"search", json::object(), "missing required argument: query"},
      {"search", {{"query", 5}}, "missing required argument: query"},
      {"search", {{"query", long_query}}, "query must contain at most 512 characters"},
      {"search", {{"query", multibyte}}, "query must contain at most 512 characters"},
      {"search", {{"query", "tea"}, {"result_type", "posts"}}, "unsupported LinkedIn search type: posts"},
      {"search", {{"query", "tea"}, {"result_type", "  "}}, "unsupported LinkedIn search type: "},
      {"profile", {{"profile", "a/b"}}, "invalid LinkedIn id: a/b"},
      {"history", {{"profile", "jane"}, {"section", " Skills "}}, "unsupported LinkedIn history section: skills"},
      {"history", {{"profile", "https://www.linkedin.com/company/acme/"}},
       "LinkedIn history URL must include /in/<id>"},
      {"company", {{"company", "   "}}, "missing required argument: company"},
      {"company_people", {{"company", "   "}}, "missing required argument: company"},
      {"related_people", json::object(), "missing required argument: target"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.input), c.error) << c.tool << " " << c.input.dump();
}

// The post reader and the comment action check every argument, every post
// address included, before the page (absent here) is touched.
TEST(LinkedInToolsTest, PostAndCommentArgumentsAreCheckedBeforeAnyPageStep) {
  bind_linkedin_site();
  testing::TempDir run;
  const agent::ToolContext context("linkedin-args", run.path());
  const auto call = [&](std::string_view name, const json& input) {
    for (const auto& tool : linkedin_tools(nullptr)) {
      if (tool->name() == name) return testing::error_of([&] { tool->call(input, context); });
    }
    return std::string("no tool");
  };
  const std::string post = "https://www.linkedin.com/feed/update/urn:li:activity:7001/";
  const std::string not_a_post = "LinkedIn get-posts requires a /posts/ or /feed/update/ URL";
  const std::string spaced = "comment text must be non-empty and have no leading or trailing whitespace";
  std::string longest;
  for (int i = 0; i < 10000; ++i) longest += "\xE4\xB8\xAD";
  const struct {
    std::string tool;
    json input;
    std::string error;
  } cases[] = {
      {"get_posts", json::object(), "missing required argument: posts"},
      {"get_posts", {{"posts", post}}, "missing required argument: posts"},
      {"get_posts", {{"posts", json::array()}}, "at least one --post is required"},
      // A bad element after a good one fails before the good one is opened.
      {"get_posts", {{"posts", {post, "   "}}}, "each --post must be a non-empty URL"},
      {"get_posts", {{"posts", {post, 7}}}, "each --post must be a non-empty URL"},
      {"get_posts", {{"posts", {post, "https://www.linkedin.com/in/jane-doe/"}}}, not_a_post},
      {"get_posts", {{"posts", {"7001"}}}, not_a_post},
      {"comment", {{"text", "Hi"}}, "missing required argument: post"},
      {"comment", {{"post", post}}, "missing required argument: text"},
      {"comment", {{"post", post}, {"text", 5}}, "missing required argument: text"},
      {"comment", {{"post", post}, {"text", " Hi"}}, spaced},
      {"comment", {{"post", post}, {"text", "Hi\n"}}, spaced},
      {"comment", {{"post", post}, {"text", "   "}}, spaced},
      {"comment", {{"post", post}, {"text", longest + "a"}}, "comment text must contain at most 10000 characters"},
      {"comment", {{"post", "http://www.linkedin.com/feed/update/urn:li:activity:1/"}, {"text", longest}}, not_a_post},
      {"comment", {{"post", "https://www.linkedin.com/posts/jane-doe_launch/"}, {"text", "Hi"}},
       "LinkedIn post URL is missing an activity id"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.input), c.error) << c.tool << " " << c.input.dump();
}

TEST(LinkedInArgsTest, PostAddressesActivityIdsAndOwnedPoints) {
  EXPECT_EQ(linkedin_post_url(" https://WWW.linkedin.com/feed/update/urn:li:activity:1/?x=1#c "),
            "https://www.linkedin.com/feed/update/urn:li:activity:1/?x=1#c");
  EXPECT_EQ(linkedin_post_url("https://de.linkedin.com/feed/update/urn:li:share:2/"),
            "https://de.linkedin.com/feed/update/urn:li:share:2/");
  for (const char* bad : {"https://www.linkedin.com/in/jane/", "https://example.com/posts/a-activity-1/",
                          "https://user:pw@www.linkedin.com/posts/a-activity-1/", "https://www.linkedin.com/feed/"}) {
    EXPECT_EQ(testing::error_of([&] { linkedin_post_url(bad); }),
              "LinkedIn get-posts requires a /posts/ or /feed/update/ URL")
        << bad;
  }

  const struct {
    const char* url;
    std::optional<std::string> id;
  } ids[] = {
      {"https://www.linkedin.com/posts/jane_launch-activity-123-AbCd/", "123"},
      {"https://www.linkedin.com/feed/update/urn:li:ugcPost:42/", "42"},
      {"https://www.linkedin.com/feed/update/urn:li:share:77/", "77"},
      // The first marker followed by a digit wins; a marker without one is passed over.
      {"https://www.linkedin.com/posts/activity-x/?u=urn:li:activity:9", "9"},
      {"https://www.linkedin.com/feed/update/urn:li:Activity:5/", std::nullopt},
      {"https://www.linkedin.com/posts/jane_launch/", std::nullopt},
  };
  for (const auto& c : ids) EXPECT_EQ(linkedin_activity_id(c.url), c.id) << c.url;

  const json ready = {{"ok", true}, {"hit_owned", true}, {"post_id", "7"}, {"x", 10}, {"y", 20.5}};
  EXPECT_EQ(owned_hit_point(ready, "7"), std::make_pair(10.0, 20.5));
  EXPECT_EQ(owned_hit_point(ready, "8"), std::nullopt);
  for (const char* key : {"ok", "hit_owned", "post_id", "x", "y"}) {
    json broken = ready;
    broken[key] = key == std::string("ok") || key == std::string("hit_owned") ? json("true") : json(nullptr);
    EXPECT_EQ(owned_hit_point(broken, "7"), std::nullopt) << key;
  }
  EXPECT_EQ(owned_hit_point(json::array(), "7"), std::nullopt);
}

// The built-in package as the runner sees it.
TEST(LinkedInPackageTest, TheManifestDeclaresTheSixteenTools) {
  const BuiltInSiteSkill* builtin = nullptr;
  for (const BuiltInSiteSkill& skill : builtin_site_skills()) {
    if (skill.id == kLinkedInSiteId) builtin = &skill;
  }
  ASSERT_NE(builtin, nullptr);
  const SiteSkillManifest manifest = parse_site_skill_manifest(builtin->manifest, "linkedin");
  EXPECT_EQ(manifest.name, "LinkedIn");
  EXPECT_EQ(manifest.domains, (std::vector<std::string>{"linkedin.com", "*.linkedin.com"}));
  EXPECT_TRUE(manifest.notes.empty());
  const nlohmann::ordered_json raw = nlohmann::ordered_json::parse(builtin->manifest);
  std::vector<std::string> names;
  std::vector<std::string> actions;
  for (const auto& [name, tool] : raw.at("browserTools").items()) {
    names.push_back(name);
    if (tool.value("action", false)) actions.push_back(name);
    EXPECT_EQ(tool.at("callable"), name);
    EXPECT_EQ(tool.at("binding"), "window.NorvaLinkedInPageScripts");
    EXPECT_EQ(tool.at("path"), "page_scripts.js");
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "pageState", "searchState", "searchResults", "scrollResults", "profileDetail",
                       "profileHistory", "companyDetail", "companyPeople", "relatedPeople", "postDetail", "comments",
                       "commentEditorTarget", "commentDraftState", "commentSubmitTarget", "renderedCommentState",
                       "scrollComments"}));
  EXPECT_EQ(actions, (std::vector<std::string>{"scrollResults", "scrollComments"}));
  EXPECT_EQ(raw.at("browserTools").at("searchState").at("description"),
            "After navigating to https://www.linkedin.com/search/results/<people|content|companies|all>/"
            "?keywords=<encoded-query>, verify the requested search route and report its result state. Login, "
            "authwall, challenge, rate-limit, query-mismatch, and unhydrated states are not empty results.");
  EXPECT_EQ(raw.at("browserTools").at("renderedCommentState").at("args").at("text").at("required"), true);
}

}  // namespace
}  // namespace norva::sites::linkedin
