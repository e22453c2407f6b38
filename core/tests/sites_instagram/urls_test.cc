#include "sites/instagram/urls.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace norva::sites::instagram {
namespace {

using nlohmann::json;

// The result, or "error: <message>".
template <typename F>
std::string outcome(F&& call) {
  try {
    return call();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

constexpr const char* kOriginError = "error: Instagram URL must use HTTPS on instagram.com without credentials";

TEST(InstagramUrlsTest, PostAddressesAndShortcodes) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"AbC_-", "https://www.instagram.com/p/AbC_-/"},
      {"  DeFgH12 \n", "https://www.instagram.com/p/DeFgH12/"},
      {"AbCd", "error: invalid Instagram post URL or shortcode: AbCd"},
      {" Ab.Cd ", "error: invalid Instagram post URL or shortcode:  Ab.Cd "},
      {"https://www.instagram.com/p/AbCdE/?igsh=1#top", "https://www.instagram.com/p/AbCdE/"},
      {"https://www.instagram.com/reel/AbCdE/", "https://www.instagram.com/reel/AbCdE/"},
      {"https://www.instagram.com/natgeo/p/AbCdE/", "https://www.instagram.com/natgeo/p/AbCdE/"},
      {"https://m.instagram.com/p/AbCdE", "https://m.instagram.com/p/AbCdE"},
      {"https://www.instagram.com/reels/AbCdE/", "error: Instagram post URL must identify a post or Reel"},
      {"https://www.instagram.com/p/AbCd/", "error: Instagram post URL must identify a post or Reel"},
      {"https://www.instagram.com/tv/AbCdE/", "error: Instagram post URL must identify a post or Reel"},
      {"http://www.instagram.com/p/AbCdE/", kOriginError},
      {"https://www.instagram.com.evil.test/p/AbCdE/", kOriginError},
      {"https://notinstagram.com/p/AbCdE/", kOriginError},
      {"https://user@www.instagram.com/p/AbCdE/", kOriginError},
      {"https://:secret@www.instagram.com/p/AbCdE/", kOriginError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return canonical_instagram_post_url(c.input); }), c.expected) << c.input;
  }
  EXPECT_EQ(instagram_post_shortcode("https://www.instagram.com/x/reel/Ab-_9/"), "Ab-_9");
  EXPECT_EQ(instagram_post_shortcode("https://evil.test/p/AbCdE/"), "AbCdE");  // the origin is checked elsewhere
  EXPECT_EQ(instagram_post_shortcode("https://www.instagram.com/P/AbCdE/"), std::nullopt);
  EXPECT_EQ(instagram_post_shortcode("https://www.instagram.com/a/b/p/AbCdE/"), std::nullopt);
  EXPECT_EQ(instagram_post_shortcode("AbCdE"), std::nullopt);
}

TEST(InstagramUrlsTest, ProfileAddressesAndUsernames) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"@@Nat.Geo", "https://www.instagram.com/nat.geo/"},
      {" nat_geo ", "https://www.instagram.com/nat_geo/"},
      {"explore", "error: invalid Instagram username or profile URL: explore"},
      {"Reels", "error: invalid Instagram username or profile URL: Reels"},
      {"accounts", "error: invalid Instagram username or profile URL: accounts"},
      {"bad-name", "error: invalid Instagram username or profile URL: bad-name"},
      {"@", "error: invalid Instagram username or profile URL: @"},
      {"https://www.instagram.com/NatGeo/reels/?x=1#y", "https://www.instagram.com/NatGeo/reels/"},
      {"https://www.instagram.com//natgeo//", "https://www.instagram.com//natgeo//"},
      {"https://www.instagram.com/natgeo/tagged/",
       "error: Instagram profile URL must identify one profile or its Reels tab"},
      {"https://www.instagram.com/explore/", "error: Instagram profile URL must identify one profile or its Reels tab"},
      {"https://www.instagram.com/", "error: Instagram profile URL must identify one profile or its Reels tab"},
      {"http://www.instagram.com/natgeo/", kOriginError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return canonical_instagram_profile_url(c.input); }), c.expected) << c.input;
  }
  // The 20 reserved route names, in any letter case.
  for (const char* name : {"p", "api", "web", "reel", "about", "legal", "oauth", "reels", "terms", "direct", "emails",
                           "explore", "graphql", "privacy", "stories", "accounts", "download", "settings",
                           "challenge", "developer"}) {
    EXPECT_FALSE(is_valid_instagram_username(name)) << name;
  }
  EXPECT_FALSE(is_valid_instagram_username("EXPLORE"));
  EXPECT_TRUE(is_valid_instagram_username("explorer"));
  EXPECT_TRUE(is_valid_instagram_username("a"));
  EXPECT_FALSE(is_valid_instagram_username(""));
  EXPECT_FALSE(is_valid_instagram_username("名字"));
}

TEST(InstagramUrlsTest, AnySubdomainPassesTheOriginTest) {
  for (const char* ok : {"https://instagram.com/", "https://l.instagram.com/x", "https://a.b.INSTAGRAM.com:8443/"}) {
    EXPECT_NO_THROW(check_instagram_origin(*url::parse(ok))) << ok;
  }
}

TEST(InstagramUrlsTest, SignInAddresses) {
  const struct {
    std::string url;
    bool login;
  } cases[] = {
      {"https://www.instagram.com/", true},
      {"https://www.instagram.com", true},
      {"https://www.instagram.com/accounts/login/?next=%2Fexplore%2F", true},
      {"https://www.instagram.com/accounts/login///", true},
      {"https://www.instagram.com/accounts/emailsignup", true},
      {"https://www.instagram.com/accounts/signup/", false},
      {"https://www.instagram.com/Accounts/Login/", false},
      {"https://www.instagram.com/natgeo/", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_instagram_login_url(c.url), c.login) << c.url;
}

TEST(InstagramUrlsTest, OriginRestored) {
  const std::string url = "https://www.instagram.com/explore/search/keyword/?q=tea";
  const json search = {{"ok", true},         {"hydrated", true},   {"content_available", true},
                       {"page_type", "search"}, {"search_query", "tea"}, {"result_count", 3}};
  EXPECT_TRUE(origin_restored(url, search, url, search));
  const struct {
    std::string name;
    std::string current_url;
    json change;
    bool restored;
  } cases[] = {
      {"another address", url + "&x=1", json::object(), false},
      {"a login gate", url, {{"login_gate_present", true}}, false},
      {"a gate status", url, {{"status", "rate_limited"}}, false},
      {"a gate flag", url, {{"challenge_required", true}}, false},
      {"not ok", url, {{"ok", false}}, false},
      {"ok as text", url, {{"ok", "true"}}, false},
      {"unhydrated", url, {{"hydrated", false}}, false},
      {"no content", url, {{"content_available", false}}, false},
      {"another type", url, {{"page_type", "home"}}, false},
      {"another query", url, {{"search_query", "coffee"}}, false},
      {"results gone", url, {{"result_count", 0}}, false},
      {"fractional results", url, {{"result_count", 1.5}}, false},
  };
  for (const auto& c : cases) {
    json current = search;
    current.update(c.change);
    EXPECT_EQ(origin_restored(url, search, c.current_url, current), c.restored) << c.name;
  }
  // A non-search page with no results before needs none after.
  const std::string profile_url = "https://www.instagram.com/natgeo/";
  const json profile = {{"ok", true},          {"hydrated", true},     {"content_available", true},
                        {"page_type", "home"}, {"result_count", 0}};
  json after = profile;
  after.erase("result_count");
  EXPECT_TRUE(origin_restored(profile_url, profile, profile_url, after));
  // A profile must come back as the same profile.
  json origin_profile = {{"ok", true},           {"hydrated", true},           {"content_available", true},
                         {"page_type", "profile"}, {"profile_username", "natgeo"}};
  json other_profile = origin_profile;
  other_profile["profile_username"] = "nasa";
  EXPECT_TRUE(origin_restored(profile_url, origin_profile, profile_url, origin_profile));
  EXPECT_FALSE(origin_restored(profile_url, origin_profile, profile_url, other_profile));
  // A search page whose origin showed nothing is restored only with results.
  json empty_search = search;
  empty_search["result_count"] = 0;
  EXPECT_FALSE(origin_restored(url, empty_search, url, empty_search));
}

}  // namespace
}  // namespace norva::sites::instagram
