#include "sites/dy/urls.h"

#include <gtest/gtest.h>

namespace norva::sites::dy {
namespace {

TEST(DouyinUrlTest, AcceptsHttpsPagesOfBothDouyinDomainsOnly) {
  for (const char* url : {"https://www.douyin.com/video/7300000000000000001", "https://douyin.com/",
                          "https://WWW.DOUYIN.COM/user/abc", "https://www.iesdouyin.com/share/video/1",
                          "https://iesdouyin.com", "https://www.douyin.com:8443/"}) {
    const auto parsed = is_douyin_url(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(parsed->scheme, "https") << url;
  }
  EXPECT_EQ(is_douyin_url("https://WWW.Douyin.com/x")->host, "www.douyin.com");
  for (const char* url : {"http://www.douyin.com/", "https://user:pw@www.douyin.com/", "https://user@douyin.com/",
                          "https://notdouyin.com/", "https://douyin.com.evil.test/",
                          "https://evil.test/?next=https://www.douyin.com/", "about:blank", "", "douyin.com",
                          "https://www.xiaohongshu.com/explore"}) {
    EXPECT_FALSE(is_douyin_url(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace norva::sites::dy
