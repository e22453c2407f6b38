#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/instagram/hosts.h"
#include "sites/site_skill.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites::instagram {
namespace {

using nlohmann::json;

// The built-in package as the runner sees it: its manifest text and files.
const BuiltInSiteSkill& builtin_instagram() {
  for (const BuiltInSiteSkill& skill : builtin_site_skills()) {
    if (skill.id == kInstagramSiteId) return skill;
  }
  throw std::runtime_error("no built-in instagram package");
}

TEST(InstagramPackageTest, TheManifestDeclaresTheTwentyFourTools) {
  // The manifest's own key order.
  const nlohmann::ordered_json raw = nlohmann::ordered_json::parse(builtin_instagram().manifest);
  const SiteSkillManifest manifest = parse_site_skill_manifest(builtin_instagram().manifest, "instagram");
  EXPECT_EQ(manifest.id, "instagram");
  EXPECT_EQ(manifest.name, "Instagram");
  EXPECT_EQ(manifest.domains, (std::vector<std::string>{"instagram.com", "*.instagram.com"}));
  EXPECT_EQ(manifest.notes, std::vector<std::string>{"knowledge.md"});

  // Manifest order, the returns type and the text the model reads.
  const struct {
    std::string name;
    std::string returns;
    std::string description;
  } tools[] = {
      {"loginState", "object",
       "Read whether the current Instagram tab is signed in, signed out, or not yet hydrated. Signed in is the Messages nav link. Signed out is the homepage password form or a Log In link to /accounts/login."},
      {"pageState", "object",
       "Read the current Instagram route, authentication gate, challenge, rate-limit, and hydration state."},
      {"searchState", "object",
       "After navigating to https://www.instagram.com/explore/search/keyword/?q=<encoded-query>, verify the active keyword search surface and distinguish results, an explicit empty state, and login or challenge gates. If that route is unavailable, navigate to the homepage, use openSearch/setSearchQuery, then verify again."},
      {"openSearch", "object",
       "Locate the homepage Search control (magnifying glass) so the host can open the account suggestion panel. Returns already_open when the search input is visible."},
      {"accountSuggestions", "object",
       "Read Instagram account suggestions from the open search dropdown, in visual order. Does not open profiles or follow anyone."},
      {"setSearchQuery", "object",
       "Set a query in the visible Instagram search input and dispatch input events; this never follows, likes, comments, or sends messages."},
      {"clickResult", "object",
       "Locate one Instagram search-grid card by shortcode and return the center of its visible video or image for a native click. Does not navigate."},
      {"commentState", "object",
       "Read whether the open Instagram overlay has mounted comments and a playable video URL. Used to avoid closing the overlay before those regions hydrate."},
      {"closeOverlay", "object",
       "Locate the visible Close control on the current Instagram post overlay."},
      {"searchResults", "array",
       "Collect Instagram profile, hashtag, location, post, or reel search candidates across lazy-scroll pages up to limit."},
      {"scrollResults", "object",
       "Scroll an Instagram search surface by one bounded viewport step to hydrate more candidates."},
      {"profileDetail", "object",
       "Extract the active Instagram profile, biography, visible counts, external URL, and canonical identity. Includes private and private_notice when the locked profile empty state is visible."},
      {"profilePosts", "array",
       "Collect post and reel cards across the active Instagram profile's lazy grid up to limit. Grid order is not recency evidence because pinned posts may appear first; open selected cards and use postDetail.published_at before making recency claims."},
      {"scrollPosts", "object",
       "Scroll an Instagram profile grid by one bounded step to hydrate more posts and reels."},
      {"postCardTarget", "object",
       "Locate an Instagram post or Reel card and return geometry for a trusted native click without invoking its anchor navigation."},
      {"postOpenState", "object",
       "Verify that the expected Instagram post or Reel opened and report login, challenge, or rate-limit gates."},
      {"closePostTarget", "object",
       "Locate the close control for an Instagram post dialog so the native host can click it and return to the originating list."},
      {"postDetail", "object",
       "Extract the active Instagram post or reel, caption, author, media, publication time, and visible engagement metadata."},
      {"comments", "array",
       "Collect comments and expanded replies across the active Instagram post or reel up to limit; never likes, replies, or submits anything."},
      {"scrollComments", "object",
       "Load the next bounded batch of Instagram comments and collapsed replies using read-only expansion controls."},
      {"commentEditorTarget", "object",
       "Inspect the verified active post and return owned pointer geometry for its visible comment editor; never focuses or types."},
      {"commentDraftState", "object",
       "Read the draft and focus state of the verified active post comment editor."},
      {"commentSubmitTarget", "object",
       "Inspect the verified editor scope and return owned pointer geometry for its enabled Post control; never clicks."},
      {"renderedCommentState", "object",
       "Count exact rendered comment text inside the verified active post for one-shot reconciliation."},
  };
  ASSERT_EQ(manifest.browser_tools.size(), 24u);
  std::vector<std::string> order;
  for (const auto& [name, tool] : raw.at("browserTools").items()) order.push_back(name);
  ASSERT_EQ(order.size(), std::size(tools));
  for (std::size_t i = 0; i < std::size(tools); ++i) {
    const auto& want = tools[i];
    EXPECT_EQ(order[i], want.name);
    const BrowserToolDefinition& tool = manifest.browser_tools.at(want.name);
    EXPECT_EQ(tool.description, want.description) << want.name;
    EXPECT_EQ(tool.path, "page_scripts.js") << want.name;
    EXPECT_EQ(tool.binding, "window.NorvaInstagramPageScripts") << want.name;
    EXPECT_EQ(tool.callable, want.name);
    EXPECT_EQ(tool.returns.at("type"), want.returns) << want.name;
    EXPECT_TRUE(tool.args.is_object()) << want.name;
    const bool action = want.name == "setSearchQuery" || want.name == "scrollResults" ||
                        want.name == "scrollPosts" || want.name == "scrollComments";
    EXPECT_EQ(tool.action, action) << want.name;
    EXPECT_EQ(raw["browserTools"][want.name].contains("action"), action) << want.name;
  }
  EXPECT_EQ(manifest.browser_tools.at("renderedCommentState").args,
            (json{{"shortcode", {{"type", "string"}, {"required", true},
                                 {"description", "Expected active post or Reel shortcode."}}},
                  {"text", {{"type", "string"}, {"required", true}, {"description", "Exact comment text."}}}}));
  EXPECT_EQ(manifest.browser_tools.at("loginState").args, json::object());
}

TEST(InstagramPackageTest, TheNotesHaveTheirEightSections) {
  const std::string notes = read_site_skill_resource(find_site_skill("instagram"), "knowledge.md");
  EXPECT_EQ(notes.rfind("# Instagram research workflow\n", 0), 0u);
  std::vector<std::string> sections;
  std::size_t at = 0;
  while ((at = notes.find("\n## ", at)) != std::string::npos) {
    at += 4;
    sections.push_back(notes.substr(at, notes.find('\n', at) - at));
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"Search and gates", "Candidate selection",
                                                "Public content and login overlays", "Login",
                                                "Pagination and stopping", "Post assets", "Explicit comments",
                                                "Profile Reel view readings"}));
  EXPECT_NE(notes.find("https://www.instagram.com/explore/search/keyword/?q=<encoded-query>"), std::string::npos);
  // The site's notes carry the package's.
  EXPECT_NE(load_site_skill_notes("instagram", "base").find("Instagram research workflow"), std::string::npos);
}

TEST(InstagramPackageTest, ALocalPackageReplacesTheBuiltInOne) {
  testing::TempHome home;
  testing::TempDir root;
  testing::ScopedEnv env("NORVA_SITE_SKILLS_DIR", root.path().string());
  EXPECT_TRUE(std::holds_alternative<BuiltInSource>(find_site_skill("instagram").source));
  const auto dir = root.path() / "instagram";
  std::filesystem::create_directories(dir);
  json manifest = json::parse(builtin_instagram().manifest);
  manifest["name"] = "Instagram (local)";
  fs::write_file_atomic(dir / "manifest.json", manifest.dump(2));
  fs::write_file_atomic(dir / "page_scripts.js", "window.NorvaInstagramPageScripts = {};");
  fs::write_file_atomic(dir / "knowledge.md", "# Local notes\n");
  const SiteSkill local = find_site_skill("instagram");
  EXPECT_TRUE(std::holds_alternative<LocalSource>(local.source));
  EXPECT_EQ(local.manifest.name, "Instagram (local)");
}

}  // namespace
}  // namespace norva::sites::instagram
