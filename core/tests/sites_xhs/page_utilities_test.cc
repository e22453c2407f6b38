#include "sites/site_browser_tool.h"
#include "sites/xhs/page.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "sites/site_skill.h"
#include "sites/xhs/xhs.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

TEST(XhsPackageTest, TheBuiltInPackageIsValidAndDeclaresTheDriverTools) {
  testing::TempHome home;
  testing::ScopedEnv no_root("NORVA_SITE_SKILLS_DIR");
  const SiteSkillManifest xhs = find_site_skill("xhs").manifest;
  EXPECT_EQ(xhs.id, "xhs");
  EXPECT_EQ(xhs.name, "Xiaohongshu");
  EXPECT_EQ(xhs.domains, (std::vector<std::string>{"xiaohongshu.com", "*.xiaohongshu.com", "xhslink.com",
                                                   "*.xhslink.com"}));
  EXPECT_EQ(xhs.notes, std::vector<std::string>{"knowledge.md"});
  ASSERT_EQ(xhs.browser_tools.size(), 33u);
  std::vector<std::string> actions;
  for (const auto& [name, tool] : xhs.browser_tools) {
    EXPECT_EQ(tool.path, "page_scripts.js") << name;
    EXPECT_EQ(tool.binding, "NorvaXhsPageScripts") << name;
    EXPECT_EQ(tool.callable, name);
    if (tool.action) actions.push_back(name);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"expandCommentReplies", "scrollFeed", "scrollInNote",
                                               "selectSearchInput", "setSearchInput"}));
  EXPECT_EQ(xhs.browser_tools.at("searchCards").returns.at("type"), "array");
  EXPECT_EQ(xhs.browser_tools.at("setSearchInput").args.at("query").at("required"), true);

  const SiteSkill skill = find_site_skill("xhs");
  const std::string knowledge = read_site_skill_resource(skill, "knowledge.md");
  EXPECT_TRUE(knowledge.starts_with("# Xiaohongshu Macro-Agent Knowledge\n"));
  for (const char* section : {"## Runtime Assumption", "## Macro-First Rule", "## Anti-Bot / Rate-Limit Guardrails",
                              "## Rate-Limit Recovery", "## Login Detection", "## Tool Use",
                              "## Artifact-First Reasoning", "## Evidence Rules"}) {
    EXPECT_NE(knowledge.find(std::string(section) + "\n"), std::string::npos) << section;
  }
  const std::string script = read_site_skill_resource(skill, "page_scripts.js");
  EXPECT_NE(script.find("const NorvaXhsPageScripts"), std::string::npos);
  EXPECT_NE(script.find("browserAction"), std::string::npos);
}

TEST(XhsPageUtilitiesTest, NoteIdFromUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.xiaohongshu.com/explore/abc?xsec_token=t#c", "abc"},
      {"https://www.xiaohongshu.com/explore/abc/", "abc"},
      {"https://www.xiaohongshu.com/search_result/def?keyword=k", "def"},
      {"https://www.xiaohongshu.com/search_result?keyword=k", ""},
      {"https://www.xiaohongshu.com/discovery/item/abc", "abc"},
      {"https://www.xiaohongshu.com/discovery/item/abc?source=share", "abc"},
      {"https://www.xiaohongshu.com/discovery/item", ""},
      {"https://www.xiaohongshu.com/user/profile/5f00", ""},
      {"https://www.xiaohongshu.com/explore", ""},
      {"/explore/xyz", "xyz"},
      {"", ""},
  };
  for (const auto& [url, id] : cases) EXPECT_EQ(note_id_from_url(url), id) << url;
  EXPECT_EQ(note_id_of_xhs_url("https://www.xiaohongshu.com/explore/q"), "q");
}

TEST(XhsPageUtilitiesTest, BoardAndQueryMatching) {
  EXPECT_TRUE(url_shows_board("https://www.xiaohongshu.com/board/12?source=x", "12"));
  EXPECT_TRUE(url_shows_board("https://www.xiaohongshu.com/board/12#top", "12"));
  EXPECT_TRUE(url_shows_board("https://www.xiaohongshu.com/board/12", "12"));
  EXPECT_FALSE(url_shows_board("https://www.xiaohongshu.com/board/123", "12"));
  EXPECT_FALSE(url_shows_board("https://www.xiaohongshu.com/board/12/notes", "12"));
  EXPECT_FALSE(url_shows_board("https://www.xiaohongshu.com/board/12", ""));
  // Only the first occurrence counts.
  EXPECT_FALSE(url_shows_board("https://www.xiaohongshu.com/board/123/x/board/12", "12"));

  EXPECT_TRUE(url_has_query_pair("https://h/p?tab=fav&x=1", "tab", "fav"));
  EXPECT_TRUE(url_has_query_pair("https://h/p?x=1&tab=fav#tab=other", "tab", "fav"));
  EXPECT_FALSE(url_has_query_pair("https://h/p?x=1#tab=fav", "tab", "fav"));
  EXPECT_FALSE(url_has_query_pair("https://h/p?tab=fav2", "tab", "fav"));
  EXPECT_FALSE(url_has_query_pair("https://h/p?tab=%66av", "tab", "fav"));
  EXPECT_FALSE(url_has_query_pair("https://h/p/tab=fav", "tab", "fav"));
}

TEST(XhsPageUtilitiesTest, LayoutSignatures) {
  EXPECT_EQ(item_layout_signature({json{{"text", "A"}, {"x", 10.6}, {"y", 20}}, json{{"x", "7"}}}), "A@11,20|@0,0");
  EXPECT_EQ(item_layout_signature({json{{"text", 5}, {"x", -2.5}, {"y", 1e300}},
                                   json{{"x", std::numeric_limits<std::uint64_t>::max()}, {"y", -1e300}}}),
            "@-3,9223372036854775807|@9223372036854775807,-9223372036854775808");
  EXPECT_EQ(item_layout_signature({}), "");
  EXPECT_EQ(album_layout_signature({json{{"board_id", "b1"}, {"x", 1}, {"y", 2}, {"in_view", true}},
                                    json{{"board_id", "b2"}, {"x", 3}, {"y", 4}, {"in_view", false}},
                                    json{{"board_id", "b3"}, {"x", 5.5}, {"y", 6}, {"in_view", true}},
                                    json{{"board_id", "b4"}, {"x", 7}, {"y", 8}}}),
            "b1@1,2|b3@6,6");
  EXPECT_EQ(xhs_subtab_signature({json{{"in_view", true}}}), "@0,0");
  EXPECT_EQ(xhs_subtab_signature({json{{"text", "笔记・3"}, {"x", 1}, {"y", 2}}, json{{"text", "专辑・7"}, {"x", 9}}}),
            "笔记・3@1,2|专辑・7@9,0");
}

TEST(XhsPageUtilitiesTest, FailureObjectsListsAndNumbers) {
  EXPECT_EQ(xhs_failure_json("card_not_found", json{{"ok", false}, {"error", "card_zero_sized"}}),
            (json{{"ok", false}, {"reason", "card_not_found"}, {"error", "card_zero_sized"}}));
  EXPECT_EQ(xhs_script_failure("profile_not_open", json{{"error", 3}}),
            (json{{"ok", false}, {"reason", "profile_not_open"}, {"error", ""}}));
  EXPECT_EQ(xhs_failure_json("x", json::array()), (json{{"ok", false}, {"reason", "x"}, {"error", ""}}));

  EXPECT_EQ(non_blank_strings({json(" a "), json(""), json(" \t\u3000"), json(1), json(nullptr), json("b")}),
            (std::vector<std::string>{" a ", "b"}));

  const json object = {{"n", -3}, {"f", 1.5}, {"s", "4"}, {"nan", json(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_EQ(json_f64_or(object, "n", 9), -3);
  EXPECT_EQ(json_f64_or(object, "f", 9), 1.5);
  EXPECT_EQ(json_f64_or(object, "s", 9), 9);
  EXPECT_EQ(json_f64_or(object, "missing", 9), 9);
  EXPECT_EQ(json_f64_or(json::array(), "n", 9), 9);

  for (const auto& [value, kind] : std::vector<std::pair<json, std::string>>{{json(nullptr), "null"},
                                                                             {json(true), "bool"},
                                                                             {json(1), "number"},
                                                                             {json(1.5), "number"},
                                                                             {json("s"), "string"},
                                                                             {json::array(), "array"},
                                                                             {json::object(), "object"}}) {
    EXPECT_EQ(page_result_kind(value), kind);
  }
}

TEST(XhsPageUtilitiesTest, TheGuardTestsTheHostNotTheText) {
  for (const char* url : {"https://www.xiaohongshu.com/explore", "https://xiaohongshu.com/", "http://edith.xiaohongshu.com/x",
                          "https://WWW.XIAOHONGSHU.COM/explore"}) {
    EXPECT_TRUE(url_on_xhs_site(url)) << url;
  }
  for (const char* url : {"https://evil.test/?next=https://www.xiaohongshu.com/explore",
                          "https://evil.test/xiaohongshu.com/explore", "https://xiaohongshu.com.evil.test/",
                          "https://notxiaohongshu.com/", "about:blank", ""}) {
    EXPECT_FALSE(url_on_xhs_site(url)) << url;
  }
}

TEST(XhsPageUtilitiesTest, TheSharedSlotIsReplacedWholeUnderItsLock) {
  media::image::SharedString slot;
  EXPECT_EQ(media::image::get_shared_string(slot), "");
  set_shared_string(slot, "note-1");
  EXPECT_EQ(media::image::get_shared_string(slot), "note-1");
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&slot, i] {
      for (int n = 0; n < 200; ++n) set_shared_string(slot, std::string(64, static_cast<char>('a' + i)));
    });
  }
  writers.clear();
  const std::string last = media::image::get_shared_string(slot);
  ASSERT_EQ(last.size(), 64u);
  EXPECT_EQ(last, std::string(64, last.front()));
  set_shared_string(slot, "");
  EXPECT_EQ(media::image::get_shared_string(slot), "");
}

TEST(XhsPageUtilitiesTest, TheContextNeedsAPage) {
  const XhsPageContext context;
  EXPECT_EQ(testing::error_of([&] { xhs_current_url(context, kNoStop); }), "Xiaohongshu page context has no page session");
  EXPECT_EQ(xhs_timing().login_state_wait, std::chrono::seconds(6));
  EXPECT_EQ(xhs_timing().login_state_poll, std::chrono::milliseconds(200));
  EXPECT_EQ(xhs_timing().guard_navigation, std::chrono::seconds(15));
}

}  // namespace
}  // namespace norva::sites::xhs
