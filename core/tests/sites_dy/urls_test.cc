#include "sites/dy/urls.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "sites/site_definitions.h"
#include "util/error.h"

namespace norva::sites::dy {
namespace {

TEST(DouyinUrlTest, AcceptsHttpsPagesOfBothDouyinDomainsOnly) {
  for (const char* url : {"https://www.douyin.com/video/7300000000000000001", "https://douyin.com/",
                          "https://WWW.DOUYIN.COM/user/abc", "https://www.iesdouyin.com/share/video/1",
                          "https://iesdouyin.com", "https://v.iesdouyin.com/x"}) {
    const auto parsed = is_douyin_url(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(parsed->scheme, "https") << url;
  }
  EXPECT_EQ(is_douyin_url("https://WWW.Douyin.com/x")->host, "www.douyin.com");
  for (const char* url : {"http://www.douyin.com/", "https://user:pw@www.douyin.com/", "https://user@douyin.com/",
                          "https://notdouyin.com/", "https://douyin.com.evil.test/",
                          "https://evil.test/?next=https://www.douyin.com/", "about:blank", "", "douyin.com",
                          "https://www.xiaohongshu.com/explore", "https://www.douyin.com:8443/"}) {
    EXPECT_FALSE(is_douyin_url(url).has_value()) << url;
  }
}

std::string outcome(std::string (*convert)(std::string_view), std::string_view argument) {
  try {
    return convert(argument);
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(DouyinUrlTest, WorkReferencesBecomeTheUrlsToOpen) {
  constexpr const char* kBad = "invalid Douyin video id or URL";
  const struct {
    const char* argument;
    const char* result;
  } cases[] = {
      {"  7300000000000000001 ", "https://www.douyin.com/video/7300000000000000001"},
      {"7300a", kBad},
      {"", kBad},
      {"/video/7300000000000000001", "https://www.douyin.com/video/7300000000000000001"},
      {"//www.douyin.com/note/55?x=1#c", "https://www.douyin.com/note/55?x=1#c"},
      {"https://www.iesdouyin.com/share/video/77/?region=CN", "https://www.iesdouyin.com/share/video/77/?region=CN"},
      {"http://www.douyin.com/video/1", kBad},
      {"https://u@www.douyin.com/video/1", kBad},
      {"https://u:p@www.douyin.com/video/1", kBad},
      {"https://www.douyin.com:444/video/1", kBad},
      {"https://notdouyin.com/video/1", kBad},
      {"https://v.douyin.com/iRNBho6/", "https://v.douyin.com/iRNBho6/"},
      {"https://v.iesdouyin.com/abc", "https://v.iesdouyin.com/abc"},
      {"https://live.douyin.com/iRNBho6/", kBad},
      {"https://www.douyin.com/user/abc", kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(douyin_video_url, c.argument), c.result) << c.argument;
  EXPECT_EQ(douyin_video_id_from_url("https://www.douyin.com/video/12/video/34"), "12");
  EXPECT_EQ(douyin_video_id_from_url("https://www.douyin.com/video//note/9&x"), "9");
  EXPECT_EQ(douyin_video_id_from_url("https://www.douyin.com/jingxuan"), "");
  EXPECT_EQ(normalize_douyin_input(" / "), "https://www.douyin.com/");
  EXPECT_EQ(normalize_douyin_input("  "), "");
}

TEST(DouyinUrlTest, AuthorReferencesBecomeTheUrlsToOpen) {
  constexpr const char* kBad = "invalid Douyin author id or URL";
  const std::string longest(256, 'a');
  EXPECT_EQ(outcome(douyin_author_url, longest), "https://www.douyin.com/user/" + longest);
  EXPECT_EQ(outcome(douyin_author_url, longest + "a"), kBad);
  EXPECT_EQ(outcome(douyin_author_url, " MS4wLjABAAAA-x_y.z "), "https://www.douyin.com/user/MS4wLjABAAAA-x_y.z");
  EXPECT_EQ(outcome(douyin_author_url, "https://www.douyin.com/user/MS4w?from_tab_name=main"),
            "https://www.douyin.com/user/MS4w?from_tab_name=main");
  EXPECT_EQ(outcome(douyin_author_url, "https://www.douyin.com/user/self"), "https://www.douyin.com/user/self");
  EXPECT_EQ(outcome(douyin_author_url, "/user/abc"), "https://www.douyin.com/user/abc");
  EXPECT_EQ(outcome(douyin_author_url, "https://www.douyin.com/user/%E4%B8%AD"), kBad);
  EXPECT_EQ(outcome(douyin_author_url, "https://www.example.com/user/abc"), kBad);
  EXPECT_EQ(outcome(douyin_author_url, "https://www.douyin.com/video/1"), kBad);
  EXPECT_EQ(douyin_author_id_from_url("https://www.douyin.com/user/abc/user/def"), "abc");
}

// The browser-script diagnosis tells a Douyin tab by the site definition's
// hosts, the driver's guard by these: the two must not drift apart.
TEST(DouyinUrlTest, TheSiteDefinitionNamesTheSameHosts) {
  const SiteDefinition* douyin = site_definition("dy");
  ASSERT_NE(douyin, nullptr);
  EXPECT_TRUE(std::ranges::equal(douyin->hosts, kDouyinHosts));
}

}  // namespace
}  // namespace norva::sites::dy
