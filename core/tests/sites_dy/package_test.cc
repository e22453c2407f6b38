#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sites/dy/site_facts.h"
#include "sites/site_skill.h"
#include "testing/test_env.h"

namespace norva::sites {
namespace {

using nlohmann::json;

TEST(DouyinPackageTest, TheBuiltInManifestDeclaresTheFourteenTools) {
  testing::TempHome home;
  testing::ScopedEnv no_root("NORVA_SITE_SKILLS_DIR");
  const SiteSkill skill = find_site_skill("dy");
  ASSERT_TRUE(std::holds_alternative<BuiltInSource>(skill.source));
  const SiteSkillManifest& manifest = skill.manifest;
  EXPECT_EQ(manifest.name, "Douyin");
  EXPECT_EQ(manifest.domains,
            (std::vector<std::string>{"douyin.com", "*.douyin.com", "iesdouyin.com", "*.iesdouyin.com"}));
  const std::map<std::string, std::string> descriptions = {
      {"pageState", "Read the current Douyin page, login, challenge, and hydration state."},
      {"searchInput", "Locate and inspect the Douyin search input."},
      {"selectSearchInput", "Select the current contents of the Douyin search input."},
      {"setSearchInput", "Set and submit the Douyin search input using the active page DOM."},
      {"searchState", "Read the active Douyin search route and result state."},
      {"videoCards", "Collect Douyin video cards across the current lazy result or author grid up to limit."},
      {"scrollFeed", "Scroll the current Douyin feed or grid by a bounded amount."},
      {"videoState", "Read hydration and identity state for the active Douyin video."},
      {"videoDetail", "Extract the active Douyin video metadata and media candidates."},
      {"comments", "Collect Douyin comments and expanded replies across the lazy comment panel up to limit."},
      {"scrollComments", "Scroll the active Douyin comment panel."},
      {"authorState",
       "Read hydration, challenge, login, and works-list error state for the current Douyin author page."},
      {"authorProfile", "Extract the current Douyin author profile and visible works."},
      {"refreshAuthorPosts", "Press 刷新 on the author works list after authorState reports posts_error."},
  };
  ASSERT_EQ(manifest.browser_tools.size(), 14u);
  std::vector<std::string> actions;
  for (const auto& [name, tool] : manifest.browser_tools) {
    ASSERT_TRUE(descriptions.contains(name)) << name;
    EXPECT_EQ(tool.description, descriptions.at(name));
    EXPECT_EQ(tool.binding, "window.NorvaDouyinPageScripts") << name;
    EXPECT_EQ(tool.callable, name);
    EXPECT_EQ(tool.path, "page_scripts.js");
    if (tool.action) actions.push_back(name);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"refreshAuthorPosts", "scrollComments", "scrollFeed",
                                               "selectSearchInput", "setSearchInput"}));
  EXPECT_EQ(manifest.browser_tools.at("setSearchInput").args.at("query").at("required"), true);
  EXPECT_EQ(manifest.browser_tools.at("searchState").args.at("query").at("required"), false);

  const std::string script = read_site_skill_resource(skill, "page_scripts.js");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(script, match, std::regex(R"(const MEDIA_HOST_SUFFIXES = (\[[^\]]*\]);)")));
  EXPECT_EQ(json::parse(match[1].str()).get<std::vector<std::string>>(), dy::douyin_media_hosts());
}

TEST(DouyinPackageTest, ALocalPackageReplacesTheBuiltInOne) {
  testing::TempDir root;
  testing::ScopedEnv env("NORVA_SITE_SKILLS_DIR", root.path().string());
  std::filesystem::create_directories(root.path() / "dy");
  const json manifest = {{"id", "dy"},
                         {"name", "Douyin (local)"},
                         {"domains", {"douyin.com"}},
                         {"notes", json::array()},
                         {"browserTools",
                          {{"pageState",
                            {{"description", "Local page state."},
                             {"path", "page_scripts.js"},
                             {"binding", "window.LocalDouyin"},
                             {"callable", "pageState"},
                             {"args", json::object()},
                             {"returns", {{"type", "object"}, {"description", "State."}}}}}}}};
  std::ofstream(root.path() / "dy" / "manifest.json") << manifest.dump();
  std::ofstream(root.path() / "dy" / "page_scripts.js") << "window.LocalDouyin = { pageState: () => ({}) };";
  const SiteSkill skill = find_site_skill("dy");
  EXPECT_TRUE(std::holds_alternative<LocalSource>(skill.source));
  EXPECT_EQ(skill.manifest.browser_tools.size(), 1u);
}

}  // namespace
}  // namespace norva::sites
