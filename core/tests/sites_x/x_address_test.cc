#include <gtest/gtest.h>

#include "sites/x/tools/x_address.h"
#include "testing/error_text.h"

namespace norva::sites::x {
namespace {

using testing::error_of;

// Input, then the canonical address or the whole error message.
struct PostCase {
  std::string input;
  std::string expected;
};

TEST(XAddressTest, CanonicalPostUrlAcceptsIdsAndPostAddressesOnTheXOrigin) {
  const PostCase cases[] = {
      {" 12345\n", "https://x.com/i/web/status/12345"},
      {"1234", "<error>invalid X post URL or numeric id: 1234"},
      {"+12345", "<error>invalid X post URL or numeric id: +12345"},
      {"123 45", "<error>invalid X post URL or numeric id: 123 45"},
      {"12a45", "<error>invalid X post URL or numeric id: 12a45"},
      {"", "<error>invalid X post URL or numeric id: "},
      {"https://twitter.com/Jack_1/status/20?s=20&t=x#top", "https://x.com/jack_1/status/20"},
      {"https://www.x.com/jack/status/20", "https://x.com/jack/status/20"},
      {"https://x.com/i/web/status/20", "https://x.com/i/web/status/20"},
      // The origin holds: a port of the input never reaches the built address.
      {"https://x.com:8443/jack/status/20", "https://x.com/jack/status/20"},
      {"https://mobile.x.com/jack/status/20", "<error>X post URL must use x.com or twitter.com"},
      {"http://x.com/jack/status/20", "<error>X post URL must be https"},
      {"https://me:pw@x.com/jack/status/20", "<error>X post URL must not contain credentials"},
      {"https://x.com/i/status/20", "<error>invalid X post URL: https://x.com/i/status/20"},
      {"https://x.com/home/status/20", "<error>invalid X post URL: https://x.com/home/status/20"},
      {"https://x.com/jack/status/20/photo/1", "<error>invalid X post URL: https://x.com/jack/status/20/photo/1"},
      {"https://x.com/jack/status/20/", "<error>invalid X post URL: https://x.com/jack/status/20/"},
      {"https://x.com/jack/Status/20", "<error>invalid X post URL: https://x.com/jack/Status/20"},
      {"https://x.com/abcdefghijklmnop/status/20",
       "<error>invalid X post URL: https://x.com/abcdefghijklmnop/status/20"},
      {"https://x.com/abcdefghijklmno/status/20", "https://x.com/abcdefghijklmno/status/20"},
      {"https://x.com/ja-ck/status/20", "<error>invalid X post URL: https://x.com/ja-ck/status/20"},
      {"https://x.com/ja.ck/status/20", "<error>invalid X post URL: https://x.com/ja.ck/status/20"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string error = error_of([&] { got = canonical_x_post_url(c.input); });
    EXPECT_EQ(error == "<no error>" ? got : "<error>" + error, c.expected) << c.input;
  }
}

TEST(XAddressTest, PostIdFromUrlReadsStatusPathsOnAnyHost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://example.com/jack/status/123", "123"},
      {"https://x.com/jack/status/123/", "123"},
      {"https://x.com/i/web/status/77", "77"},
      {"https://x.com/jack/status/12a3", std::nullopt},
      {"https://x.com/jack/status", std::nullopt},
      {"https://x.com/jack/status/1/photo/1", std::nullopt},
      {"x.com/jack/status/1", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(x_post_id_from_url(input), expected) << input;
}

TEST(XAddressTest, ParseProfileTakesUsernamesAndProfileAddresses) {
  const std::pair<std::string, XProfile> accepted[] = {
      {"@@Jack", {"jack", std::nullopt}},
      {" jack ", {"jack", std::nullopt}},
      {"abcdefghijklmno", {"abcdefghijklmno", std::nullopt}},
      {"https://x.com/Jack/with_replies", {"jack", "replies"}},
      {"https://twitter.com/jack/", {"jack", std::nullopt}},
      {"https://www.twitter.com/jack/Likes", {"jack", "likes"}},
  };
  for (const auto& row : accepted) {
    const std::string& input = row.first;
    const XProfile& expected = row.second;
    XProfile got;
    EXPECT_EQ(error_of([&] { got = parse_x_profile(input); }), "<no error>") << input;
    EXPECT_EQ(got, expected) << input;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"x.com/jack", "invalid X username or profile URL: x.com/jack"},
      {"Home", "invalid X username or profile URL: Home"},
      {"abcdefghijklmnop", "invalid X username or profile URL: abcdefghijklmnop"},
      {"https://x.com/home", "invalid X username or profile URL: https://x.com/home"},
      {"https://x.com/jack/lists", "tab must be posts, replies, reposts, media, highlights, articles, or likes"},
      {"https://x.com/jack/status", "tab must be posts, replies, reposts, media, highlights, articles, or likes"},
      {"https://x.com/jack/status/1", "X profile URL must identify exactly one profile"},
      {"https://x.com/a/b/c", "X profile URL must identify exactly one profile"},
      {"https://x.com", "X profile URL must identify exactly one profile"},
      {"http://x.com/jack", "X profile URL must be https"},
      {"https://x.com.evil.test/jack", "X profile URL must use x.com or twitter.com"},
      {"https://a@x.com/jack", "X profile URL must not contain credentials"},
      {"  ", "invalid X username or profile URL:   "},
  };
  for (const auto& [input, message] : refused) {
    const std::string& address = input;
    EXPECT_EQ(error_of([&] { parse_x_profile(address); }), message) << input;
  }
}

TEST(XAddressTest, ProfileTabWordsAndSearchAddresses) {
  const std::pair<std::string, std::string> tabs[] = {
      {"", "posts"},       {"  ", "posts"},   {"Posts", "posts"},       {"POST", "posts"},
      {"with_replies", "replies"}, {"reply", "replies"}, {"repost", "reposts"}, {"media", "media"},
      {"highlight", "highlights"}, {"Articles", "articles"}, {"like", "likes"},
  };
  for (const auto& [word, tab] : tabs) EXPECT_EQ(normalize_profile_tab(word), tab) << word;
  EXPECT_EQ(error_of([] { normalize_profile_tab("with replies"); }),
            "tab must be posts, replies, reposts, media, highlights, articles, or likes");

  EXPECT_EQ(x_search_url("a b", "latest"), "https://x.com/search?q=a%20b&src=typed_query&f=live");
  EXPECT_EQ(x_search_url("a b", "top"), "https://x.com/search?q=a%20b&src=typed_query");
  EXPECT_EQ(x_search_url("c++", "people"), "https://x.com/search?q=c%2B%2B&src=typed_query&f=user");
  EXPECT_EQ(x_search_url("咖啡", "media"), "https://x.com/search?q=%E5%92%96%E5%95%A1&src=typed_query&f=media");
  EXPECT_EQ(x_search_url("q", "lists"), "https://x.com/search?q=q&src=typed_query&f=list");
  EXPECT_EQ(x_search_url("q", "other"), "https://x.com/search?q=q&src=typed_query");
}

}  // namespace
}  // namespace norva::sites::x
