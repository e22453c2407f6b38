#include "sites/browser_script/page_checks.h"

#include <gtest/gtest.h>

namespace norva::sites::browser_script {
namespace {

TEST(PageChecksTest, UrlInSite) {
  const struct {
    const char* site;
    const char* url;
    bool inside;
  } kCases[] = {
      {"xhs", "https://www.xiaohongshu.com/explore", true},
      {"xhs", "https://xiaohongshu.com/", true},
      {"xhs", "https://WWW.XIAOHONGSHU.COM/explore", true},
      {"xhs", "https://www.xiaohongshu.com:443/explore", true},
      {"xhs", "http://www.xiaohongshu.com/explore", false},
      {"xhs", "https://user@www.xiaohongshu.com/", false},
      {"xhs", "https://user:pw@www.xiaohongshu.com/", false},
      {"xhs", "https://www.xiaohongshu.com:8443/", false},
      {"xhs", "https://www.xiaohongshu.com.evil.net/", false},
      {"xhs", "https://notxiaohongshu.com/", false},
      {"xhs", "https://www.douyin.com/", false},
      {"xhs", "not a url", false},
      {"dy", "https://www.douyin.com/video/1", true},
      {"dy", "https://live.douyin.com/", true},
      {"x", "https://x.com/home", false},
      {"web", "https://www.xiaohongshu.com/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.site) + " " + c.url);
    EXPECT_EQ(url_in_site(c.site, c.url), c.inside);
    EXPECT_EQ(site_url_allowed(c.site, c.url), c.inside);
  }
}

}  // namespace
}  // namespace norva::sites::browser_script
