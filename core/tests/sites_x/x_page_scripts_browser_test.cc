#include <gtest/gtest.h>

#include "sites/browser_tool.h"
#include "sites/site_skill.h"
#include "testing/error_text.h"
#include "util/stop.h"
#include "x_page_fixture.h"

namespace norva::sites::x {
namespace {

using nlohmann::json;
using testing::error_of;

std::string builtin_page_scripts() {
  for (const BuiltInSiteSkill& skill : builtin_site_skills()) {
    if (skill.id != "x") continue;
    for (const BuiltInSiteResource& resource : skill.resources) {
      if (resource.name == "page_scripts.js") return std::string(resource.text);
    }
  }
  return {};
}

// The script with its private helpers also published, for the helper tables,
// after the prelude as the page program declares it.
std::string script_with_helpers() {
  std::string script = builtin_page_scripts();
  const std::string marker = "window.NorvaXPageScripts = Object.freeze({";
  const auto at = script.find(marker);
  if (at == std::string::npos) return {};
  script.insert(at,
                "window.NorvaXHelpers = { cleanText, editableText, normalizeLabel, xUrl, statusIdentity, "
                "profileUsername, profileRoute, searchFilterFromHref, metric, parseTweet, parseUserCell };\n");
  return "(() => {\n" + std::string(page_script_prelude()) + "\n" + script + "\n})()";
}

std::vector<std::string> ids_of(const json& records, const char* key = "id") {
  std::vector<std::string> out;
  for (const json& record : records) out.push_back(record.at(key).get<std::string>());
  return out;
}

TEST_F(XPageScriptsTest, HelperTables) {
  open("/home");
  const std::string script = script_with_helpers();
  ASSERT_FALSE(script.empty());
  page_->evaluate(script, kNoStop);
  const auto eval = [&](const std::string& expression) {
    return page_->evaluate("(() => { const h = window.NorvaXHelpers; return " + expression + "; })()", kNoStop);
  };

  EXPECT_EQ(eval(R"(h.cleanText(" a\u00a0 b \n\n\n\n c "))"), "a b\n\nc");
  EXPECT_EQ(eval(R"(h.cleanText(" a\u00a0 b \n\n\n\n c ", 3))"), "a b");
  EXPECT_EQ(eval("h.cleanText(undefined)"), "");
  EXPECT_EQ(eval(R"(h.normalizeLabel(" For_you "))"), "foryou");

  const std::pair<std::string, std::string> urls[] = {
      {"https://twitter.com/alice/status/1?s=20&ref=home&t=abc#reply", "https://x.com/alice/status/1?s=20&t=abc"},
      {"https://mobile.x.com/alice", "https://x.com/alice"},
      {"/alice/status/1", "https://x.com/alice/status/1"},
      {"http://x.com/alice", ""},
      {"https://me@x.com/alice", ""},
      {"https://example.com/alice/status/1", ""},
      {"https://notx.com/alice", ""},
  };
  for (const auto& [input, expected] : urls) EXPECT_EQ(eval("h.xUrl(" + json(input).dump() + ")"), expected) << input;

  EXPECT_EQ(eval(R"(h.statusIdentity("https://x.com/i/web/status/123"))"), (json{{"username", "i"}, {"id", "123"}}));
  EXPECT_EQ(eval(R"(h.statusIdentity("https://x.com/Alice/Status/9"))"), (json{{"username", "alice"}, {"id", "9"}}));
  EXPECT_EQ(eval(R"(h.statusIdentity("https://x.com/alice/status/123/photo/1"))"), nullptr);
  EXPECT_EQ(eval(R"(h.statusIdentity("https://x.com/alice/status/12a"))"), nullptr);

  for (const auto& [path, expected] :
       std::vector<std::pair<std::string, std::string>>{{"/home", ""}, {"/explore", ""}, {"/i", ""},
                                                        {"/Alice_1", "alice_1"}, {"/alice/likes", ""}}) {
    EXPECT_EQ(eval("h.profileUsername(" + json(path).dump() + ")"), expected) << path;
  }
  EXPECT_EQ(eval(R"(h.profileRoute("/alice/likes"))"), (json{{"username", "alice"}, {"tab", "likes"}}));
  EXPECT_EQ(eval(R"(h.profileRoute("/alice/with_replies"))"), (json{{"username", "alice"}, {"tab", "replies"}}));
  EXPECT_EQ(eval(R"(h.profileRoute("/Alice"))"), (json{{"username", "alice"}, {"tab", "posts"}}));
  EXPECT_EQ(eval(R"(h.profileRoute("/alice/followers"))"), nullptr);
  EXPECT_EQ(eval(R"(h.profileRoute("/home"))"), nullptr);

  const std::pair<std::string, json> metrics[] = {
      {"1.2K", 1200}, {"1,234", 1234}, {"5万", 50000}, {"3 M", 3000000}, {"2亿", 200000000}, {"7b", 7000000000},
      {"no digits", nullptr}, {"12 Bookmarks", 12}, {"4 Members", 4},
  };
  for (const auto& [text, expected] : metrics) EXPECT_EQ(eval("h.metric(" + json(text).dump() + ")"), expected) << text;

  for (const auto& [href, filter] : std::vector<std::pair<std::string, std::string>>{
           {"/search?q=a", "top"}, {"/search?q=a&f=live", "latest"}, {"/search?q=a&f=user", "people"},
           {"/search?q=a&f=list", "lists"}, {"/search?q=a&f=media", "media"}, {"/search?q=a&f=odd", ""}}) {
    EXPECT_EQ(eval("h.searchFilterFromHref(" + json(href).dump() + ")"), filter) << href;
  }

  // A post record of an /i/web/status/ card links to /i/status/<id>; a card
  // without a timestamp link takes its identity from its first status link.
  EXPECT_EQ(eval(R"((() => {
      const card = document.createElement('article');
      card.innerHTML = '<a href="/i/web/status/123">open</a><div data-testid="tweetText">t</div>';
      document.body.append(card);
      const record = h.parseTweet(card, 2);
      card.remove();
      return [record.id, record.url, record.author.username, record.position];
    })())"),
            (json{"123", "https://x.com/i/status/123", "i", 2}));
  EXPECT_EQ(eval(R"((() => {
      const row = document.createElement('div');
      row.innerHTML = '<a href="/alice"><div>Alice</div></a><div>@alice</div><div>Follows you</div><div>Following</div>';
      document.body.append(row);
      const record = h.parseUserCell(row, 1);
      row.remove();
      return [record.username, record.display_name, record.bio];
    })())"),
            (json{"alice", "Alice", "Follows you"}));
}

TEST_F(XPageScriptsTest, PageStateTellsGatesFromEmptyPages) {
  open("/i/flow/login");
  json state = call("pageState");
  EXPECT_EQ(state.at("hydrated"), true);
  EXPECT_EQ(state.at("status"), "login_required");
  EXPECT_EQ(state.at("ok"), false);
  EXPECT_EQ(state.at("page_type"), "login");

  open("/captcha_gate");
  state = call("pageState");
  EXPECT_EQ(state.at("status"), "challenge_required");
  EXPECT_EQ(state.at("page_type"), "challenge");

  open("/ratelimited");
  EXPECT_EQ(call("pageState").at("status"), "rate_limited");

  // "Try again later" beside post cards is no rate limit.
  open("/search?q=coffee&src=typed_query&f=live");
  state = call("pageState");
  EXPECT_EQ(state.at("status"), "ready") << state.dump();
  EXPECT_EQ(state.at("ok"), true);
  EXPECT_EQ(state.at("rate_limited"), false);
  EXPECT_EQ(state.at("page_type"), "search");
  EXPECT_EQ(state.at("authenticated"), true);
  EXPECT_EQ(state.at("result_count"), 3);
  EXPECT_EQ(state.at("site"), "x");

  const json surface = call("sourceSurfaceState");
  EXPECT_EQ(surface.at("search_query"), "coffee");
  EXPECT_EQ(surface.at("post_ids"), (json{"1790000000000000001", "1790000000000000002", "1790000000000000003"}));
  EXPECT_EQ(surface.at("viewport_height"), 1000);
  EXPECT_EQ(surface.at("at_end"), true);

  // Tools outside the package's declarations, and pages off X, never run.
  EXPECT_EQ(error_of([&] { call("searchInputTarget"); }), "browser tool searchInputTarget is not declared by site skill x");
  page_->navigate("about:blank", std::chrono::seconds(30), kNoStop);
  EXPECT_EQ(error_of([&] { call("pageState"); }), "current page about:blank is outside site skill x domains");
}

TEST_F(XPageScriptsTest, SearchStatesAndCollectors) {
  open("/search?q=coffee&src=typed_query&f=live");
  json state = call("searchState", json{{"query", "Coffee"}});
  EXPECT_EQ(state.at("filter"), "latest");
  EXPECT_EQ(state.at("status"), "filter_mismatch");
  EXPECT_EQ(state.at("ok"), false);
  state = call("searchState", json{{"query", "coffee"}, {"filter", "latest"}});
  EXPECT_EQ(state.at("status"), "results");
  EXPECT_EQ(state.at("ok"), true);
  EXPECT_EQ(state.at("empty"), false);
  EXPECT_EQ(call("searchState", json{{"query", "tea"}, {"filter", "latest"}}).at("status"), "query_mismatch");
  EXPECT_EQ(call("searchState", json{{"query", "coffee"}, {"filter", "people"}}).at("status"), "filter_mismatch");

  const json posts = call("searchResults", json{{"limit", 2}});
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].at("id"), "1790000000000000001");
  EXPECT_EQ(posts[0].at("url"), "https://x.com/alice/status/1790000000000000001");
  EXPECT_EQ(posts[0].at("author"), (json{{"username", "alice"}, {"display_name", "Alice"}, {"url", "https://x.com/alice"}}));
  EXPECT_EQ(posts[0].at("metrics"), (json{{"replies", 3}, {"reposts", 1200}, {"likes", 50000}, {"bookmarks", nullptr}}));
  EXPECT_EQ(posts[1].at("position"), 2);
  const json all = call("searchResults");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at("is_reply"), false);
  EXPECT_EQ(all[2].at("is_reply"), true);

  open("/search?q=coffee&src=typed_query&f=user");
  state = call("searchState", json{{"query", "coffee"}, {"filter", "people"}});
  EXPECT_EQ(state.at("status"), "results");
  EXPECT_EQ(state.at("result_count"), 3);
  const json people = call("searchPeople");
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0], (json{{"username", "alice"}, {"display_name", "Alice"}, {"bio", "Follows you"},
                             {"url", "https://x.com/alice"}, {"position", 1}}));
  EXPECT_EQ(people[1].at("bio"), "Beans");

  open("/search?q=coffee&f=list");
  const json lists = call("searchLists");
  ASSERT_EQ(lists.size(), 2u) << lists.dump();
  EXPECT_EQ(lists[0], (json{{"id", "555"}, {"name", "Coffee people"}, {"members", 1200}, {"owner_username", "alice"},
                            {"url", "https://x.com/i/lists/555"}, {"position", 1}}));
  EXPECT_EQ(lists[1].at("id"), "556");
  EXPECT_EQ(lists[1].at("members"), 42);

  open("/search?q=coffee&f=media");
  EXPECT_EQ(call("searchState", json{{"filter", "media"}}).at("result_count"), 3);
  const json media = call("searchMedia");
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].at("media_type"), "image");
  EXPECT_EQ(media[0].at("author").at("username"), "alice");
  EXPECT_EQ(media[1].at("media_type"), "video");
  EXPECT_EQ(media[2].at("media_type"), "post");
  EXPECT_EQ(media[2].at("url"), "https://x.com/carol/status/5003");

  // The right query and filter with nothing shown is unhydrated, never an empty success.
  open("/search?q=coffee&src=typed_query&f=live");
  page_->evaluate("document.querySelectorAll('article, span').forEach((node) => node.remove())", kNoStop);
  state = call("searchState", json{{"query", "coffee"}, {"filter", "latest"}});
  EXPECT_EQ(state.at("status"), "unhydrated") << state.dump();
  EXPECT_EQ(state.at("ok"), false);
  EXPECT_EQ(state.at("empty"), false);
}

TEST_F(XPageScriptsTest, ScrollStepsFollowTheWindowHeight) {
  for (const auto& [height, down, nudge] : {std::tuple{1000, 820, 350}, std::tuple{500, 520, 240}}) {
    set_window(800, height);
    open("/search?q=many");
    json step = call("scrollResults");
    EXPECT_EQ(step.at("after").get<int>() - step.at("before").get<int>(), down) << height;
    EXPECT_EQ(step.at("result_count"), 300);
    EXPECT_EQ(step.at("at_end"), false);
    call("scrollPosts");
    step = call("scrollResults", json{{"nudge_up", true}});
    EXPECT_EQ(step.at("before").get<int>() - step.at("after").get<int>(), nudge) << height;
    step = call("scrollResults", json{{"nudge_up", true}, {"to_top", true}});
    EXPECT_EQ(step.at("after"), 0);
    const json visible_only = call("searchResults", json{{"limit", 100}, {"viewport_only", true}});
    EXPECT_LT(visible_only.size(), 100u);
    EXPECT_EQ(call("searchResults", json{{"limit", 500}}).size(), 100u);
  }
}

TEST_F(XPageScriptsTest, AnOpenedPostItsRepliesAndItsControls) {
  open("/alice/status/2001");
  const json detail = call("postDetail");
  EXPECT_EQ(detail.at("status"), "post");
  EXPECT_EQ(detail.at("id"), "2001");
  EXPECT_EQ(detail.at("quoted_post").get<std::string>().rfind("Quoted words\n", 0), 0u) << detail.dump();
  ASSERT_EQ(detail.at("media").size(), 2u);
  EXPECT_EQ(detail.at("media")[0].at("type"), "image");
  EXPECT_EQ(detail.at("media")[0].at("alt"), "A cup");
  EXPECT_EQ(detail.at("media")[1].at("url"), "https://x.com/x/clip.mp4");
  EXPECT_EQ(detail.at("media")[1].at("poster_url"), "https://x.com/x/poster.png");

  EXPECT_EQ(call("postOpenState", json{{"id", "2001"}}).at("status"), "post_open");
  EXPECT_EQ(call("postOpenState", json{{"id", "2002"}}).at("status"), "wrong_post");
  EXPECT_EQ(call("postOpenState", json{{"id", "20a"}}).at("status"), "invalid_post_id");

  // The unlabelled card right below the root is left out; so is a reply to someone else.
  EXPECT_EQ(ids_of(call("comments")), (std::vector<std::string>{"2002", "2004", "2006"}));
  EXPECT_EQ(ids_of(call("comments", json{{"limit", 1}})), (std::vector<std::string>{"2002"}));
  const json scrolled = call("scrollComments");
  EXPECT_EQ(scrolled.at("at_end"), true);
  EXPECT_EQ(scrolled.at("grew"), false);

  // The unlabelled own card after the root counts; another account's never does.
  const json rendered = call("renderedReplyState", json{{"post_id", "2001"}, {"text", "Thanks!"}});
  EXPECT_EQ(rendered.at("status"), "visible");
  EXPECT_EQ(rendered.at("ids"), json{"2003"});
  EXPECT_EQ(rendered.at("author"), "me");
  EXPECT_EQ(ids_of(rendered.at("exact_candidates")), (std::vector<std::string>{"2003", "2004", "2005"}));
  EXPECT_EQ(rendered.at("exact_candidates")[2].at("related"), false);
  EXPECT_EQ(call("renderedReplyState", json{{"post_id", "x1"}, {"text", "Thanks!"}}).at("status"), "invalid_post_id");
  EXPECT_EQ(call("renderedReplyState", json{{"post_id", "2001"}, {"text", " "}}).at("status"), "empty_text");

  json target = call("replyEditorTarget", json{{"post_id", "2001"}});
  EXPECT_EQ(target.at("status"), "reply_editor_ready");
  EXPECT_EQ(target.at("hit_owned"), true);
  EXPECT_TRUE(target.contains("width"));
  EXPECT_EQ(call("replyDraftState", json{{"post_id", "2001"}}).at("value"), "");
  EXPECT_EQ(call("replyDraftState", json{{"post_id", "9"}}), (json{{"ok", false}, {"status", "wrong_post"}, {"post_id", "9"},
                                                                   {"focused", false}, {"value", ""}}));
  // Disabled wins even over an owned point.
  target = call("replySubmitTarget", json{{"post_id", "2001"}});
  EXPECT_EQ(target.at("status"), "reply_submit_disabled");
  EXPECT_EQ(target.at("hit_owned"), true);
  EXPECT_EQ(target.at("ok"), false);

  // The quoted post's Like is not the post's own.
  target = call("likeTarget", json{{"post_id", "2001"}});
  EXPECT_EQ(target.at("status"), "like_ready") << target.dump();
  EXPECT_EQ(target.at("actor"), "me");
  open("/alice/status/2100");
  EXPECT_EQ(call("likeTarget", json{{"post_id", "2100"}}).at("status"), "ambiguous_like_button");

  open("/bob/status/2200");
  EXPECT_EQ(call("postOpenState", json{{"id", "2200"}}).at("status"), "post_unhydrated");
  EXPECT_EQ(call("comments"), json::array());
}

TEST_F(XPageScriptsTest, HomeTimelineTargets) {
  open("/home");
  json state = call("feedState", json{{"tab", "for_you"}});
  EXPECT_EQ(state.at("status"), "results");
  EXPECT_EQ(state.at("tabs"), (json{"For you", "Following"}));
  EXPECT_EQ(state.at("first_id"), "3001");
  EXPECT_EQ(call("feedState", json{{"tab", "Following"}}).at("status"), "tab_mismatch");
  json tab = call("feedTabTarget", json{{"tab", "following"}});
  EXPECT_EQ(tab.at("status"), "tab_ready");
  EXPECT_EQ(tab.at("selected"), false);
  EXPECT_EQ(call("feedTabTarget", json{{"tab", "Lists"}}).at("status"), "tab_not_found");

  // The same post twice is no single target.
  EXPECT_EQ(call("streamReplyTarget", json{{"post_id", "3003"}}).at("status"), "post_not_found");
  json reply = call("streamReplyTarget", json{{"post_id", "3001"}});
  EXPECT_EQ(reply.at("status"), "reply_ready");
  EXPECT_EQ(reply.at("surface"), "feed");
  EXPECT_EQ(reply.at("username"), "alice");
  EXPECT_EQ(reply.at("text"), "Morning coffee");
  EXPECT_TRUE(reply.contains("width"));
  // A centre under a floating layer: the free left inset, without the box size.
  reply = call("streamReplyTarget", json{{"post_id", "3004"}});
  EXPECT_EQ(reply.at("status"), "reply_ready") << reply.dump();
  EXPECT_FALSE(reply.contains("width"));
  EXPECT_FALSE(reply.contains("height"));
  reply = call("streamReplyTarget", json{{"post_id", "3005"}});
  EXPECT_EQ(reply.at("status"), "reply_button_obscured");
  EXPECT_FALSE(reply.contains("x"));

  const json link = call("postCardTarget", json{{"id", "3001"}});
  EXPECT_EQ(link.at("status"), "post_link_ready");
  EXPECT_EQ(link.at("url"), "https://x.com/alice/status/3001");
  EXPECT_EQ(link.at("blocker"), nullptr);
  EXPECT_EQ(call("postCardTarget", json{{"id", "42"}}).at("status"), "post_not_found");

  EXPECT_EQ(call("postComposerTarget").at("status"), "post_editor_ready");
  EXPECT_EQ(call("postDraftState").at("value"), "draft");
  EXPECT_EQ(call("postSubmitTarget").at("status"), "post_submit_ready");
  EXPECT_EQ(call("postCloseTarget"), (json{{"ok", false}, {"status", "post_close_not_found"}, {"hit_owned", false}}));
  const json posted = call("renderedPostState", json{{"text", "Hello from me"}});
  EXPECT_EQ(posted.at("status"), "visible");
  EXPECT_EQ(posted.at("ids"), json{"3002"});
  EXPECT_EQ(posted.at("composer_open"), true);

  EXPECT_EQ(call("homeLinkTarget").at("status"), "home_link_ready");
  EXPECT_EQ(call("hoverDismissTarget").at("status"), "dismiss_ready");
  const json nav = call("navLinkTarget", json{{"name", "Profile"}});
  EXPECT_EQ(nav.at("status"), "nav_ready");
  EXPECT_EQ(nav.at("username"), "me");
  EXPECT_EQ(call("navLinkTarget", json{{"name", "settings"}}).at("status"), "invalid_nav");

  open("/explore");
  EXPECT_EQ(call("feedState").at("status"), "not_home");
  EXPECT_EQ(call("timelineState").at("surface"), "feed");
  // Off home the matching post is still found, without a composer.
  const json elsewhere = call("renderedPostState", json{{"text", "Hello from me"}});
  EXPECT_EQ(elsewhere.at("ok"), true);
  EXPECT_EQ(elsewhere.at("composer_open"), false);
}

TEST_F(XPageScriptsTest, ProfileHeaderAndFollow) {
  open("/alice/likes");
  const json profile = call("profileDetail");
  EXPECT_EQ(profile.at("status"), "profile") << profile.dump();
  EXPECT_EQ(profile.at("tab"), "likes");
  EXPECT_EQ(profile.at("display_name"), "Alice");
  EXPECT_EQ(profile.at("bio"), "Coffee lover");
  EXPECT_EQ(profile.at("followers"), 1500);
  EXPECT_EQ(profile.at("following"), 12);
  EXPECT_EQ(profile.at("viewer_following"), false);
  EXPECT_EQ(profile.at("url"), "https://x.com/alice/likes");

  // Suggestion rows and buttons naming other accounts are not the header control.
  const json follow = call("followTarget", json{{"username", "@Alice"}});
  EXPECT_EQ(follow.at("status"), "follow_ready");
  EXPECT_EQ(follow.at("hit_owned"), true);
  EXPECT_EQ(call("followTarget", json{{"username", "bob"}}).at("status"), "wrong_profile");
  EXPECT_EQ(call("followTarget", json{{"username", "a-b"}}).at("status"), "invalid_username");
  EXPECT_EQ(call("timelineState").at("surface"), "profile");
}

TEST_F(XPageScriptsTest, NotificationsAndFollowers) {
  open("/notifications");
  json state = call("notificationsState", json{{"tab", "all"}});
  EXPECT_EQ(state.at("status"), "results");
  EXPECT_EQ(state.at("result_count"), 5);
  EXPECT_EQ(state.at("actor"), "me");
  EXPECT_EQ(call("notificationsState", json{{"tab", "mentions"}}).at("status"), "tab_mismatch");
  EXPECT_EQ(call("notificationsTabTarget", json{{"tab", "Mentions"}}).at("status"), "tab_ready");
  const json items = call("notificationItems");
  ASSERT_EQ(items.size(), 4u) << items.dump();
  EXPECT_EQ(items[0].at("kind"), "follow");
  EXPECT_EQ(items[0].at("accounts"), json{"bob"});
  EXPECT_EQ(items[0].at("position"), 1);
  EXPECT_EQ(items[1].at("kind"), "reply");
  EXPECT_EQ(items[1].at("id"), "6001");
  EXPECT_EQ(items[1].at("position"), 3);
  EXPECT_EQ(items[2].at("kind"), "mention");
  EXPECT_EQ(items[2].at("liked"), true);
  EXPECT_EQ(items[3].at("kind"), "like");
  EXPECT_EQ(items[3].at("accounts"), (json{"erin", "frank_1"}));
  EXPECT_EQ(items[3].at("position"), 5);
  open("/notifications/mentions");
  EXPECT_EQ(call("notificationsState").at("status"), "not_notifications");
  open("/notifications/");
  EXPECT_EQ(call("notificationsState").at("status"), "results");

  open("/me/followers");
  state = call("followersState");
  EXPECT_EQ(state.at("status"), "results");
  EXPECT_EQ(state.at("username"), "me");
  const json candidates = call("followBackCandidates");
  ASSERT_EQ(candidates.size(), 1u) << candidates.dump();
  EXPECT_EQ(candidates[0].at("username"), "bob");
  EXPECT_EQ(candidates[0].at("display_name"), "Bob");
  EXPECT_EQ(candidates[0].at("bio"), "Bob bio");
  EXPECT_EQ(candidates[0].at("follows_you"), true);
  EXPECT_EQ(call("followersLinkTarget").at("status"), "followers_link_ready");
  const json tab = call("followersTabTarget");
  EXPECT_EQ(tab.at("status"), "tab_ready");
  EXPECT_EQ(tab.at("selected"), true);
  open("/home");
  EXPECT_EQ(call("followBackCandidates"), json::array());
  EXPECT_EQ(call("followersState").at("status"), "not_followers");
}

TEST_F(XPageScriptsTest, HoverCardsAndTheReplyOverlay) {
  open("/hovering");
  EXPECT_EQ(call("streamNameTarget", json{{"username", "alice"}}).at("status"), "name_ready");
  json card = call("hoverCardState", json{{"username", "Alice"}});
  EXPECT_EQ(card.at("status"), "hover_card_ready") << card.dump();
  EXPECT_EQ(card.at("display_name"), "Alice");
  EXPECT_EQ(card.at("bio"), "Coffee lover\nRoasting daily");
  EXPECT_EQ(card.at("following_count"), 12);
  EXPECT_EQ(card.at("followers_count"), 1234);
  EXPECT_EQ(card.at("follow_status"), "follow_ready");
  EXPECT_EQ(call("hoverCardState", json{{"username", "bob"}}).at("status"), "wrong_hover_card");
  EXPECT_EQ(call("hoverFollowTarget", json{{"username", "alice"}}).at("status"), "follow_ready");
  EXPECT_EQ(call("hoverCardPresence"), (json{{"ok", false}, {"status", "hover_card_open"}, {"count", 1}}));
  page_->evaluate("document.body.append(document.querySelector('[data-testid=\"HoverCard\"]').cloneNode(true))", kNoStop);
  EXPECT_EQ(call("hoverCardPresence"), (json{{"ok", false}, {"status", "hover_card_open"}, {"count", 2}}));
  EXPECT_EQ(call("hoverCardState", json{{"username", "alice"}}).at("status"), "ambiguous_hover_card");
  page_->evaluate("document.querySelectorAll('[data-testid=\"HoverCard\"]').forEach((card) => card.remove())", kNoStop);
  EXPECT_EQ(call("hoverCardPresence"), (json{{"ok", true}, {"status", "hover_card_closed"}, {"count", 0}}));

  open("/overlaid");
  const json post = {{"username", "carol"}, {"text", "A long timeline post that goes on"},
                     {"published_at", "2026-12-01T10:00:00.000Z"}};
  // The overlay shows only the beginning of the timeline text.
  EXPECT_EQ(call("overlayReplyEditorTarget", post).at("status"), "reply_editor_ready");
  EXPECT_EQ(call("overlayReplyDraftState", post).at("value"), "My reply");
  EXPECT_EQ(call("overlayReplySubmitTarget", post).at("status"), "reply_submit_ready");
  json other = post;
  other["username"] = "dave";
  EXPECT_EQ(call("overlayReplyEditorTarget", other).at("status"), "wrong_reply_target");
  other = post;
  other["published_at"] = "2026-12-02T00:00:00.000Z";
  EXPECT_EQ(call("overlayReplyDraftState", other).at("status"), "wrong_reply_target");
  EXPECT_EQ(call("overlayCloseTarget").at("status"), "overlay_close_ready");
  EXPECT_EQ(call("overlayClosed", json{{"path", "/overlaid"}}).at("status"), "overlay_open");
  page_->evaluate("document.querySelector('[role=dialog] [data-testid=\"tweetText\"]').remove()", kNoStop);
  EXPECT_EQ(call("overlayReplyEditorTarget", post).at("status"), "wrong_reply_target");
  page_->evaluate("document.querySelector('[role=dialog]').remove()", kNoStop);
  EXPECT_EQ(call("overlayCloseTarget").at("status"), "reply_overlay_not_found");
  EXPECT_EQ(call("overlayClosed", json{{"path", "/overlaid"}}).at("status"), "returned");
  EXPECT_EQ(call("overlayClosed", json{{"path", ""}}).at("status"), "left_timeline");
}

}  // namespace
}  // namespace norva::sites::x
