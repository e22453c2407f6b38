#include <chrono>
#include <future>

#include <fmt/format.h>

#include "testing/error_text.h"
#include "util/stop.h"
#include "xhs_page_fixture.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(XhsPageTest, LoginStateAnswersFromTheSidebarAndTheLoginWall) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"explore_signed_in.html", "in"},
      {"explore_signed_out.html", "out"},
      {"explore_late_sidebar.html", "unknown"},
      {"login_wall.html", "out"},
  };
  for (const auto& [file, login] : cases) {
    open_fixture(file);
    const json state = call_xhs_page_script(context_, "loginState", std::nullopt, kNoStop);
    EXPECT_EQ(state.at("ok"), true) << file;
    EXPECT_EQ(state.at("login"), login) << file;
  }
}

TEST_F(XhsPageTest, PageStateNamesThePageByAddressAndOverlay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.xiaohongshu.com/explore", "homepage"},
      {"https://www.xiaohongshu.com/user/profile/5f00?tab=fav", "profile_page"},
      {"https://www.xiaohongshu.com/board/12/", "board_page"},
      {"https://www.xiaohongshu.com/board/12/notes", "note_detail"},
      {"https://www.xiaohongshu.com/discovery/item/abc", "note_detail"},
      {"https://www.xiaohongshu.com/explore/64a0000000000000000000a1?xsec_token=t", "note_detail"},
      {"https://www.xiaohongshu.com/search_result?keyword=%E5%92%96%E5%95%A1", "search_results"},
  };
  for (const auto& [url, name] : cases) {
    page_->navigate(url, std::chrono::seconds(30), kNoStop);
    const json state = xhs_page_state(context_, kNoStop);
    EXPECT_EQ(state.at("state"), name) << url;
    EXPECT_EQ(state.at("url"), url) << url;
    EXPECT_EQ(state.at("ok"), true);
    EXPECT_EQ(state.at("login_required"), false);
    EXPECT_TRUE(state.at("note_open").is_object());
    EXPECT_EQ(state.at("note_open").at("on_detail_route"), name == "note_detail" && url.find("/board/") == std::string::npos) << url;
    EXPECT_TRUE(state.at("search").is_object());
  }
  page_->navigate("https://www.xiaohongshu.com/search_result?keyword=%E5%92%96%E5%95%A1", std::chrono::seconds(30), kNoStop);
  const json search = call_xhs_page_script(context_, "searchState", std::nullopt, kNoStop);
  EXPECT_EQ(search.at("page_state"), "search_results");
  EXPECT_EQ(search.at("url_keyword"), "咖啡");
  EXPECT_EQ(search.at("card_count"), 0);

  open_fixture("login_wall.html");
  EXPECT_EQ(xhs_page_state(context_, kNoStop).at("login_required"), true);
  EXPECT_EQ(call_xhs_page_script(context_, "noteOpen", std::nullopt, kNoStop).at("login_required"), true);
  open_fixture("rate_limit_300013.html");
  EXPECT_EQ(call_xhs_page_script(context_, "searchState", std::nullopt, kNoStop).at("rate_limited"), true);
  open_fixture("security_verification.html");
  EXPECT_EQ(call_xhs_page_script(context_, "searchState", std::nullopt, kNoStop).at("security_verification"), true);
}

// The rate-limit code counts only as a number of its own (or spelt digit by
// digit), never as digits that happen to stand together in the page's text.
TEST_F(XhsPageTest, TheRateLimitCodeCountsOnlyAsAWholeNumber) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"错误码 300013", true},     {"错误码300013", true},  {"Error 300013.", true},
      {"3 0 0 0 1 3", true},       {"3000 13", false},      {"1300013", false},
      {"3000131", false},          {"赞 3000 评论 13", false}, {"共 2 3 0 0 0 1 3", false},
  };
  for (const auto& [text, limited] : cases) {
    open_fixture("security_verification.html");
    page_->evaluate(fmt::format("document.body.innerHTML = '<div class=\"error-box\">' + {} + '</div>'",
                                json(text).dump()),
                    kNoStop);
    EXPECT_EQ(call_xhs_page_script(context_, "searchState", std::nullopt, kNoStop).at("rate_limited"), limited)
        << text;
  }
}

TEST_F(XhsPageTest, SignedOutIsAnsweredByTheFirstReadWithoutAPause) {
  open_fixture("explore_signed_out.html");
  // A pause would outlast the test: the answer must come from the first read.
  xhs_timing().login_state_poll = std::chrono::hours(1);
  xhs_timing().login_state_wait = std::chrono::hours(1);
  auto answer = std::async(std::launch::async, [&] { return xhs_login_state(context_, false, kNoStop); });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  open_fixture("explore_signed_in.html");
  EXPECT_FALSE(xhs_login_state(context_, false, kNoStop));
  EXPECT_TRUE(xhs_login_state_raw(context_, kNoStop));
  open_fixture("explore_signed_out.html");
  EXPECT_FALSE(xhs_login_state_raw(context_, kNoStop));
}

TEST_F(XhsPageTest, AnUndecidedSidebarCountsAsSignedInOnceTheWaitEnds) {
  open_fixture("explore_late_sidebar.html");
  xhs_timing().login_state_wait = 600ms;
  xhs_timing().login_state_poll = 50ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(xhs_login_state(context_, false, kNoStop));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  // Still undecided: the answer came from the wait, not from the sidebar.
  EXPECT_EQ(call_xhs_page_script(context_, "loginState", std::nullopt, kNoStop).at("login"), "unknown");
  EXPECT_FALSE(xhs_login_state_raw(context_, kNoStop));
}

TEST_F(XhsPageTest, TheGuardKeepsToTheSiteByHost) {
  EXPECT_EQ(testing::error_of([&] { ensure_xhs_page(context_, false, kNoStop); }), "Current page is not Xiaohongshu: unknown");
  EXPECT_EQ(testing::error_of([&] { xhs_login_state(context_, false, kNoStop); }), "Current page is not Xiaohongshu: unknown");
  EXPECT_EQ(testing::error_of([&] { xhs_page_state(context_, kNoStop); }), "Current page is not Xiaohongshu: unknown");

  ensure_xhs_page(context_, true, kNoStop);
  EXPECT_EQ(xhs_current_url(context_, kNoStop), "https://www.xiaohongshu.com/explore");
  EXPECT_EQ(call_xhs_page_script(context_, "loginState", std::nullopt, kNoStop).at("login"), "in");
  const auto requests = server_.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/explore"; }));
  // On the site, the guard does nothing.
  ensure_xhs_page(context_, true, kNoStop);
  EXPECT_FALSE(xhs_login_state(context_, false, kNoStop));

  // A foreign page that names the site in its query is not the site.
  const std::string foreign = "https://elsewhere.test/xhs/explore_signed_in.html?next=https://www.xiaohongshu.com/explore";
  page_->navigate(foreign, std::chrono::seconds(30), kNoStop);
  EXPECT_EQ(testing::error_of([&] { ensure_xhs_page(context_, false, kNoStop); }), "Current page is not Xiaohongshu: " + foreign);
  ensure_xhs_page(context_, true, kNoStop);
  EXPECT_EQ(xhs_current_url(context_, kNoStop), "https://www.xiaohongshu.com/explore");
}

TEST_F(XhsPageTest, ResultsOfTheWrongKindFailAfterTheRunner) {
  open_fixture("explore_signed_in.html");
  // The comment box's reads answer for the expected note only.
  EXPECT_EQ(call_xhs_page_script(context_, "commentDraftState", json{{"note_id", "n1"}}, kNoStop).at("status"), "wrong_note");
  install_local_package("xhs-kinds", "xhs");
  EXPECT_EQ(testing::error_of([&] { call_xhs_page_script(context_, "pageState", std::nullopt, kNoStop); }),
            "XHS page script pageState returned array, expected object");
  EXPECT_EQ(testing::error_of([&] { call_xhs_page_script_array(context_, "searchCards", std::nullopt, kNoStop); }),
            "XHS page script searchCards returned object, expected array");
  EXPECT_EQ(call_xhs_page_script_array(context_, "loginState", std::nullopt, kNoStop), (std::vector<json>{"in"}));
  EXPECT_EQ(testing::error_of([&] { call_xhs_page_script(context_, "noteOpen", std::nullopt, kNoStop); }),
            "browser tool noteOpen is not declared by site skill xhs");
}

}  // namespace
}  // namespace norva::sites::xhs
