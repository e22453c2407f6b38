#include "sites/kit/site_page.h"

#include <gtest/gtest.h>

#include "testing/error_text.h"

namespace norva::sites::kit {
namespace {

TEST(SitePageTest, OnlyHttpsUrlsOnTheSiteHostsAreTheSites) {
  constexpr std::string_view kHosts[] = {"douyin.com", "iesdouyin.com"};
  const struct {
    const char* url;
    bool on_site;
  } cases[] = {
      {"https://douyin.com/", true},
      {"https://www.douyin.com/video/1", true},
      {"https://WWW.IESDOUYIN.COM/share/video/1", true},
      {"https://notdouyin.com/", false},
      {"https://douyin.com.example.com/", false},
      {"https://example.com/?next=https://www.douyin.com/", false},
      {"http://www.douyin.com/", false},
      {"https://www.douyin.com:8443/", false},
      {"https://user@www.douyin.com/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_on_site_hosts(c.url, kHosts).has_value(), c.on_site) << c.url;
}

TEST(SitePageTest, AStoppedPauseThrowsItsMessage) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(testing::stop_of([&] { pause(std::chrono::hours(1), stop.get_token(), "Douyin search cancelled"); }),
            "Douyin search cancelled");
  EXPECT_NO_THROW(pause(std::chrono::milliseconds(0), {}, "unused"));
}

}  // namespace
}  // namespace norva::sites::kit
