#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../cdp/page_browser_fixture.h"
#include "sites/dy/page/records.h"
#include "sites/site_browser_tool.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::dy {
namespace {

using nlohmann::json;

// The built-in package's page scripts on the Douyin fixture pages, in a
// Chromium in which www.douyin.com is the loopback HTTPS server.
class DouyinPageScriptsTest : public cdp::PageBrowserTest {
 protected:
  void SetUp() override {
    const auto page = [](const std::string& file) {
      const std::string html = fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "dy" / file);
      return [html](const httplib::Request&, httplib::Response& response) {
        response.set_content(html, "text/html; charset=utf-8");
      };
    };
    https_.route("GET", "/user/MS4wLjABAAAAcat", page("author.html"));
    https_.route("GET", "/user/MS4wDog", page("refresh.html"));
    https_.route("GET", "/video/7400000000000000001", page("work.html"));
    https_.route("GET", "/search/zzqx", 200, "text/html; charset=utf-8",
                 "<!doctype html><meta charset='utf-8'><title>搜索</title><input data-e2e='searchbar-input' "
                 "placeholder='搜索'><p>暂无搜索结果，换个词试试</p>");
    https_.route("GET", "/captcha", 200, "text/html; charset=utf-8",
                 "<!doctype html><meta charset='utf-8'><title>抖音</title>"
                 "<div id='captcha_container' style='width:300px;height:200px'>拖动滑块</div>");
    https_.route("GET", "/blank", 200, "text/html", "<!doctype html><html><body><div></div></body></html>");
    PageBrowserTest::SetUp();
  }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP www.douyin.com 127.0.0.1:{0},MAP v3-web.douyinvod.com 127.0.0.1:{0},"
        "MAP * ~NOTFOUND",
        https_.port()));
    return options;
  }

  void open(const std::string& path) { page_->navigate("https://www.douyin.com" + path, std::chrono::seconds(60), kNoStop); }
  json call(const std::string& tool, std::optional<json> args = std::nullopt) {
    return call_site_browser_tool(*page_, "dy", tool, args, kNoStop);
  }

  testing::FixtureServer https_{testing::Tls::Yes};
};

TEST_F(DouyinPageScriptsTest, AnAuthorPageItsWorksAndHeader) {
  open("/user/MS4wLjABAAAAcat");
  const json cards = call("videoCards");
  std::vector<std::string> ids;
  for (const json& card : cards) ids.push_back(card.at("video_id"));
  // The live card is skipped and the repeated id listed once.
  EXPECT_EQ(ids, (std::vector<std::string>{"7400000000000000001", "7400000000000000002", "7400000000000000004"}));
  EXPECT_EQ(cards[0].at("title"), "第一只猫的日常");
  EXPECT_EQ(cards[0].at("likes"), "1.1万");
  EXPECT_EQ(cards[0].at("duration_seconds"), 15);
  EXPECT_EQ(cards[0].at("video_url"), "https://v3-web.douyinvod.com/media/7401.mp4");
  EXPECT_EQ(cards[1].at("duration_seconds"), 2);  // "1.5" to the nearest whole second
  EXPECT_EQ(read_douyin_video_cards(cards.get<std::vector<json>>()).size(), 3u);
  EXPECT_EQ(call("videoCards", json{{"limit", 2}}).size(), 2u);

  const json profile = call("authorProfile");
  EXPECT_EQ(profile.at("display_name"), "猫猫");
  EXPECT_EQ(profile.at("handle"), "catcat88");
  EXPECT_EQ(profile.at("ip_location"), "浙江");
  EXPECT_EQ(profile.at("age"), "25");
  EXPECT_EQ(profile.at("bio"), "$5 a day for cats");  // "$$" is an escaped dollar sign
  EXPECT_EQ(profile.at("avatar_url"), "https://p3-pc.douyinpic.com/avatar/cat.jpeg");
  EXPECT_EQ(profile.at("verified"), true);
  EXPECT_EQ(profile.at("followers"), "1.2万");
  EXPECT_EQ(profile.at("following"), "12");
  EXPECT_EQ(profile.at("video_count"), "4");
  // Inside the profile another author's work is left out; the others carry the profile's id.
  ASSERT_EQ(profile.at("video_cards").size(), 2u);
  EXPECT_EQ(profile.at("video_cards")[1].at("author_id"), "MS4wLjABAAAAcat");
  EXPECT_EQ(dy_from_json_value<DouyinAuthorProfile>(profile).video_cards.size(), 2u);

  json box = call("searchInput");
  EXPECT_EQ(box.at("input").at("hit_owned"), true);
  EXPECT_EQ(box.at("submit").at("hit_owned"), true);
  page_->evaluate_without_snapshot(
      "document.body.insertAdjacentHTML('beforeend', '<div style=\"position:fixed;left:0;top:0;width:100%;"
      "height:80px;background:#fff\">layer</div>')", kNoStop);
  box = call("searchInput");
  EXPECT_EQ(box.at("input").at("hit_owned"), false);
  EXPECT_EQ(call("pageState").at("login_required"), false);
  EXPECT_EQ(call("refreshAuthorPosts"), (json{{"ok", false}, {"error", "refresh_control_not_found"}}));
}

TEST_F(DouyinPageScriptsTest, AnEmptyWorksListOffersItsRefresh) {
  open("/user/MS4wDog");
  const json state = call("authorState");
  EXPECT_EQ(state.at("posts_error"), "服务异常，请稍后重试 刷新");
  EXPECT_EQ(state.at("logged_out"), true);
  EXPECT_EQ(call("refreshAuthorPosts"), (json{{"ok", true}}));
  EXPECT_EQ(page_->evaluate_without_snapshot("document.title", kNoStop), "refreshed");
}

TEST_F(DouyinPageScriptsTest, AWorkPageItsDetailAndPlayers) {
  page_->send("Emulation.setTimezoneOverride", {{"timezoneId", "UTC"}}, kNoStop);
  open("/video/7400000000000000001");
  json detail = call("videoDetail");
  EXPECT_EQ(detail.at("author_id"), "MS4wLjABAAAAcat");
  EXPECT_EQ(detail.at("likes"), "1.2万");
  EXPECT_EQ(detail.at("favorites"), "");  // the bare label
  EXPECT_EQ(detail.at("hashtags"), json{"猫咪"});
  EXPECT_EQ(detail.at("video").at("resolved_url"), "https://v3-web.douyinvod.com/media/7401.mp4");
  // A browser in UTC printed UTC wall time, eight hours behind Beijing; one
  // in UTC+8 printed Beijing time itself.
  EXPECT_EQ(detail.at("created_at"), "2024-03-05T22:07:00+08:00");
  page_->send("Emulation.setTimezoneOverride", {{"timezoneId", "Asia/Shanghai"}}, kNoStop);
  EXPECT_EQ(call("videoDetail").at("created_at"), "2024-03-05T14:07:00+08:00");
  EXPECT_EQ(dy_from_json_value<DouyinVideo>(detail).video_id, "7400000000000000001");

  page_->evaluate_without_snapshot(
      "document.body.insertAdjacentHTML('beforeend', "
      "'<video src=\"https://v3-web.douyinvod.com/media/7402.mp4\" style=\"width:200px;height:100px\"></video>')", kNoStop);
  detail = call("videoDetail");
  EXPECT_EQ(detail.at("reason"), "ambiguous_video_player");
}

TEST_F(DouyinPageScriptsTest, PageStatesAndSearchStates) {
  open("/user/MS4wLjABAAAAcat");
  // A login dialog over public content (a search box, works) does not block.
  page_->evaluate_without_snapshot(
      "document.body.insertAdjacentHTML('beforeend', '<div id=\"login-panel-new\" style=\"width:300px;"
      "height:100px\">扫码登录</div>');"
      "for (let i = 0; i < 10; i += 1) document.body.insertAdjacentHTML('beforeend', '<input value=\"x\">');", kNoStop);
  json state = call("pageState");
  EXPECT_EQ(state.at("login_required"), false);
  EXPECT_EQ(state.at("search_inputs").size(), 8u);
  EXPECT_EQ(state.at("search_inputs")[0].at("tag"), "input");
  // The same dialog over a page without them does.
  open("/user/MS4wDog");
  EXPECT_EQ(call("pageState").at("login_required"), true);

  open("/search/zzqx");
  state = call("searchState", json{{"query", "zzqx"}});
  EXPECT_EQ(state.at("has_no_results"), true);
  EXPECT_EQ(state.at("card_count"), 0);
  EXPECT_EQ(state.at("query_in_url"), true);
  state = call("searchState");
  EXPECT_EQ(state.at("query_visible"), false);
  EXPECT_EQ(state.at("query_in_url"), false);
  EXPECT_EQ(call("setSearchInput", json{{"query", " cats "}}).at("value"), "cats");
  EXPECT_EQ(call("selectSearchInput"), (json{{"ok", true}, {"value", "cats"}}));

  open("/captcha");
  EXPECT_EQ(call("pageState").at("challenge_required"), true);
  open("/blank");
  EXPECT_EQ(call("pageState").at("blank_or_throttled"), true);
}

}  // namespace
}  // namespace norva::sites::dy
