#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sites/linkedin/tools/login.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/site_definitions.h"
#include "testing/error_text.h"
#include "linkedin_fixture.h"
#include "util/stop.h"

namespace norva::sites::linkedin {
namespace {

using nlohmann::json;

class LinkedInToolsBrowserTest : public LinkedInBrowserTest {
 protected:
  void SetUp() override {
    LinkedInBrowserTest::SetUp();
    pagination_timing().other_pause = std::chrono::milliseconds(50);
    linkedin_login_wait_timing().pause = std::chrono::milliseconds(200);
  }

  json browser_tool(std::string_view tool, const std::optional<json>& args = std::nullopt) {
    return call_site_browser_tool(*page_, "linkedin", tool, args, kNoStop);
  }

  void open(const std::string& path) { navigate_site_page(*page_, "https://www.linkedin.com" + path, kNoStop); }
};

TEST_F(LinkedInToolsBrowserTest, PeopleSearchCollectsCardsAcrossScrollsWithCanonicalIdentities) {
  const json result = call("search", {{"query", "coffee & tea"}, {"result_type", " People "}, {"num", 5},
                                      {"wait_seconds", 10}});
  ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
  EXPECT_EQ(result.at("result_type"), "people");
  // Blanks and the ampersand are escaped in the keywords.
  EXPECT_NE(result.at("url").get<std::string>().find("keywords=coffee%20%26%20tea"), std::string::npos)
      << result.at("url");
  const json& cards = result.at("results");
  ASSERT_EQ(result.at("count"), cards.size());
  std::vector<std::string> ids;
  for (const json& card : cards) ids.push_back(card.at("id"));
  // Jane's second card is dropped, the card with a bad escape keeps an empty
  // id, and the card mounted by the scroll joins the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"jane-doe", "bob-roast", "", "carla-bean"})) << cards.dump(2);
  const json& jane = cards[0];
  EXPECT_EQ(jane.at("kind"), "profile");
  EXPECT_EQ(jane.at("url"), "https://www.linkedin.com/in/jane-doe/");
  EXPECT_EQ(jane.at("title"), "Jane Doe");
  EXPECT_EQ(jane.at("subtitle"), "Head of Coffee at Bean Co");
  EXPECT_EQ(jane.at("location"), "Berlin, Germany");
  EXPECT_EQ(jane.at("connection_degree"), "2nd");
  EXPECT_EQ(jane.at("mutual_connections"), "12 mutual connections");
  EXPECT_EQ(jane.at("image_url"), "https://media.licdn.com/dms/image/profile-displayphoto-shrink_100_100/jane.jpg");
  for (std::size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(cards[i].at("position"), i);
}

TEST_F(LinkedInToolsBrowserTest, ContentSearchFindsActivityIdsOnlyInFrameworkProps) {
  const json result = call("search", {{"query", "coffee"}, {"result_type", "content"}, {"wait_seconds", 10}});
  ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
  const json& cards = result.at("results");
  // The third card names two posts in its props and so none.
  ASSERT_EQ(cards.size(), 2u) << cards.dump(2);
  EXPECT_EQ(cards[0].at("kind"), "post");
  EXPECT_EQ(cards[0].at("id"), "7001");
  EXPECT_EQ(cards[0].at("url"), "https://www.linkedin.com/feed/update/urn:li:activity:7001/");
  EXPECT_EQ(cards[0].at("title"), "Jane Doe");
  EXPECT_EQ(cards[0].at("snippet"), "Single origin coffee is worth the wait.");
  EXPECT_EQ(cards[0].at("media"), json::parse(R"([{"type":"image","alt":"A cup","poster_url":"",
    "url":"https://media.licdn.com/dms/image/feedshare/cup.jpg"}])"));
  // The urn inside a byte buffer counts; the video and its source are one asset.
  EXPECT_EQ(cards[1].at("id"), "7002");
  ASSERT_EQ(cards[1].at("media").size(), 1u) << cards[1].dump(2);
  EXPECT_EQ(cards[1].at("media")[0].at("type"), "video");
  EXPECT_EQ(cards[1].at("media")[0].at("poster_url"), "https://media.licdn.com/dms/image/roast.jpg");
}

TEST_F(LinkedInToolsBrowserTest, CompanySearchAndTheEmptyState) {
  const json companies = call("search", {{"query", "coffee"}, {"result_type", "Company"}, {"wait_seconds", 10}});
  ASSERT_EQ(companies.value("ok", false), true) << companies.dump(2);
  EXPECT_EQ(companies.at("result_type"), "companies");
  ASSERT_EQ(companies.at("count"), 1);
  const json& bean = companies.at("results")[0];
  EXPECT_EQ(bean.at("id"), "bean-co");
  EXPECT_EQ(bean.at("followers"), "12,345 followers");
  EXPECT_EQ(bean.at("location"), "Berlin, Germany");
  EXPECT_EQ(bean.at("image_url"), "https://media.licdn.com/dms/image/company-logo_100_100/bean.png");

  // 512 characters, each of two bytes, are within the bound.
  std::string longest;
  for (int i = 0; i < 512; ++i) longest += "\xC3\xA9";
  const json long_search = call("search", {{"query", longest}, {"wait_seconds", 10}});
  EXPECT_EQ(long_search.value("ok", false), true) << long_search.dump(2);
  EXPECT_EQ(long_search.at("query"), longest);

  const json empty = call("search", {{"query", "none"}, {"wait_seconds", 10}});
  EXPECT_EQ(empty.value("ok", false), true) << empty.dump(2);
  EXPECT_EQ(empty.at("count"), 0);
  EXPECT_EQ(empty.at("results"), json::array());

}

TEST_F(LinkedInToolsBrowserTest, ASearchRedirectedToTheAuthwallReportsLoginRequired) {
  https_.route("GET", "/search/results/people/", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/authwall?sessionRedirect=search");
  });
  const json result = call("search", {{"query", "coffee"}, {"wait_seconds", 5}});
  EXPECT_EQ(result.at("reason"), "login_required") << result.dump(2);
  EXPECT_EQ(result.at("count"), 0);
  EXPECT_EQ(result.at("results"), json::array());
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_FALSE(result.contains("url"));
}

TEST_F(LinkedInToolsBrowserTest, APageForOtherKeywordsIsNoResultAndNoEmptySuccess) {
  https_.route("GET", "/search/results/companies/", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/search/results/people/?keywords=Coffee++beans");
  });
  // The people page answers a companies search: the route's type differs.
  const json moved = call("search", {{"query", "coffee beans"}, {"result_type", "companies"}, {"wait_seconds", 1}});
  EXPECT_EQ(moved.at("reason"), "result_type_mismatch") << moved.dump(2);
  EXPECT_EQ(moved.at("count"), 0);
  // The keywords fold "+" and blanks and ignore case, so they match; others do not.
  open("/search/results/people/?keywords=Coffee++beans");
  EXPECT_EQ(browser_tool("searchState", json{{"query", " coffee beans "}}).at("ok"), true);
  const json other = browser_tool("searchState", json{{"query", "tea"}, {"result_type", "people"}});
  EXPECT_EQ(other.at("error"), "query_mismatch") << other.dump(2);
  EXPECT_EQ(other.at("valid_transition"), false);
}

TEST_F(LinkedInToolsBrowserTest, ScrollResultsStepsByEightyPercentOfTheWindowWithinBounds) {
  open("/search/results/people/?keywords=coffee");
  // The card the first scroll mounts would move the page by its height.
  page_->evaluate("document.body.style.overflowAnchor = 'none'", kNoStop);
  const struct {
    int height;
    int step;
  } cases[] = {{1000, 800}, {300, 320}, {2000, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    page_->send("Emulation.setDeviceMetricsOverride",
                {{"width", 800}, {"height", c.height}, {"deviceScaleFactor", 1}, {"mobile", false}}, kNoStop);
    ASSERT_TRUE(wait_for_page(*page_, fmt::format("window.innerHeight === {}", c.height)));
    browser_tool("scrollResults", json{{"to_top", true}});
    const json down = browser_tool("scrollResults", json::object());
    EXPECT_EQ(down.at("after").at("scroll_y").get<double>() - down.at("before").at("scroll_y").get<double>(), c.step)
        << down.dump(2);
    const json up = browser_tool("scrollResults", json{{"nudge_up", true}});
    EXPECT_EQ(up.at("before").at("scroll_y").get<double>() - up.at("after").at("scroll_y").get<double>(),
              c.step / 2)
        << up.dump(2);
  }
  open("/in/jane-doe/");
  EXPECT_EQ(browser_tool("scrollResults", json::object()).at("error"), "wrong_search_route");
}

TEST_F(LinkedInToolsBrowserTest, ProfilesTellCurrentFromLatestRoles) {
  const json jane = call("profile", {{"profile", "jane-doe"}, {"wait_seconds", 10}});
  ASSERT_EQ(jane.value("ok", false), true) << jane.dump(2);
  EXPECT_EQ(jane.at("profile_id"), "jane-doe");
  EXPECT_EQ(jane.at("url"), "https://www.linkedin.com/in/jane-doe/");
  EXPECT_EQ(jane.at("name"), "Jane Doe");
  EXPECT_EQ(jane.at("headline"), "Head of Coffee at Bean Co");
  EXPECT_EQ(jane.at("location"), "Berlin, Germany");
  EXPECT_EQ(jane.at("about"), "Coffee people and roasting.");
  EXPECT_EQ(jane.at("connection_degree"), "2nd");
  EXPECT_EQ(jane.at("followers"), "1,234 followers");
  EXPECT_EQ(jane.at("connections"), "500 connections");
  ASSERT_EQ(jane.at("experience").size(), 2u) << jane.dump(2);
  EXPECT_EQ(jane.at("current_role").at("organization"), "Bean Co");
  EXPECT_EQ(jane.at("current_role").at("text"), "Head of Coffee — Bean Co");
  EXPECT_EQ(jane.at("latest_role"), jane.at("current_role"));
  EXPECT_EQ(jane.at("experience")[1].at("is_current"), false);
  EXPECT_EQ(jane.at("education")[0].at("institution"), "Coffee Academy");
  EXPECT_EQ(jane.at("education")[0].at("date_range"), "2012 - 2014");
  EXPECT_EQ(jane.at("login_gate_present"), false);

  const json old = call("profile", {{"profile", "https://www.linkedin.com/in/old-timer/"}, {"wait_seconds", 10}});
  ASSERT_EQ(old.value("ok", false), true) << old.dump(2);
  EXPECT_TRUE(old.at("current_role").is_null());
  EXPECT_EQ(old.at("latest_role").at("date_range"), "2019 - 2022");
  EXPECT_EQ(old.at("login_gate_present"), true);

  // A company address is opened as given and never reads as a profile.
  const json wrong = call("profile", {{"profile", "https://www.linkedin.com/company/bean-co/"}, {"wait_seconds", 1}});
  EXPECT_EQ(wrong.at("reason"), "wrong_profile_route") << wrong.dump(2);
  EXPECT_EQ(wrong.at("url"), "https://www.linkedin.com/company/bean-co/");
  EXPECT_EQ(wrong.at("state").at("error"), "wrong_profile_route");
}

TEST_F(LinkedInToolsBrowserTest, HistoryGroupsRolesUnderTheirEmployerOnce) {
  const json history = call("history", {{"profile", "https://www.linkedin.com/in/jane-doe/?trk=x"},
                                        {"section", " WORK "}, {"wait_seconds", 10}});
  ASSERT_EQ(history.value("ok", false), true) << history.dump(2);
  EXPECT_EQ(history.at("section"), "experience");
  const json& entries = history.at("entries");
  ASSERT_EQ(entries.size(), 3u) << entries.dump(2);
  EXPECT_EQ(entries[0].at("title"), "Head of Coffee");
  EXPECT_EQ(entries[0].at("organization"), "Bean Co");
  EXPECT_EQ(entries[0].at("is_current"), true);
  EXPECT_EQ(entries[1].at("title"), "Roaster");
  EXPECT_EQ(entries[1].at("organization"), "Bean Co");
  EXPECT_EQ(entries[1].at("date_range"), "Mar 2018 - Dec 2019");
  EXPECT_EQ(entries[2].at("organization"), "Corner Cafe");
  EXPECT_EQ(entries[2].at("location"), "Hamburg");
}

TEST_F(LinkedInToolsBrowserTest, CompanyPagesGiveTheirCounts) {
  const json company = call("company", {{"company", "bean-co"}, {"wait_seconds", 10}});
  ASSERT_EQ(company.value("ok", false), true) << company.dump(2);
  EXPECT_EQ(company.at("company_id"), "bean-co");
  EXPECT_EQ(company.at("name"), "Bean Co");
  EXPECT_EQ(company.at("followers"), "12,345 followers");
  EXPECT_EQ(company.at("employees"), "1,001-5,000 employees");
  EXPECT_EQ(company.at("associated_members"), "");
  EXPECT_EQ(company.at("summary"), "Bean Co roasts specialty coffee for cafes.");
  EXPECT_EQ(company.at("logo_url"), "https://media.licdn.com/dms/image/company-logo_200_200/bean.png");
}

// A page that never shows the profile, history or company asked for is a
// failed result with the page's reason, not a success that carries one.
TEST_F(LinkedInToolsBrowserTest, APageThatDidNotLoadIsAFailedResult) {
  const char* const kBare = "<!doctype html><html><body><main></main></body></html>";
  for (const char* path : {"/in/some-profile-id/", "/in/some-profile-id/details/experience/", "/company/no-such-co/"}) {
    https_.route("GET", path, 200, "text/html; charset=utf-8", kBare);
  }
  const struct {
    const char* tool;
    json input;
    const char* reason;
  } cases[] = {
      {"profile", {{"profile", "some-profile-id"}, {"wait_seconds", 1}}, "profile_not_hydrated"},
      {"history", {{"profile", "some-profile-id"}, {"wait_seconds", 1}}, "profile_history_not_hydrated"},
      {"company", {{"company", "no-such-co"}, {"wait_seconds", 1}}, "company_not_hydrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    for (const auto& tool : linkedin_tools(page_)) {
      if (tool->name() != c.tool) continue;
      const agent::ToolResult result = tool->call(c.input, context());
      const json data = json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
      EXPECT_TRUE(result.is_error) << data.dump(2);
      EXPECT_EQ(data.value("ok", true), false) << data.dump(2);
      EXPECT_EQ(data.value("reason", ""), c.reason) << data.dump(2);
    }
  }
}

// The site's subcommands run the same tools once the module is bound.
TEST_F(LinkedInToolsBrowserTest, TheCompanySubcommandRunsTheCompanyTool) {
  bind_linkedin_site();
  const SiteDefinition* site = site_definition("linkedin");
  const auto command = std::find_if(site->commands.begin(), site->commands.end(),
                                    [](const SiteToolSpec& row) { return row.subcommand == "company"; });
  ASSERT_NE(command, site->commands.end());
  const json result = command->handler(page_, json{{"company", "bean-co"}, {"wait_seconds", 10}}, {})({});
  EXPECT_EQ(result.at("command"), "company") << result.dump(2);
  EXPECT_EQ(result.at("data").at("followers"), "12,345 followers") << result.dump(2);
}

TEST_F(LinkedInToolsBrowserTest, RelatedPeopleNeverListTheViewedProfileNorWidenOverTwo) {
  const json related = call("related_people", {{"target", "jane-doe"}, {"wait_seconds", 10}});
  ASSERT_EQ(related.value("ok", false), true) << related.dump(2);
  EXPECT_EQ(related.at("section_present"), true);
  std::vector<std::string> ids;
  for (const json& person : related.at("people")) ids.push_back(person.at("profile_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"bob-roast", "carla-bean", "dan-drip"})) << related.dump(2);
  const json& people = related.at("people");
  EXPECT_EQ(people[0].at("name"), "Bob Roast");
  EXPECT_EQ(people[0].at("headline"), "Roaster at Home");
  EXPECT_EQ(people[0].at("url"), "https://www.linkedin.com/in/bob-roast/");
  EXPECT_EQ(people[0].at("source_section"), "People also viewed");
  EXPECT_EQ(people[0].at("image_url"), "https://media.licdn.com/dms/image/profile-displayphoto-shrink_100_100/bob.jpg");
  // Carla's and Dan's cards stop below the element that holds them both.
  EXPECT_EQ(people[1].at("headline"), "");
  EXPECT_EQ(people[2].at("headline"), "Drip expert");

  const json suggested = call("company_people", {{"company", "bean-co"}, {"num", 1}, {"wait_seconds", 10}});
  ASSERT_EQ(suggested.value("ok", false), true) << suggested.dump(2);
  EXPECT_EQ(suggested.at("associated_members"), "87 associated members");
  ASSERT_EQ(suggested.at("people").size(), 1u);
  EXPECT_EQ(suggested.at("people")[0].at("profile_id"), "eve-espresso");
  EXPECT_EQ(suggested.at("people")[0].at("headline"), "Espresso lead at Bean Co");

  const json walled = call("company_people", {{"company", "walled"}, {"wait_seconds", 5}});
  EXPECT_EQ(walled.at("reason"), "login_required") << walled.dump(2);
  EXPECT_EQ(walled.at("company"), "walled");
}

TEST_F(LinkedInToolsBrowserTest, GatesAreReportedNeverAsEmptySuccesses) {
  // A tab on another page is taken to LinkedIn's start page first.
  const json start = call("page_state", {{"wait_seconds", 5}});
  EXPECT_EQ(start.at("url"), "https://www.linkedin.com/") << start.dump(2);
  EXPECT_EQ(start.at("ok"), true);
  const struct {
    std::string path;
    std::string flag;
    std::string page_type;
  } gates[] = {{"/authwall", "login_required", "login"},
               {"/checkpoint/challenge/", "challenge_required", "challenge"},
               {"/too-many-requests", "rate_limited", "unknown"}};
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate.path);
    open(gate.path);
    const json state = browser_tool("pageState");
    EXPECT_EQ(state.at("ok"), false) << state.dump(2);
    EXPECT_EQ(state.at(gate.flag), true);
    EXPECT_EQ(state.at("page_type"), gate.page_type);
    EXPECT_EQ(state.at("hydrated"), true);
  }
  // The readers through the tools: each gate is the result's reason.
  EXPECT_EQ(call("profile", {{"profile", "busy"}, {"wait_seconds", 5}}).at("reason"), "rate_limited");
  https_.route("GET", "/company/locked/", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/checkpoint/challenge/");
  });
  EXPECT_EQ(call("company", {{"company", "locked"}, {"wait_seconds", 5}}).at("reason"), "challenge_required");

  // A hydrated profile with the same heading is no rate limit.
  open("/in/jane-doe/");
  page_->evaluate("document.querySelector('main').insertAdjacentHTML('afterbegin', '<h1>Too many requests</h1>')", kNoStop);
  EXPECT_EQ(browser_tool("pageState").at("rate_limited"), false);

  const json page_state = call("page_state", {{"wait_seconds", 5}});
  EXPECT_EQ(page_state.at("page_type"), "profile") << page_state.dump(2);
  EXPECT_EQ(page_state.at("authenticated"), true);
}

TEST_F(LinkedInToolsBrowserTest, TheLoginWaitAnswersOnlyOnceTheSignedInShellShows) {
  // The sign-in page links to the network page, yet is no signed-in page: the
  // wait goes on until the person signs in and the feed opens.
  open("/login");
  std::jthread person([this] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    signed_in_ = true;
  });
  const json waited = call("wait_for_linkedin_login", {{"timeout_seconds", 60}});
  EXPECT_EQ(waited, json({{"logged_in", true},
                          {"message", "LinkedIn login detected. Re-run the original tool and continue."}}));
  EXPECT_EQ(site_page_url(*page_, kNoStop), "https://www.linkedin.com/feed/");

  // The sign-in form shown in place, at an address that is no sign-in route
  // and beside a link to the network page, is signed out just the same: the
  // page state says so, the search fails with it, and the wait goes on until
  // the person signs in.
  signed_in_ = false;
  sign_in_in_place_ = true;
  open("/feed/");
  const json state = call("page_state", {{"wait_seconds", 5}});
  EXPECT_EQ(state.at("login_required"), true) << state.dump(2);
  EXPECT_EQ(state.at("login_gate_present"), true);
  EXPECT_EQ(state.at("authenticated"), false);
  const json searched = call("search", {{"query", "coffee"}, {"wait_seconds", 30}});
  EXPECT_EQ(searched.at("ok"), false) << searched.dump(2);
  EXPECT_EQ(searched.at("reason"), "login_required");
  open("/feed/");
  std::jthread signing_in([this] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sign_in_in_place_ = false;
    signed_in_ = true;
  });
  EXPECT_EQ(call("wait_for_linkedin_login", {{"timeout_seconds", 60}}).at("logged_in"), true);
  EXPECT_FALSE(sign_in_in_place_) << "the wait answered before the person signed in";
  signing_in.join();
  // The feed with the member's menu and no form reads signed in.
  EXPECT_EQ(site_page_url(*page_, kNoStop), "https://www.linkedin.com/feed/");
  const json signed_in_state = call("page_state", {{"wait_seconds", 5}});
  EXPECT_EQ(signed_in_state.at("authenticated"), true) << signed_in_state.dump(2);
  EXPECT_EQ(signed_in_state.at("login_required"), false);
  EXPECT_EQ(signed_in_state.at("login_gate_present"), false);

  // A hosted browser, where nobody can sign in, is refused at once.
  const std::string target_id = client_->call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId");
  const std::string session_id =
      client_->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  const auto hosted =
      cdp::PageSession::create(connection_, target_id, session_id, *client_, cdp::RemoteBrowser::Yes,
                               cdp::BackgroundTab::No);
  const agent::ToolResult refused = new_wait_for_linkedin_login_tool(hosted)->call(json::object(), context());
  EXPECT_EQ(json::parse(std::get<agent::TextBlock>(refused.content.at(0)).text),
            json({{"logged_in", false},
                  {"remote_browser", true},
                  {"message", "Hosted LinkedIn login is unavailable in this browser session."}}));
  EXPECT_EQ(hosted->page_info(kNoStop).at("url"), "about:blank");
}

}  // namespace
}  // namespace norva::sites::linkedin
