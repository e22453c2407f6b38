#include "sites/instagram/tools/task_login.h"

#include <gtest/gtest.h>

#include <deque>

#include "util/error.h"

namespace norva::sites::instagram {
namespace {

TEST(InstagramLoginTest, LoginPagesAreTheHomePageAndTheSignInForms) {
  const struct {
    std::string url;
    bool login;
  } cases[] = {
      {"https://www.instagram.com/", true},
      {"https://www.instagram.com", true},
      {"https://www.instagram.com/accounts/login///", true},
      {"https://www.instagram.com/accounts/emailsignup/?next=1", true},
      {"https://www.instagram.com/natgeo/", false},
      {"https://www.instagram.com/accounts/edit/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_instagram_login_url(c.url), c.login) << c.url;
}

TEST(InstagramLoginTest, EveryStateHasItsSection) {
  const std::string unreadable =
      "Instagram login was not readable yet. After opening Instagram, run the `loginState` browser tool. If `login` "
      "is `out`, tell the user to sign in in the connected Chrome and call `wait_for_instagram_login`. If `login` is "
      "`in`, continue without asking them to sign in.";
  const struct {
    std::string state;
    std::string body;
  } cases[] = {
      {"remote",
       "This session uses norva's hosted browser. If Instagram is signed out, tell the user hosted Instagram is "
       "temporarily unavailable and to try again later. Do not ask them to type an Instagram password, and do not "
       "call `wait_for_instagram_login`."},
      {"out",
       "Instagram is signed out in the connected Chrome, and the login page is open. Tell the user, in their "
       "language, to sign in to Instagram in that Chrome window. Then call `wait_for_instagram_login`. Continue the "
       "Instagram part of the task only after it returns `logged_in: true`. Do not treat the login page as an empty "
       "result."},
      {"in",
       "A fresh check just now shows Instagram is already signed in. Ignore any earlier message in this conversation "
       "that said Instagram was signed out or that the user still needs to log in. Do not mention login, do not ask "
       "the user to sign in, and do not call `wait_for_instagram_login`. Continue the task immediately."},
      {"unknown", unreadable},
      // States are compared exactly.
      {"OUT", unreadable},
      {"", unreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instagram_login_instructions(c.state), "\n\n## Instagram sign-in\n" + c.body + "\n") << c.state;
  }
}

// A scripted page: URLs it reports, states it reads, the navigations made.
struct ScriptedInstagram {
  std::deque<std::string> urls;
  std::deque<std::string> states;
  std::vector<std::string> navigations;
  bool navigation_fails = false;

  InstagramProbe probe() {
    InstagramProbe probe;
    probe.page_url = [this] {
      std::string url = urls.empty() ? "" : urls.front();
      if (urls.size() > 1) urls.pop_front();
      return url;
    };
    probe.navigate = [this](std::string_view url) {
      navigations.emplace_back(url);
      if (navigation_fails) throw Error("net::ERR_CONNECTION_REFUSED").add_context("navigation failed");
    };
    probe.login_state = [this] {
      std::string state = states.front();
      states.pop_front();
      return state;
    };
    return probe;
  }
};

TEST(InstagramLoginTest, TheCheckNavigatesOnlyWhenItMust) {
  const struct {
    std::string name;
    std::deque<std::string> urls;
    std::deque<std::string> states;
    std::string state;
    std::size_t navigations;
  } cases[] = {
      {"already on instagram", {"https://www.instagram.com/natgeo/"}, {"in"}, "in", 0},
      {"elsewhere", {"about:blank"}, {"in"}, "in", 1},
      {"out on the login page", {"https://www.instagram.com/accounts/login/"}, {"out"}, "out", 0},
      {"out elsewhere, then in",
       {"https://www.instagram.com/explore/", "https://www.instagram.com/explore/"},
       {"out", "in"},
       "in",
       1},
  };
  for (const auto& c : cases) {
    ScriptedInstagram page{c.urls, c.states};
    EXPECT_EQ(check_instagram_login(false, page.probe()), c.state) << c.name;
    EXPECT_EQ(page.navigations.size(), c.navigations) << c.name;
  }

  ScriptedInstagram hosted{{"about:blank"}, {"in"}};
  EXPECT_EQ(check_instagram_login(true, hosted.probe()), "remote");
  EXPECT_TRUE(hosted.navigations.empty());

  ScriptedInstagram failing{{"about:blank"}, {"in"}};
  failing.navigation_fails = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check_instagram_login(false, failing.probe()), "unknown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "instagram login probe failed: navigation failed: net::ERR_CONNECTION_REFUSED\n");
}

}  // namespace
}  // namespace norva::sites::instagram
