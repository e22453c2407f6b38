#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "site_task_e2e.h"
#include "testing/chromium.h"
#include "util/fs.h"

namespace norva {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every site's signed-out page on one loopback HTTPS server, chosen by the
// host the browser asked for, with a scripted model that calls the site's
// login wait.
class LoginWaitRowTest : public SiteTaskE2eTest {
 protected:
  LoginWaitRowTest() : SiteTaskE2eTest(90s, "The site is signed out; wait for the person to sign in.") {}

  void start_app() {
    const std::filesystem::path fixtures = std::filesystem::path(NORVA_FIXTURES_DIR) / "sites";
    const std::map<std::string, std::string> signed_out = {
        {"www.xiaohongshu.com", fs::read_file(fixtures / "xhs" / "explore_signed_out.html")},
        {"www.douyin.com", fs::read_file(fixtures / "dy" / "login.html")},
        {"www.tiktok.com", fs::read_file(fixtures / "tiktok" / "login.html")},
        {"x.com", fs::read_file(fixtures / "x" / "login.html")},
        {"www.instagram.com", fs::read_file(fixtures / "instagram" / "home_signed_out.html")},
        {"www.linkedin.com", fs::read_file(fixtures / "linkedin" / "authwall.html")},
    };
    const auto page_of_host = [signed_out](const httplib::Request& request, httplib::Response& response) {
      std::string host = request.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      const auto found = signed_out.find(host);
      if (found == signed_out.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "text/html; charset=utf-8");
    };
    // The pages each site's wait opens: its home, X's timeline, Xiaohongshu's explore.
    for (const char* path : {"/", "/home", "/explore"}) server_.route("GET", path, page_of_host);
    launch(fmt::format("MAP * 127.0.0.1:{}", server_.port()));
    for (const char* site : {"xhs", "dy", "tiktok", "x", "instagram", "linkedin"}) {
      const auto set =
          app_->invoke("config_set", {{"key", std::string("browser.action_speeds.") + site}, {"value", "instant"}});
      ASSERT_EQ(set.status, 200) << set.body;
    }
  }
};

// One place for every site: when a site's login wait starts waiting, the
// thread gets one request asking the person to sign in to that site (the
// front end shows it in either language), kept among the task's stored
// events; nothing before the wait, one per wait.
TEST_F(LoginWaitRowTest, EverySitesLoginWaitAsksThePersonToSignInOnce) {
  NORVA_REQUIRE_CHROMIUM();
  start_app();
  const struct {
    const char* site;
    const char* wait_tool;
  } cases[] = {
      {"xhs", "wait_for_login"},
      {"dy", "wait_for_douyin_login"},
      {"tiktok", "wait_for_tiktok_login"},
      {"x", "wait_for_x_login"},
      {"instagram", "wait_for_instagram_login"},
      {"linkedin", "wait_for_linkedin_login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    const std::string row = std::string(c.site) + "_login_required";
    model_.push(reasoned_tool_call("call_wait", c.wait_tool, {{"timeout_seconds", 300}}));
    const std::string id = start_task("find coffee posts", json::array({c.site}));
    const auto give_up = std::chrono::steady_clock::now() + run_timeout_;
    while (sign_in_requests(id).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(sign_in_requests(id), std::vector<std::string>{row}) << json(kinds_of(id)).dump();
    // The stored events, as a window opened now reads them: the request
    // follows the waiting call, which has no result yet.
    const auto stored = app_->invoke("agent_task_events", {{"taskId", id}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    std::vector<std::string> tail;
    for (const auto& event : json::parse(stored.body)) {
      if (event.value("id", "") != "call_wait") continue;
      tail.push_back(event.at("kind").get<std::string>() + ":" + event.value("site", ""));
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"tool_call:", std::string("sign_in:") + c.site})) << stored.body;
    EXPECT_EQ(app_->invoke("agent_task_cancel", {{"taskId", id}}).status, 200);
    EXPECT_TRUE(wait_kind(id, "cancelled")) << json(kinds_of(id)).dump();
    EXPECT_EQ(sign_in_requests(id), std::vector<std::string>{row});
  }
}

}  // namespace
}  // namespace norva
