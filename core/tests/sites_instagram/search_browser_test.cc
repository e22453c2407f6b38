#include <atomic>
#include <mutex>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "agent/tools/run_state.h"
#include "sites/instagram/tools/search.h"
#include "testing/error_text.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::instagram {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The keyword grid with a hashtag card and a zero-sized card added, whose
// trusted card clicks open the post in a dialog (the address moves to the
// post) and whose Close control or Escape puts the grid back.
const char* kDialogScript = R"(<script>
  const gridUrl = location.pathname + location.search;
  function openPost(link) {
    const href = link.getAttribute('href');
    const code = href.split('/')[2];
    // A card the test names opens a dialog of its own markup instead.
    const instead = (window.__openInstead || {})[code];
    if (instead) {
      document.body.insertAdjacentHTML('beforeend', '<div role="dialog" aria-modal="true">' + instead + '</div>');
      history.pushState({}, '', href);
      return;
    }
    const video = href.startsWith('/reel/')
      ? '<video muted src="https://scontent.cdninstagram.com/o1/v/t16/f2/m86/' + code + '.mp4"></video>' : '';
    document.body.insertAdjacentHTML('beforeend',
      '<div role="dialog" aria-modal="true" style="position:fixed;left:250px;top:10px;width:460px;background:#fff;z-index:10">' +
      '<button aria-label="Close" id="close"><svg aria-label="Close" width="18" height="18"><rect width="18" height="18"/></svg></button><article><header>' +
      '<a href="/tea.master/">tea.master</a><a href="' + href + '"><time datetime="2026-02-20T07:00:00.000Z">Feb 20</time></a>' +
      '</header>' + video + '<h1>Caption of ' + code + '</h1><section><span><svg aria-label="Like" width="24" height="24">' +
      '<rect width="24" height="24"/></svg></span><span>87</span></section><ul><li><div class="row">' +
      '<a href="/matcha.lab/">matcha.lab</a><span>Lovely ' + code + '</span>' +
      '<a href="' + href + 'c/77/"><time datetime="2026-02-20T08:00:00.000Z">2w</time></a></div>' +
      '<ul><li><div class="row"><a href="/tea.master/">tea.master</a><span>Thanks</span>' +
      '<a href="' + href + 'c/78/"><time datetime="2026-02-20T09:00:00.000Z">2w</time></a></div></li></ul>' +
      '</li></ul></article></div>');
    history.pushState({}, '', href);
    // A card the test names breaks every later page script.
    if (code === window.__breakOn) {
      Document.prototype.querySelectorAll = () => { throw new Error('the page broke'); };
    }
  }
  function closePost() {
    const dialog = document.querySelector('[role="dialog"]');
    if (!dialog) return;
    dialog.remove();
    history.pushState({}, '', gridUrl);
  }
  document.addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    if (event.target.closest('#close')) return closePost();
    const link = event.target.closest('#grid a');
    if (link && !document.querySelector('[role="dialog"]')) openPost(link);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') { window.__escapes = (window.__escapes || 0) + 1; closePost(); }
  });
  if (new URLSearchParams(location.search).get('cover') !== null) document.getElementById('cover').style.display = 'block';
</script>
</body>)";

class InstagramSearchBrowserTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const stdfs::path dir = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
    std::string html = fs::read_file(dir / "keyword.html");
    const std::string extra =
        "    '<a href=\"/explore/tags/matcha/\"><img src=\"' + cdn + '/tag.jpg\" alt=\"#matcha\"></a>',\n"
        "    '<a href=\"/p/TeaZero05/\" style=\"width:0;height:0;overflow:hidden\"></a>',\n"
        "    '<a href=\"/p/TeaPost06/\"><img src=\"' + cdn + '/v/t51.2885-15/tea6.jpg\" alt=\"Sencha\"></a>',\n  ];";
    html.replace(html.find("  ];"), 4, extra);
    html.replace(html.find("addCards(2, 4)"), 14, "addCards(2, 7)");
    html.replace(html.rfind("</body>"), 7, kDialogScript);
    https_.route("GET", "/explore/search/keyword/", [this, html](const httplib::Request&, httplib::Response& response) {
      if (signed_out_) {
        response.status = 302;
        response.set_header("Location", "/accounts/login/");
        return;
      }
      if (signed_out_in_place_) {
        response.set_content(login_page_, "text/html; charset=utf-8");
        return;
      }
      std::string page = html;
      if (covered_) page.replace(page.find("id=\"cover\">"), 11, "id=\"cover\" style=\"display:block\">");
      {
        std::lock_guard lock(mutex_);
        page.replace(page.rfind("</body>"), 7, inserted_ + "</body>");
      }
      response.set_content(page, "text/html; charset=utf-8");
    });
    const std::string login = fs::read_file(dir / "home_signed_out.html");
    login_page_ = login;
    https_.route("GET", "/accounts/login/", [login](const httplib::Request&, httplib::Response& response) {
      response.set_content(login, "text/html; charset=utf-8");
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

  json search(const json& input) {
    const agent::ToolResult result = InstagramSearchTool(page_).call(input, context());
    return json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }

  json trusted_clicks() {
    json out = json::array();
    for (const json& click : page_->evaluate("window.__clicks", kNoStop)) {
      if (click.value("trusted", false)) out.push_back(click.value("id", ""));
    }
    return out;
  }

  testing::FixtureServer https_{testing::Tls::Yes};
  testing::TempDir run_;
  std::string key_ = "instagram-search-test";
  std::atomic<bool> signed_out_{false};
  // The search address answers with the signed-out home page itself.
  std::atomic<bool> signed_out_in_place_{false};
  std::string login_page_;
  std::atomic<bool> covered_{false};
  std::mutex mutex_;
  std::string inserted_;  // guarded by mutex_: markup added to the end of the keyword page
};

TEST_F(InstagramSearchBrowserTest, EachCardIsOpenedByOneClickReadAndClosed) {
  const json result = search({{"query", "  tea  "}, {"num", 8}, {"num_comments", 3}, {"wait_seconds", 5}});
  EXPECT_EQ(result.at("query"), "tea");
  const json& posts = result.at("posts");
  ASSERT_EQ(posts.size(), 7u) << result.dump(2);
  EXPECT_EQ(result.at("count"), 7);
  // The zero-sized card fails alone: the result is marked, later cards are read.
  EXPECT_EQ(result.at("ok"), false);
  for (const int at : {0, 2, 3, 6}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(posts[at].at("ok"), true) << posts[at].dump(2);
    EXPECT_EQ(posts[at].at("author"), "tea.master");
    ASSERT_EQ(posts[at].at("comments").size(), 1u) << posts[at].dump(2);
    EXPECT_EQ(posts[at].at("comments")[0].at("replies"), 1);
  }
  EXPECT_EQ(posts[0].at("caption"), "Caption of TeaPost01");
  EXPECT_EQ(posts[1].at("kind"), "reel") << posts[1].dump(2);
  EXPECT_EQ(posts[1].at("video_url"), "https://scontent.cdninstagram.com/o1/v/t16/f2/m86/TeaReel02.mp4");
  EXPECT_EQ(posts[4].at("kind"), "hashtag") << posts[4].dump(2);
  EXPECT_EQ(posts[5].at("reason"), "card_zero_sized") << posts[5].dump(2);
  EXPECT_EQ(posts[5].at("input"), "TeaZero05");
  // Five trusted card clicks, each followed by the dialog's Close control.
  const json clicks = trusted_clicks();
  ASSERT_EQ(clicks.size(), 10u) << clicks.dump();
  for (std::size_t i = 0; i < clicks.size(); i += 2) {
    EXPECT_NE(clicks[i], "close") << clicks.dump();
    EXPECT_TRUE(clicks[i + 1] == "close" || clicks[i + 1] == "rect") << clicks.dump();
  }
  EXPECT_EQ(page_->evaluate("document.querySelectorAll('[role=dialog]').length", kNoStop), 0);
  EXPECT_EQ(page_->evaluate("location.pathname", kNoStop), "/explore/search/keyword/");
}

TEST_F(InstagramSearchBrowserTest, PreviewOpensNothingAndACoveredGridIsNotClicked) {
  const json preview = search({{"query", "tea"}, {"preview", true}, {"num", 3}, {"wait_seconds", 5}});
  EXPECT_EQ(preview.at("ok"), true) << preview.dump(2);
  EXPECT_EQ(preview.at("preview"), true);
  EXPECT_EQ(preview.at("count"), 3);
  EXPECT_EQ(preview.at("results")[0].at("id"), "TeaPost01");
  EXPECT_EQ(trusted_clicks(), json::array());

  covered_ = true;
  const json covered = search({{"query", "tea"}, {"num", 2}, {"wait_seconds", 5}});
  ASSERT_EQ(covered.at("posts").size(), 2u) << covered.dump(2);
  for (const json& item : covered.at("posts")) {
    EXPECT_EQ(item.at("reason"), "card_click_point_obscured") << item.dump(2);
    EXPECT_EQ(item.at("click").at("hit_owned"), false);
  }
  EXPECT_EQ(trusted_clicks(), json::array());
}

// A checkpoint or a rate limit in an opened result is that card's reason at
// the first reading of the post, not a wait run out; later cards are read.
TEST_F(InstagramSearchBrowserTest, AGateInAnOpenedPostIsItsReasonAtTheFirstReading) {
  const stdfs::path dir = stdfs::path(NORVA_FIXTURES_DIR) / "sites" / "instagram";
  const auto main_of = [&](const char* file) {
    const std::string html = fs::read_file(dir / file);
    const std::size_t from = html.find("<main>");
    return html.substr(from, html.find("</main>") + 7 - from);
  };
  {
    std::lock_guard lock(mutex_);
    inserted_ = fmt::format("<script>window.__openInstead = {{TeaReel02: {}, TeaPost03: {}}};</script>",
                            json(main_of("challenge.html")).dump(), json(main_of("rate_limited.html")).dump());
  }
  const json result = search({{"query", "tea"}, {"num", 4}, {"num_comments", 0}, {"wait_seconds", 30}});
  const json& posts = result.at("posts");
  ASSERT_EQ(posts.size(), 4u) << result.dump(2);
  EXPECT_EQ(result.at("ok"), false);
  const struct {
    const char* gate;
    std::size_t at;
  } gates[] = {{"challenge_required", 1}, {"rate_limited", 2}};
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.gate);
    EXPECT_EQ(posts[gate.at].at("reason"), gate.gate) << posts[gate.at].dump(2);
    EXPECT_EQ(posts[gate.at].at("entity").at(gate.gate), true);
    EXPECT_FALSE(posts[gate.at].at("entity").contains("reason")) << "the poll waited the gate out";
  }
  EXPECT_EQ(posts[0].at("ok"), true);
  EXPECT_EQ(posts[3].at("ok"), true) << posts[3].dump(2);
}

// A page script that fails while the third opened post is read ends the walk,
// and the posts read before it are returned with the failure.
TEST_F(InstagramSearchBrowserTest, AFailureInALaterPostKeepsThePostsReadBefore) {
  {
    std::lock_guard lock(mutex_);
    inserted_ = "<script>window.__breakOn = 'TeaPost03';</script>";
  }
  const json result = search({{"query", "tea"}, {"num", 4}, {"num_comments", 0}, {"wait_seconds", 5}});
  EXPECT_EQ(result.at("ok"), false) << result.dump(2);
  EXPECT_EQ(result.at("reason"), "collection_interrupted");
  EXPECT_NE(result.at("error").get<std::string>().find("the page broke"), std::string::npos) << result.dump(2);
  ASSERT_EQ(result.at("count"), 2);
  EXPECT_EQ(result.at("posts")[0].at("caption"), "Caption of TeaPost01");
  EXPECT_EQ(result.at("posts")[1].at("id"), "TeaReel02");
}

TEST_F(InstagramSearchBrowserTest, ALoginRedirectIsAGateWithoutTheFallback) {
  signed_out_ = true;
  const json gated = search({{"query", "tea"}, {"wait_seconds", 3}});
  EXPECT_EQ(gated.at("ok"), false) << gated.dump(2);
  EXPECT_EQ(gated.at("reason"), "login_required");
  EXPECT_EQ(gated.at("count"), 0);
  EXPECT_EQ(gated.at("results"), json::array());
  for (const auto& request : https_.requests()) EXPECT_NE(request.path, "/") << "the fallback ran";
  EXPECT_EQ(testing::error_of([&] { search({{"query", "   "}}); }), "missing required argument: query");

  // Shown in place, at the search address, the sign-in form is the same gate:
  // answered from the first reading, not after the wait and the fallback.
  signed_out_ = false;
  signed_out_in_place_ = true;
  const json in_place = search({{"query", "tea"}, {"wait_seconds", 30}});
  EXPECT_EQ(in_place.at("reason"), "login_required") << in_place.dump(2);
  EXPECT_EQ(in_place.at("ok"), false);
  for (const auto& request : https_.requests()) EXPECT_NE(request.path, "/") << "the fallback ran";
}

}  // namespace
}  // namespace norva::sites::instagram
