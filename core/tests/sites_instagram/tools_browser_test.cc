#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/run_state.h"
#include "sites/instagram/hosts.h"
#include "sites/instagram/site_facts.h"
#include "sites/instagram/tools/instagram_site.h"
#include "sites/instagram/tools/instagram_tools.h"
#include "sites/site_definitions.h"
#include "testing/error_text.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::instagram {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The profile grid's cards open their post in a dialog on a trusted click
// (the address moves to the post, nothing is loaded); Escape or the
// dialog's Close control puts the grid back.
const char* kProfileDialogScript = R"(<script>
  window.__clicks = [];
  const gridUrl = location.pathname;
  function closePost() {
    const dialog = document.querySelector('[role="dialog"]');
    if (!dialog) return;
    dialog.remove();
    history.pushState({}, '', gridUrl);
  }
  document.addEventListener('click', (event) => {
    window.__clicks.push({ trusted: event.isTrusted, id: event.target.id || event.target.tagName });
    const link = event.target.closest('.grid a');
    if (!link) return;
    event.preventDefault();
    if (!event.isTrusted || document.querySelector('[role="dialog"]')) return;
    const href = link.getAttribute('href').replace(/\?.*$/, '');
    const code = href.split('/').filter(Boolean).pop();
    document.body.insertAdjacentHTML('beforeend',
      '<div role="dialog" aria-modal="true" style="position:fixed;left:250px;top:10px;width:460px;background:#fff">' +
      '<article><header><a href="/tea.master/">tea.master</a><a href="' + href + '"><time ' +
      'datetime="2026-02-20T07:00:00.000Z">Feb 20</time></a></header><h1>Deep ' + code + '</h1>' +
      '<ul><li><div class="row"><a href="/matcha.lab/">matcha.lab</a><span>Nice ' + code + '</span>' +
      '<a href="' + href + 'c/55/"><time datetime="2026-02-20T08:00:00.000Z">2w</time></a></div></li></ul>' +
      '</article></div>');
    history.pushState({}, '', href);
  }, true);
  document.addEventListener('keydown', (event) => { if (event.key === 'Escape') closePost(); });
</script>
</body>)";

// A real Chromium in which www.instagram.com is the loopback HTTPS fixture
// server: two readable posts, a post address answering 404, a public profile
// with its Reels tab, a private profile and the gate pages.
class InstagramToolsBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const stdfs::path dir = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
    const auto page = [&](const std::string& path, const std::string& file) {
      const std::string html = fs::read_file(dir / file);
      https_.route("GET", path, [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      });
    };
    page("/", "home_signed_in.html");
    page("/reel/VidPost01/", "post.html");
    page("/p/VidPost01/", "post.html");
    page("/p/VidPost03/", "post.html");
    https_.route("GET", "/p/Gone00002/", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
    });
    std::string profile = fs::read_file(dir / "profile.html");
    profile.replace(profile.rfind("</body>"), 7, kProfileDialogScript);
    for (const char* path : {"/tea.master/", "/tea.master/reels/"}) {
      https_.route("GET", path, [profile](const httplib::Request&, httplib::Response& response) {
        response.set_content(profile, "text/html; charset=utf-8");
      });
    }
    page("/quiet.leaf/", "private_profile.html");
    page("/checked.one/", "challenge.html");
    // A post address that sends the visitor to a checkpoint, and one that
    // answers with the rate-limit notice.
    https_.route("GET", "/p/Check0001/", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/challenge/");
    });
    page("/challenge/", "challenge.html");
    page("/p/Slow00001/", "rate_limited.html");
    // The same private header showing a real post count.
    std::string counted = fs::read_file(dir / "private_profile.html");
    counted.replace(counted.find("0 posts"), 7, "12 posts");
    https_.route("GET", "/quiet.leaf12/", [counted](const httplib::Request&, httplib::Response& response) {
      response.set_content(counted, "text/html; charset=utf-8");
    });
    // A post page of a signed-out visitor: the sign-in links, no post.
    https_.route("GET", "/p/Gated0001/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<!doctype html><html><body><nav><a href=\"/accounts/login/\">Log in</a> "
          "<a href=\"/accounts/emailsignup/\">Sign up</a></nav><main></main></body></html>",
          "text/html; charset=utf-8");
    });
    PageBrowserTest::SetUp();
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.instagram.com:443 127.0.0.1:{0},MAP * ~NOTFOUND", https_.port()));
    return options;
  }

  agent::ToolContext context() const {
    return agent::ToolContext(key_, run_.path()).with_run_state(std::make_shared<agent::RunState>("task"));
  }

  std::shared_ptr<agent::AgentTool> tool(std::string_view name) {
    for (auto& candidate : instagram_tools(page_)) {
      if (candidate->name() == name) return candidate;
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }

  json run(std::string_view name, const json& input) {
    const agent::ToolResult result = tool(name)->call(input, context());
    return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }

  bool requested(const std::string& path) {
    for (const auto& request : https_.requests()) {
      if (request.path == path) return true;
    }
    return false;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  testing::TempDir run_;
  std::string key_ = "instagram-tools-test";
};

TEST_F(InstagramToolsBrowserTest, TheSetListsItsToolsInOrderOnOnePage) {
  std::vector<std::string> names;
  for (const auto& entry : instagram_tools(page_)) {
    names.push_back(entry->name());
    EXPECT_FALSE(entry->works_without_browser());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search", "search_accounts", "profile", "get_posts", "comment",
                                             "page_state", "wait_for_instagram_login"}));
}

TEST_F(InstagramToolsBrowserTest, GetPostsReadsABatchAndReportsRefusedAndGatedPostsAsEntries) {
  const json result =
      run("get_posts", {{"posts", {"https://www.instagram.com/reel/VidPost01/", "Gone00002", " VidPost03 "}},
                        {"num_comments", 2},
                        {"wait_seconds", 3}});
  ASSERT_EQ(result.at("count"), 3) << result.dump(2);
  EXPECT_EQ(result.at("ok"), false);
  const json& first = result.at("posts")[0];
  EXPECT_EQ(first.at("ok"), true) << first.dump(2);
  EXPECT_EQ(first.at("id"), "VidPost01");
  EXPECT_EQ(first.at("author"), "tea.master");
  EXPECT_EQ(first.at("video_url"), "https://scontent.cdninstagram.com/o1/v/t16/f2/m86/clip.mp4");
  ASSERT_FALSE(first.at("comments").empty());
  EXPECT_EQ(first.at("comments")[0].at("author"), "matcha.lab");
  EXPECT_LE(first.at("comments").size(), 2u);
  EXPECT_EQ(result.at("posts")[1],
            (json{{"input", "Gone00002"},
                  {"url", "https://www.instagram.com/p/Gone00002/"},
                  {"retryable", false},
                  {"navigation_error", "http_response_code_failure"},
                  {"ok", false},
                  {"reason", "post_navigation_rejected"}}));
  EXPECT_EQ(result.at("posts")[2].at("ok"), true) << result.at("posts")[2].dump(2);
  EXPECT_EQ(result.at("posts")[2].at("comments"), first.at("comments"));

  // A signed-out post page is a gated entry, and the batch goes on.
  const json gated = run("get_posts", {{"posts", {"Gated0001", "VidPost03"}}, {"num_comments", 0}, {"wait_seconds", 3}});
  ASSERT_EQ(gated.at("posts")[0].value("reason", ""), "login_required") << gated.dump(2);
  EXPECT_EQ(gated.at("posts")[1].at("ok"), true);
  EXPECT_EQ(gated.at("posts")[1].at("comments"), json::array());

  // A blank element fails the whole call before any navigation.
  page_->navigate("about:blank", std::chrono::seconds(15), kNoStop);
  const auto before = https_.requests().size();
  EXPECT_EQ(testing::error_of([&] { run("get_posts", {{"posts", {"VidPost01", "Gone00002", "  "}}}); }),
            "each --post must be a non-empty URL or shortcode");
  EXPECT_EQ(https_.requests().size(), before);
  EXPECT_EQ(testing::error_of([&] { run("get_posts", {{"posts", "VidPost01"}}); }),
            "missing required argument: posts");
  EXPECT_EQ(testing::error_of([&] { run("get_posts", {{"posts", json::array()}}); }),
            "at least one --post is required");
}

// A checkpoint or a rate limit where the post should be is the entry's reason
// at the first reading: the poll does not wait it out as a page still filling
// in (which would add "timeout" to the reading and report "not_post").
TEST_F(InstagramToolsBrowserTest, AGatedPostAddressIsItsGateAtTheFirstReading) {
  const json result =
      run("get_posts", {{"posts", {"Check0001", "Slow00001", "VidPost03"}}, {"num_comments", 0}, {"wait_seconds", 30}});
  ASSERT_EQ(result.at("count"), 3) << result.dump(2);
  EXPECT_EQ(result.at("ok"), false);
  const struct {
    const char* gate;
    std::size_t at;
  } gates[] = {{"challenge_required", 0}, {"rate_limited", 1}};
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.gate);
    const json& entry = result.at("posts")[gate.at];
    EXPECT_EQ(entry.at("reason"), gate.gate) << entry.dump(2);
    EXPECT_EQ(entry.at("entity").at("status"), gate.gate);
    EXPECT_EQ(entry.at("entity").at(gate.gate), true);
    EXPECT_FALSE(entry.at("entity").contains("reason")) << "the poll waited the gate out";
  }
  EXPECT_EQ(result.at("posts")[0].at("entity").at("url"), "https://www.instagram.com/challenge/");
  EXPECT_EQ(result.at("posts")[2].at("ok"), true);
}

TEST_F(InstagramToolsBrowserTest, ProfileReadsTheHeaderAndGridAndAPrivateProfileAsPrivate) {
  const json profile = run("profile", {{"profile", "@tea.master"}, {"num", 5}, {"wait_seconds", 5}});
  EXPECT_NE(profile.value("ok", true), false) << profile.dump(2);
  EXPECT_EQ(profile.at("username"), "tea.master");
  ASSERT_FALSE(profile.at("posts").empty()) << profile.dump(2);
  EXPECT_EQ(profile.at("posts")[0].at("id"), "TeaPost01");
  EXPECT_TRUE(requested("/tea.master/reels/"));
  EXPECT_FALSE(profile.contains("deep_posts"));

  // Two deep reads, each opened by a click on its own card and closed back
  // to the grid; no post address is ever loaded. With the site's scrolling
  // companions bound, as start-up binds them, the comments are collected.
  bind_site_facts(kInstagramSiteId, instagram_site_facts());
  const json deep = run("profile", {{"profile", "tea.master"}, {"num", 5}, {"deep", 2}, {"num_comments", 2},
                                    {"wait_seconds", 5}});
  ASSERT_EQ(deep.at("deep_posts").size(), 2u) << deep.dump(2);
  EXPECT_EQ(deep.at("deep_status"), (json{{"ok", true}, {"requested", 2}, {"attempted", 2}, {"completed", 2}}));
  EXPECT_FALSE(deep.contains("ok")) << deep.dump(2);
  for (const json& entry : deep.at("deep_posts")) {
    EXPECT_EQ(entry.at("navigation_policy"), "card_click_only");
    EXPECT_EQ(entry.at("open_strategy"), "trusted_cdp_card_click");
    const std::string strategy = entry.at("close").at("strategy");
    EXPECT_TRUE(strategy == "escape" || strategy == "close_button") << entry.dump(2);
    EXPECT_EQ(entry.at("entity").at("caption"), "Deep " + entry.at("shortcode").get<std::string>());
    EXPECT_EQ(entry.at("comments").size(), 1u) << entry.dump(2);
    // One comment of the two asked for: the post has no more.
    EXPECT_EQ(entry.value("comments_reason", ""), "end_reached") << entry.dump(2);
  }
  EXPECT_EQ(deep.at("deep_posts")[0].at("shortcode"), "TeaPost01");
  EXPECT_EQ(deep.at("deep_posts")[1].at("shortcode"), "TeaReel02");
  EXPECT_FALSE(requested("/p/TeaPost01/"));
  EXPECT_FALSE(requested("/tea.master/reel/TeaReel02/"));

  const json quiet = run("profile", {{"profile", "quiet.leaf"}, {"wait_seconds", 5}});
  EXPECT_EQ(quiet.at("private"), true) << quiet.dump(2);
  EXPECT_TRUE(quiet.contains("private_notice")) << quiet.dump(2);
  EXPECT_EQ(quiet.at("posts"), json::array());
  EXPECT_FALSE(quiet.contains("reason")) << quiet.dump(2);
  // Its hidden grid is no missing grid, whatever count the header shows.
  const json counted = run("profile", {{"profile", "https://www.instagram.com/quiet.leaf12/"}, {"wait_seconds", 5}});
  EXPECT_EQ(counted.at("private"), true) << counted.dump(2);
  EXPECT_EQ(counted.at("post_count"), 12) << counted.dump(2);
  EXPECT_EQ(counted.at("posts"), json::array());
  EXPECT_FALSE(counted.contains("ok")) << counted.dump(2);
}

TEST_F(InstagramToolsBrowserTest, AGatedProfileIsAFailedResultWithTheGate) {
  const struct {
    const char* profile;
    const char* reason;
  } gates[] = {{"checked.one", "challenge_required"}};
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.profile);
    const agent::ToolResult result = tool("profile")->call({{"profile", gate.profile}, {"wait_seconds", 3}}, context());
    EXPECT_TRUE(result.is_error);
    const json answer = json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_EQ(answer.at("reason"), gate.reason) << answer.dump(2);
    EXPECT_FALSE(answer.contains("posts"));
  }
}

TEST_F(InstagramToolsBrowserTest, SearchAccountsOpensTheSearchOnceAndListsTheDropdownInOrder) {
  const json found = run("search_accounts", {{"query", "  tea "}, {"wait_seconds", 10}});
  EXPECT_EQ(found.at("query"), "tea") << found.dump(2);
  EXPECT_FALSE(found.contains("ok")) << found.dump(2);
  ASSERT_EQ(found.at("accounts").size(), 3u) << found.dump(2);
  EXPECT_EQ(found.at("accounts")[0],
            (json{{"username", "tea.master"},
                  {"name", "Tea Master"},
                  {"url", "https://www.instagram.com/tea.master/"},
                  {"subtitle", "Brewing guides"},
                  {"avatar_url", "https://scontent.cdninstagram.com/t51.2885-19/tea.master.jpg"}}));
  EXPECT_EQ(found.at("accounts")[1].at("username"), "teahouse_daily");
  EXPECT_FALSE(found.at("accounts")[1].contains("subtitle"));
  EXPECT_EQ(found.at("accounts")[2].at("username"), "matcha.lab");
  // One trusted click, on the Search control.
  const json clicks = page_->evaluate("window.__clicks.filter((c) => c.trusted).length", kNoStop);
  EXPECT_EQ(clicks, 1);

  EXPECT_EQ(testing::error_of([&] { run("search_accounts", {{"query", std::string(513, 'a')}}); }),
            "query must contain at most 512 characters");
}

TEST_F(InstagramToolsBrowserTest, TheGetPostsCommandRunsTheToolAndTellsWhereItsFilesWent) {
  bind_instagram_site();
  const SiteToolSpec* command = nullptr;
  for (const SiteToolSpec& candidate : site_definition("instagram")->commands) {
    if (candidate.subcommand == "get-posts") command = &candidate;
  }
  ASSERT_NE(command, nullptr);
  const json record = command->handler(page_, {{"posts", {"VidPost01"}}, {"num_comments", 0}, {"wait_seconds", 3}}, {})({});
  ASSERT_EQ(record.at("data").at("posts")[0].value("author", ""), "tea.master") << record.dump(2);
  EXPECT_TRUE(record.contains("run")) << record.dump(2);
}

}  // namespace
}  // namespace norva::sites::instagram
