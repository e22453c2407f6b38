#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "agent/tools/tool_context.h"
#include "sites/site_browser_run.h"
#include "sites/site_definitions.h"
#include "sites/x/tools/x_tools.h"
#include "testing/error_text.h"
#include "util/stop.h"
#include "x_page_fixture.h"

namespace norva::sites::x {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// search, profile and get_posts against X's page application in a real
// Chromium where x.com is the loopback fixture server: search tabs and
// profile timelines that grow on scroll and end, timestamp links that open
// the post in place and a back that restores the list, gated post pages, a
// card under a floating layer and an address that shows another account.
// The page reports every click with event.isTrusted and the server logs
// every request, so a post opened by loading its address would show.
class XReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    poll_timing().interval = 100ms;
    pagination_timing() = {50ms, 50ms};
    const std::filesystem::path folder = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "x";
    const std::string app = fs::read_file(folder / "app.html");
    for (const char* path : {"/home", "/search", "/me", "/alice", "/alice/with_replies", "/renamed",
                             "/alice/status/8101", "/bob/status/8102", "/alice/status/8201", "/alice/status/8202",
                             "/bob/status/8401", "/carol/status/8103", "/dave/status/8402", "/erin/status/8403"}) {
      server_.route("GET", path, [app](const httplib::Request&, httplib::Response& response) {
        response.set_content(app, "text/html; charset=utf-8");
      });
    }
    server_.route("GET", "/fixture/state", [this](const httplib::Request&, httplib::Response& response) {
      const json state = {{"signed_in", signed_in_.load()}, {"replace_on_back", replace_on_back_.load()}};
      response.set_content(state.dump(), "application/json");
    });
    server_.route("GET", "/fixture/log", 200, "text/plain", "");

    page_ = start_x_browser(server_, browser_, client_, connection_);
    bind_x_site();
  }

  void open(const std::string& path) { page_->navigate("https://x.com" + path, std::chrono::seconds(30), kNoStop); }

  struct Answer {
    json value;
    bool is_error = false;
  };
  Answer run(std::string_view name, const json& input) {
    for (auto& tool : x_tools(page_)) {
      if (tool->name() != name) continue;
      const agent::ToolResult result = tool->call(input, agent::ToolContext("x-reading-test", run_.path()));
      return {json::parse(std::get<agent::TextBlock>(result.content.at(0)).text), result.is_error};
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  // The clicks the page saw, as "label trusted".
  std::vector<std::string> clicks() const { return x_fixture_clicks(server_); }

  // Page loads of a path (the page's own link clicks and history steps load nothing).
  std::size_t loads(std::string_view path) const {
    const auto requests = server_.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
  }

  std::size_t status_loads() const {
    const auto requests = server_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.path.find("/status/") != std::string::npos; });
  }

  static std::vector<std::string> ids_of(const json& records, const char* key = "id") {
    std::vector<std::string> ids;
    for (const json& record : records) ids.push_back(record.at(key).get<std::string>());
    return ids;
  }

  const SiteToolSpec& command(std::string_view name) const {
    for (const SiteToolSpec& candidate : site_definition("x")->commands) {
      if (candidate.subcommand == name) return candidate;
    }
    throw Error("no command");
  }

  testing::TempHome home_;
  testing::TempDir run_;
  testing::TempDir skills_;
  testing::ScopedEnv skills_env_{"NORVA_SITE_SKILLS_DIR", skills_.path().string()};
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> replace_on_back_{false};
  testing::FixtureServer server_{testing::Tls::Yes};
  std::unique_ptr<testing::ChromiumBrowser> browser_;
  std::optional<cdp::RawCdpClient> client_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<cdp::PageSession> page_;
};

TEST_F(XReadingTest, SearchReadsEachFilterAndRefusesADeepReadItCannotDo) {
  struct Case {
    json filter;
    std::string name;
    std::string f;
    std::vector<std::string> ids;
    const char* key;
  };
  const Case cases[] = {
      {nullptr, "top", "", {"8101", "8102"}, "id"},
      {" LIVE ", "latest", "live", {"8101", "8102"}, "id"},
      {"users", "people", "user", {"kim", "lee"}, "username"},
      {"media", "media", "media", {"8101", "8102"}, "id"},
  };
  for (const Case& c : cases) {
    json input = {{"query", " coffee "}, {"num", 2}};
    if (!c.filter.is_null()) input["filter"] = c.filter;
    const Answer answer = run("search", input);
    ASSERT_FALSE(answer.is_error) << answer.value.dump(2);
    EXPECT_EQ(answer.value.at("query"), "coffee");
    EXPECT_EQ(answer.value.at("filter"), c.name);
    EXPECT_EQ(ids_of(answer.value.at("results"), c.key), c.ids) << c.name;
    EXPECT_EQ(answer.value.at("count"), 2);
    EXPECT_EQ(answer.value.at("state").at("filter"), c.name);
    const std::string url = answer.value.at("url");
    EXPECT_EQ(url.find("&f="), c.f.empty() ? std::string::npos : url.find("&f=" + c.f)) << url;
    EXPECT_FALSE(answer.value.contains("deep_status"));
  }

  // A deep read of people opens nothing at all.
  const std::size_t searches = loads("/search");
  const Answer people = run("search", {{"query", "coffee"}, {"filter", "people"}, {"deep", 1}});
  EXPECT_TRUE(people.is_error);
  EXPECT_EQ(people.value, json({{"ok", false},
                                {"filter", "people"},
                                {"supported_filters", {"top", "latest"}},
                                {"navigation_policy", "card_click_only"},
                                {"reason", "deep_read_unsupported_filter"}}));
  EXPECT_EQ(loads("/search"), searches);

  EXPECT_EQ(testing::error_of([&] { run("search", {{"query", "  "}}); }), "missing required argument: query");
  EXPECT_EQ(testing::error_of([&] { run("search", {{"query", std::string(513, 'q')}}); }),
            "query must contain at most 512 characters");
  EXPECT_EQ(testing::error_of([&] { run("search", {{"query", "coffee"}, {"filter", "video"}}); }),
            "filter must be top, latest, people, media, or lists");

  // Signed out, the search is a login gate, never an empty success.
  signed_in_ = false;
  const Answer gated = run("search", {{"query", "coffee"}, {"wait_seconds", 1}});
  EXPECT_TRUE(gated.is_error);
  EXPECT_EQ(gated.value.at("reason"), "login_required");
  EXPECT_EQ(gated.value.at("results"), json::array());
}

TEST_F(XReadingTest, ADeepReadOpensPostsByTrustedClicksAndComesBackToTheList) {
  const Answer answer = run("search", {{"query", "coffee"}, {"num", 5}, {"deep", 2}, {"num_comments", 5}});
  ASSERT_FALSE(answer.is_error) << answer.value.dump(2);
  EXPECT_EQ(answer.value.at("count"), 5);
  EXPECT_EQ(answer.value.at("navigation_policy"), "card_click_only");
  EXPECT_EQ(answer.value.at("deep_status"), json({{"ok", true}, {"requested", 2}, {"attempted", 2}, {"completed", 2}}));
  const json& records = answer.value.at("deep_posts");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(ids_of(records, "post_id"), (std::vector<std::string>{"8101", "8102"}));
  for (const json& record : records) {
    EXPECT_EQ(record.at("ok"), true) << record.dump(2);
    EXPECT_EQ(record.at("open_strategy"), "trusted_cdp_timeline_click");
    EXPECT_EQ(record.at("entity").at("id"), record.at("post_id"));
    EXPECT_EQ(ids_of(record.at("comments")),
              (std::vector<std::string>{record.at("post_id").get<std::string>() + "1",
                                        record.at("post_id").get<std::string>() + "2"}));
    EXPECT_EQ(record.at("state").at("post_id"), record.at("post_id"));
    // Two replies of the five asked for: the post has no more.
    EXPECT_EQ(record.value("comments_reason", ""), "end_reached") << record.dump(2);
    const json& close = record.at("close");
    EXPECT_EQ(close.at("strategy"), "history_back");
    EXPECT_EQ(close.at("url"), answer.value.at("url"));
    EXPECT_LE(std::abs(close.at("scroll_y").get<long>() - close.at("expected_scroll_y").get<long>()), 8);
    EXPECT_GT(close.at("expected_scroll_y").get<long>(), 0) << "the collection had scrolled the list";
  }
  // The posts were opened by trusted clicks on their timestamps, never loaded.
  EXPECT_EQ(status_loads(), 0u);
  EXPECT_EQ(clicks(), (std::vector<std::string>{"Dec 1 true", "Dec 1 true"}));
}

TEST_F(XReadingTest, ACoveredCardOrAListNotRestoredEndsTheDeepRead) {
  // The floating layer stays: the list is scanned from the top to its end,
  // nothing is clicked, and the list is scrolled back where it was.
  const Answer covered = run("search", {{"query", "covered"}, {"num", 3}, {"deep", 2}});
  EXPECT_TRUE(covered.is_error);
  const json& record = covered.value.at("deep_posts").at(0);
  EXPECT_EQ(record.at("reason"), "post_link_obscured") << record.dump(2);
  EXPECT_EQ(record.at("evidence").at("open").at("status"), "post_link_obscured");
  EXPECT_EQ(record.at("close").at("strategy"), "scroll_restore");
  EXPECT_EQ(record.at("close").at("ok"), true);
  EXPECT_EQ(covered.value.at("deep_status").at("completed"), 0);
  EXPECT_TRUE(clicks().empty());

  // The list comes back with other posts: the first read is not proven
  // restored and no second post is tried.
  replace_on_back_ = true;
  const Answer replaced = run("search", {{"query", "coffee"}, {"num", 3}, {"deep", 2}, {"wait_seconds", 2}});
  EXPECT_TRUE(replaced.is_error);
  ASSERT_EQ(replaced.value.at("deep_posts").size(), 1u) << replaced.value.dump(2);
  const json& first = replaced.value.at("deep_posts").at(0);
  EXPECT_EQ(first.at("reason"), "originating_list_not_restored");
  EXPECT_EQ(first.at("close").at("anchor_restored"), false);
  EXPECT_EQ(replaced.value.at("deep_status"),
            json({{"ok", false}, {"requested", 2}, {"attempted", 1}, {"completed", 0}}));
  EXPECT_EQ(status_loads(), 0u);
}

TEST_F(XReadingTest, ProfileTakesTheSidebarForOwnPostsAndNavigatesOtherwise) {
  // Own posts from the home page: one trusted sidebar click, no page load.
  open("/home");
  const Answer own = run("profile", {{"profile", "@Me"}});
  ASSERT_FALSE(own.is_error) << own.value.dump(2);
  EXPECT_EQ(own.value.at("tab"), "posts");
  EXPECT_EQ(own.value.at("profile").at("username"), "me");
  EXPECT_EQ(ids_of(own.value.at("posts")), std::vector<std::string>{"7001"});
  EXPECT_EQ(clicks(), std::vector<std::string>{"Profile true"});
  EXPECT_EQ(loads("/me"), 0u);

  // Another account: nothing clicked, the address opened.
  const Answer alice = run("profile", {{"profile", "alice"}, {"num", 2}});
  ASSERT_FALSE(alice.is_error) << alice.value.dump(2);
  EXPECT_EQ(ids_of(alice.value.at("posts")), (std::vector<std::string>{"8201", "8202"}));
  EXPECT_EQ(alice.value.at("count"), 2);
  EXPECT_EQ(clicks().size(), 1u);
  EXPECT_EQ(loads("/alice"), 1u);

  // The tab a profile URL names, and the one the argument names.
  const Answer replies = run("profile", {{"profile", "https://x.com/alice/with_replies"}, {"num", 1}});
  ASSERT_FALSE(replies.is_error) << replies.value.dump(2);
  EXPECT_EQ(replies.value.at("tab"), "replies");
  EXPECT_EQ(testing::error_of([&] { run("profile", {{"profile", "alice"}, {"tab", "bookmarks"}}); }),
            "tab must be posts, replies, reposts, media, highlights, articles, or likes");

  // An address that shows another account.
  const Answer renamed = run("profile", {{"profile", "renamed"}, {"wait_seconds", 2}});
  EXPECT_TRUE(renamed.is_error);
  EXPECT_EQ(renamed.value.at("reason"), "wrong_profile");
  EXPECT_EQ(renamed.value.at("profile"), "renamed");
  EXPECT_EQ(renamed.value.at("url"), "https://x.com/renamed");
  EXPECT_EQ(renamed.value.at("state").at("username"), "alice");

  // A deep read of a profile timeline.
  const Answer deep = run("profile", {{"profile", "alice"}, {"num", 3}, {"deep", 1}, {"num_comments", 0}});
  ASSERT_FALSE(deep.is_error) << deep.value.dump(2);
  const json& record = deep.value.at("deep_posts").at(0);
  EXPECT_EQ(record.at("post_id"), "8201");
  EXPECT_EQ(record.at("comments"), json::array());
  EXPECT_EQ(record.at("close").at("strategy"), "history_back");
  EXPECT_EQ(status_loads(), 0u);
}

TEST_F(XReadingTest, GetPostsStopsOnAGateAndChecksEveryAddressFirst) {
  const Answer answer = run("get_posts", {{"posts",
                                           {"https://x.com/alice/status/8101", " https://twitter.com/bob/status/8401 ",
                                            "https://x.com/carol/status/8103"}},
                                          {"wait_seconds", 2}});
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.value.at("count"), 3);
  EXPECT_EQ(answer.value.at("stopped_on_gate"), "login_required");
  const json& posts = answer.value.at("posts");
  EXPECT_EQ(posts.at(0).at("ok"), true) << posts.at(0).dump(2);
  EXPECT_EQ(posts.at(0).at("url"), "https://x.com/alice/status/8101");
  EXPECT_EQ(posts.at(0).at("entity").at("id"), "8101");
  EXPECT_EQ(ids_of(posts.at(0).at("comments")), (std::vector<std::string>{"81011", "81012"}));
  EXPECT_EQ(posts.at(1).at("reason"), "login_required");
  EXPECT_EQ(posts.at(1).at("input"), "https://twitter.com/bob/status/8401");
  EXPECT_EQ(posts.at(2), json({{"ok", false},
                               {"status", "unprocessed_after_gate"},
                               {"reason", "login_required"},
                               {"input", "https://x.com/carol/status/8103"}}));
  EXPECT_EQ(loads("/carol/status/8103"), 0u);

  // Challenge and rate-limit pages are those reasons, flagged as errors.
  for (const auto& [post, reason] : {std::pair{"https://x.com/dave/status/8402", "challenge_required"},
                                     std::pair{"https://x.com/erin/status/8403", "rate_limited"}}) {
    const Answer gated = run("get_posts", {{"posts", {post}}, {"wait_seconds", 1}});
    EXPECT_TRUE(gated.is_error);
    EXPECT_EQ(gated.value.at("stopped_on_gate"), reason);
    EXPECT_EQ(gated.value.at("posts").at(0).at("reason"), reason);
  }

  // A bad element anywhere in the list fails before any post is opened.
  const std::size_t before = loads("/alice/status/8101");
  EXPECT_EQ(testing::error_of([&] {
              run("get_posts", {{"posts", {"https://x.com/alice/status/8101", "https://x.com/bob/status/8102", "  "}}});
            }),
            "each --post must be a non-empty URL or id");
  EXPECT_EQ(loads("/alice/status/8101"), before);
  EXPECT_EQ(testing::error_of([&] { run("get_posts", {{"posts", "8101"}}); }), "missing required argument: posts");
  EXPECT_EQ(testing::error_of([&] { run("get_posts", {{"posts", json::array()}}); }),
            "at least one --post is required");
}

TEST_F(XReadingTest, TheSearchAndGetPostsCommandsKeepTheirRecords) {
  const json search = command("search").handler(page_, {{"query", "coffee"}, {"num", 2}, {"deep", 1}}, {})({});
  EXPECT_EQ(search.at("data").at("deep_posts").at(0).at("post_id"), "8101") << search.dump(2);
  const std::filesystem::path run_dir = search.at("run_dir").get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(run_dir / "tool.json")) << run_dir;
  const json output = json::parse(fs::read_file(run_dir / "output.json"));
  EXPECT_NE(output.dump().find("trusted_cdp_timeline_click"), std::string::npos) << output.dump(2);

  const json posts = command("get-posts").handler(page_, {{"posts", {"https://x.com/alice/status/8101"}}, {"num_comments", 1}}, {})({});
  for (const char* key : {"command", "data", "input", "run_dir", "run"}) EXPECT_TRUE(posts.contains(key)) << key;
  EXPECT_EQ(posts.at("data").at("posts").at(0).at("entity").at("id"), "8101") << posts.dump(2);
}

}  // namespace
}  // namespace norva::sites::x
