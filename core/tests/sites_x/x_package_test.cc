#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sites/site_skill.h"
#include "sites/x/x.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites::x {
namespace {

using nlohmann::ordered_json;

// The tools the X tools call by name, in manifest order, with the text the
// model reads.
const std::pair<std::string, std::string> kTools[] = {
    {"pageState", "Read the current X route, login gate, challenge, rate-limit, and hydration state."},
    {"sourceSurfaceState", "Read internal search/profile restoration identity, scroll position, and stable post anchors without changing the page."},
    {"searchState", "Verify the active X search route, selected tab, and hydrated results. filter is top, latest, people, media, or lists. Login, challenge, consent, rate-limit, query mismatch, filter mismatch, and unhydrated states are not empty results."},
    {"searchResults", "Collect visible X post search results across lazy-scroll pages up to limit."},
    {"searchPeople", "Collect visible account rows in the primary column of an X People search, up to limit."},
    {"searchMedia", "Collect visible photo and video tiles in the primary column of an X Media search, up to limit."},
    {"searchLists", "Collect visible list rows in the primary column of an X Lists search, up to limit. Each row's destination is read from the control that navigates to /i/lists/<id>."},
    {"scrollResults", "Scroll an X search surface by one bounded viewport step."},
    {"profileDetail", "Extract the active X profile identity, selected timeline tab, biography, visible counts, and whether the header shows Following."},
    {"profilePosts", "Collect posts across the active X profile timeline up to limit."},
    {"scrollPosts", "Scroll an X profile timeline by one bounded viewport step."},
    {"postCardTarget", "Locate an X timeline post by stable status id and return owned geometry for a trusted click on its visible timestamp link; never navigates by itself."},
    {"postOpenState", "Verify that a timeline click opened the expected X status and that its root article is hydrated."},
    {"postDetail", "Extract the active X post, author, text, media, publication time, and visible metrics."},
    {"comments", "Collect visible replies on the active X post up to limit; never replies, likes, reposts, follows, or submits anything."},
    {"scrollComments", "Scroll the active X conversation by one bounded step to hydrate more replies."},
    {"replyEditorTarget", "Inspect the verified active conversation and return owned pointer geometry for its single visible reply editor; never focuses or types."},
    {"replyDraftState", "Read the draft and focus state of the verified active post reply editor."},
    {"likeTarget", "Inspect the active post's own Like control and return owned pointer geometry. Never clicks. liked is true when the control is already the Unlike button."},
    {"followTarget", "Inspect the profile header Follow control for the requested username and return owned pointer geometry. Ignores Follow buttons inside account suggestion cells. Never clicks."},
    {"replySubmitTarget", "Inspect the verified composer and return owned pointer geometry for its enabled Reply control; never clicks."},
    {"renderedReplyState", "Verify an exact rendered reply by the signed-in account inside the active conversation."},
    {"timelineState", "Report whether the current X page is a home, search, or profile timeline rather than a post permalink."},
    {"feedState", "Verify the X home timeline and its selected tab. tab is the visible label, such as For you or Following. Login, challenge, rate-limit, a missing tab, and an unhydrated timeline are not empty results."},
    {"feedTabTarget", "Return owned pointer geometry for one visible X home tab. Never clicks."},
    {"feedPosts", "Collect visible posts in the X home timeline up to limit."},
    {"streamReplyTarget", "Inspect the reply icon on one post already visible in the home, search, or profile timeline. Never clicks and never opens the post URL."},
    {"overlayReplyEditorTarget", "Inspect the single visible reply overlay composer for the timeline post that was just opened. Never focuses or types."},
    {"overlayReplyDraftState", "Read the draft and focus state of the visible reply overlay editor."},
    {"overlayReplySubmitTarget", "Inspect the Reply button inside the visible reply overlay. Never clicks."},
    {"overlayCloseTarget", "Inspect the close control of the visible reply overlay. Never clicks."},
    {"homeLinkTarget", "Inspect the left-nav Home link. Never clicks. Clicking it from another X page opens home; clicking it on home scrolls the timeline back to the composer."},
    {"postComposerTarget", "Inspect the home timeline's inline post editor and return owned pointer geometry. Ignores dialogs and the compose URL. Never focuses or types."},
    {"postDraftState", "Read the draft and focus state of the home timeline's inline post editor."},
    {"postSubmitTarget", "Inspect the Post button on the home timeline's inline composer. Never clicks."},
    {"postCloseTarget", "The home inline composer has no close control. Returns not found so a failed draft is left in place."},
    {"renderedPostState", "Find visible posts by the signed-in account whose text exactly matches the requested post."},
    {"overlayClosed", "Report whether the reply overlay is gone and the page has returned to the timeline path it started on."},
    {"streamNameTarget", "Inspect a person's name link in the current home, search, or profile timeline. Never moves the pointer."},
    {"hoverCardState", "Read the visible hover card for one username, including bio, counts, and whether the account is already followed. Never clicks."},
    {"hoverFollowTarget", "Inspect the Follow control inside the visible hover card for one username. Never clicks."},
    {"hoverDismissTarget", "Return a pointer position on the Home navigation link, away from profile names, so a hover card can close. Never moves the pointer."},
    {"hoverCardPresence", "Report whether a visible profile hover card is open."},
    {"navLinkTarget", "Inspect a left-nav link: notifications, profile, or home. Never clicks."},
    {"notificationsState", "Verify the X notifications timeline and its selected tab. tab is all or mentions. Login, challenge, rate-limit, and a missing tab are not empty results."},
    {"notificationsTabTarget", "Return owned pointer geometry for the All or Mentions tab on the notifications page. Never clicks."},
    {"notificationItems", "Collect visible notification rows: replies, mentions, likes, and grouped follows."},
    {"followersState", "Verify the signed-in account's Followers page. An empty or logged-out page is not a successful empty list."},
    {"followersLinkTarget", "Inspect the signed-in profile's Followers count link. Never clicks. On X that count opens Verified Followers."},
    {"followersTabTarget", "Inspect the Followers tab, not Verified Followers. Never clicks."},
    {"followBackCandidates", "Collect visible Followers rows whose button still says Follow back."},
};

std::string_view builtin_manifest_text() {
  for (const BuiltInSiteSkill& skill : builtin_site_skills()) {
    if (skill.id == kXSiteId) return skill.manifest;
  }
  return {};
}

TEST(XPackageTest, TheBuiltInManifestDeclaresTheFiftyOneToolsInOrder) {
  const ordered_json manifest = ordered_json::parse(builtin_manifest_text());
  EXPECT_EQ(manifest.at("id"), "x");
  EXPECT_EQ(manifest.at("name"), "X");
  EXPECT_EQ(manifest.at("domains"), ordered_json({"x.com", "*.x.com", "twitter.com", "*.twitter.com"}));
  EXPECT_EQ(manifest.at("notes"), ordered_json::array());
  const ordered_json& tools = manifest.at("browserTools");
  ASSERT_EQ(tools.size(), std::size(kTools));
  std::size_t index = 0;
  for (const auto& [name, tool] : tools.items()) {
    EXPECT_EQ(name, kTools[index].first) << index;
    EXPECT_EQ(tool.at("description"), kTools[index].second) << name;
    EXPECT_EQ(tool.at("path"), "page_scripts.js") << name;
    EXPECT_EQ(tool.at("binding"), "window.NorvaXPageScripts") << name;
    EXPECT_EQ(tool.at("callable"), name == "postCardTarget" ? "postLinkTarget" : name) << name;
    const bool scroll = name == "scrollResults" || name == "scrollPosts" || name == "scrollComments";
    EXPECT_EQ(tool.contains("action"), scroll) << name;
    if (scroll) {
      EXPECT_EQ(tool.at("action"), true) << name;
    }
    for (const auto& [arg, declared] : tool.at("args").items()) {
      EXPECT_TRUE(declared.at("type").is_string() && declared.at("required").is_boolean() && declared.at("description").is_string())
          << name << "." << arg;
    }
    ++index;
  }
  EXPECT_EQ(tools.at("postCardTarget").at("args").at("id").at("required"), true);
  EXPECT_EQ(tools.at("searchState").at("args").at("filter").at("required"), false);
  EXPECT_EQ(tools.at("searchResults").at("returns").at("type"), "array");
  EXPECT_FALSE(tools.contains("searchInputTarget"));
}

TEST(XPackageTest, TheBuiltInPackagePassesTheChecksAndALocalOneReplacesIt) {
  testing::TempHome home;
  testing::TempDir skills;
  testing::ScopedEnv env{"NORVA_SITE_SKILLS_DIR", skills.path().string()};
  const SiteSkill builtin = find_site_skill("x");
  EXPECT_EQ(builtin.manifest.browser_tools.size(), 51u);
  std::vector<std::string> ids;
  for (const SiteSkillManifest& manifest : scan_site_skills()) ids.push_back(manifest.id);
  EXPECT_NE(std::ranges::find(ids, "x"), ids.end());

  std::filesystem::create_directories(skills.path() / "x");
  ordered_json local = ordered_json::parse(builtin_manifest_text());
  local["name"] = "My X";
  fs::write_file_atomic(skills.path() / "x" / "manifest.json", local.dump(2));
  fs::write_file_atomic(skills.path() / "x" / "page_scripts.js", "window.NorvaXPageScripts = {};");
  EXPECT_EQ(find_site_skill("x").manifest.name, "My X");
}

}  // namespace
}  // namespace norva::sites::x
