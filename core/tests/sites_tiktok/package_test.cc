#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sites/tiktok/tools/site_facts.h"
#include "sites/site_skill.h"
#include "testing/test_env.h"

namespace norva::sites {
namespace {

using nlohmann::json;

// The tools the TikTok tools call, with the descriptions the model reads.
TEST(TikTokPackageTest, TheBuiltInManifestDeclaresTheTwelveTools) {
  testing::TempHome home;
  testing::ScopedEnv no_root("NORVA_SITE_SKILLS_DIR");
  const SiteSkill skill = find_site_skill("tiktok");
  ASSERT_TRUE(std::holds_alternative<BuiltInSource>(skill.source));
  const SiteSkillManifest& manifest = skill.manifest;
  EXPECT_EQ(manifest.id, "tiktok");
  EXPECT_EQ(manifest.name, "TikTok");
  EXPECT_EQ(manifest.domains, (std::vector<std::string>{"tiktok.com", "*.tiktok.com"}));
  EXPECT_TRUE(manifest.notes.empty());

  const std::map<std::string, std::string> descriptions = {
      {"pageState", "Read the current TikTok page, login, challenge, and hydration state."},
      {"searchState",
       "Before accepting videoCards, verify the active TikTok search route and distinguish hydrated results or an "
       "explicit empty result from login, CAPTCHA, rate-limit, query-mismatch, and unhydrated states; blocked or "
       "unhydrated states are not empty results."},
      {"videoCards",
       "Collect TikTok video cards across the current lazy result or author grid up to limit. On search routes, call "
       "searchState first and accept an empty array only when it confirms an explicit empty result."},
      {"scrollFeed", "Scroll the current TikTok feed or grid by a bounded amount."},
      {"videoState", "Read hydration and identity state for the active TikTok video."},
      {"videoDetail", "Extract the active TikTok video metadata and media candidates."},
      {"playerPlayButton", "Locate the visible TikTok player play control."},
      {"commentActivation", "Locate the TikTok comment panel activation control."},
      {"comments", "Collect TikTok comments and expanded replies across the lazy comment panel up to limit."},
      {"scrollComments", "Scroll the active TikTok comment panel."},
      {"authorState", "Read hydration and challenge state for the current TikTok author page."},
      {"authorProfile", "Extract the current TikTok author profile and visible works."},
  };
  ASSERT_EQ(manifest.browser_tools.size(), 12u);
  std::vector<std::string> actions;
  for (const auto& [name, tool] : manifest.browser_tools) {
    ASSERT_TRUE(descriptions.contains(name)) << name;
    EXPECT_EQ(tool.description, descriptions.at(name));
    EXPECT_EQ(tool.path, "page_scripts.js") << name;
    EXPECT_EQ(tool.binding, "window.NorvaTikTokPageScripts") << name;
    EXPECT_EQ(tool.callable, name);
    for (const auto& [arg, declared] : tool.args.items()) {
      EXPECT_EQ(declared.at("required"), false) << name << "." << arg;
      EXPECT_TRUE(declared.at("description").is_string()) << name << "." << arg;
    }
    if (tool.action) actions.push_back(name);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"scrollComments", "scrollFeed"}));
  const auto& cards = manifest.browser_tools.at("videoCards");
  EXPECT_EQ(cards.returns, (json{{"type", "array"}, {"description", "Visible TikTok video cards."}}));
  EXPECT_EQ(cards.args.at("author_id"),
            (json{{"type", "string"}, {"required", false}, {"description", "Optional author handle filter."}}));
  EXPECT_EQ(manifest.browser_tools.at("searchState").args.at("query").at("type"), "string");
  EXPECT_EQ(manifest.browser_tools.at("authorProfile").args.at("limit").at("type"), "integer");
  EXPECT_EQ(manifest.browser_tools.at("pageState").args, json::object());
}

// The page script accepts media from the same hosts the archive saves from,
// less the site's own domain, which it admits only for play files.
TEST(TikTokPackageTest, ThePageScriptsMediaHostsAreTheArchivesLessTheSite) {
  testing::TempHome home;
  testing::ScopedEnv no_root("NORVA_SITE_SKILLS_DIR");
  const std::string script = read_site_skill_resource(find_site_skill("tiktok"), "page_scripts.js");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(script, match, std::regex(R"(const MEDIA_HOST_SUFFIXES = (\[[^\]]*\]);)")));
  const auto in_script = json::parse(match[1].str()).get<std::vector<std::string>>();
  std::vector<std::string> expected = tiktok::tiktok_media_hosts();
  std::erase(expected, "tiktok.com");
  EXPECT_EQ(in_script, expected);
  EXPECT_NE(script.find("window.NorvaTikTokPageScripts = {"), std::string::npos);
}

TEST(TikTokPackageTest, ALocalPackageReplacesTheBuiltInOne) {
  testing::TempDir root;
  testing::ScopedEnv env("NORVA_SITE_SKILLS_DIR", root.path().string());
  std::filesystem::create_directories(root.path() / "tiktok");
  const json manifest = {
      {"id", "tiktok"},
      {"name", "TikTok (local)"},
      {"domains", {"tiktok.com"}},
      {"notes", json::array()},
      {"browserTools",
       {{"pageState",
         {{"description", "Local page state."},
          {"path", "page_scripts.js"},
          {"binding", "window.LocalTikTok"},
          {"callable", "pageState"},
          {"args", json::object()},
          {"returns", {{"type", "object"}, {"description", "State."}}}}}}}};
  std::ofstream(root.path() / "tiktok" / "manifest.json") << manifest.dump();
  std::ofstream(root.path() / "tiktok" / "page_scripts.js") << "window.LocalTikTok = { pageState: () => ({}) };";
  const SiteSkill skill = find_site_skill("tiktok");
  EXPECT_TRUE(std::holds_alternative<LocalSource>(skill.source));
  EXPECT_EQ(skill.manifest.name, "TikTok (local)");
  EXPECT_EQ(skill.manifest.browser_tools.size(), 1u);
}

}  // namespace
}  // namespace norva::sites
