#include "util/url.h"

#include <gtest/gtest.h>

#include <random>

#include "url_cases.h"

namespace norva::url {
namespace {

std::optional<Url> parse_case(const test_cases::UrlCase& c) {
  if (c.base == nullptr) return parse(c.input);
  auto base = parse(c.base);
  if (!base) return std::nullopt;
  return parse(c.input, &*base);
}

TEST(UrlTest, ParsesLikeTheUrlStandard) {
  for (const auto& c : test_cases::kUrlCases) {
    SCOPED_TRACE(std::string("input: ") + c.input + (c.base ? std::string(" base: ") + c.base : ""));
    auto u = parse_case(c);
    if (c.href == nullptr) {
      EXPECT_FALSE(u.has_value()) << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->host_port(), c.host);
    EXPECT_EQ(u->path(), c.pathname);
    EXPECT_EQ(u->search(), c.search);
    EXPECT_EQ(u->hash(), c.hash);
    // The serialisation is a fixed point: it parses back to itself.
    auto again = parse(u->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(UrlTest, ComponentsAndOrigin) {
  auto u = parse("HTTPS://Bob:pw@Sub.Example.COM:8443/p?q#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "Bob");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "sub.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(u->origin(), "https://sub.example.com:8443");
  EXPECT_EQ(parse("http://example.com:80/")->port, std::nullopt);
  EXPECT_EQ(parse("http://example.com:443/")->port, 443);
  EXPECT_EQ(parse("file:///tmp/x")->origin(), "null");
  EXPECT_EQ(parse("mailto:a@b.c")->host, std::nullopt);
  EXPECT_EQ(parse("https://example.com")->query, std::nullopt);
  EXPECT_EQ(parse("https://example.com/?")->query, "");
}

TEST(UrlTest, Helpers) {
  EXPECT_EQ(host_of("https://WWW.Xiaohongshu.com/explore?x=1"), "www.xiaohongshu.com");
  EXPECT_EQ(host_of("mailto:a@b.c"), std::nullopt);
  EXPECT_EQ(host_of("not a url"), std::nullopt);

  const struct {
    const char* text;
    bool http;
  } kHttp[] = {
      {"https://example.com", true}, {" HTTP://example.com/x ", true}, {"ftp://example.com", false},
      {"https://", false},           {"javascript:alert(1)", false},   {"example.com", false},
  };
  for (const auto& c : kHttp) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_http_url(c.text), c.http);
  }

  EXPECT_EQ(strip_fragment("https://example.com/a?b#c#d"), "https://example.com/a?b");
  EXPECT_EQ(strip_fragment("HTTPS://Example.com"), "https://example.com/");
  EXPECT_EQ(strip_fragment("no url#frag"), "no url");
}

TEST(UrlTest, FormDecodeTakesPlusAsBlankAndKeepsMalformedEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a+b%20c", "a b c"}, {"%41%e4%B8%AD", "A\xe4\xb8\xad"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz+", "%zz "},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(form_decode(input), expected) << input;
}

TEST(UrlTest, PercentEncodeComponentEscapesAllButUnreservedBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b", "a%20b"}, {"c++", "c%2B%2B"}, {"AZaz09-._~", "AZaz09-._~"}, {"咖", "%E5%92%96"},
      {"q=1&f=live#x/y?", "q%3D1%26f%3Dlive%23x%2Fy%3F"}, {std::string_view("\0%", 2), "%00%25"}, {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_encode_component(input), expected) << input;
}

TEST(UrlTest, ParseWithReasonSaysWhy) {
  const struct {
    const char* text;
    const char* reason;
  } kCases[] = {
      {"example.com/path", "relative URL without a base"},
      {"https://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://example.com:99999/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://1.2.3.999/", "invalid IPv4 address"},
      {"http://exa mple.com/", "invalid domain character"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ParseResult result = parse_with_reason(c.text);
    EXPECT_FALSE(result.url.has_value());
    EXPECT_EQ(result.error, c.reason);
  }
  const ParseResult good = parse_with_reason(" HTTP://Example.COM ");
  ASSERT_TRUE(good.url.has_value());
  EXPECT_EQ(good.url->href(), "http://example.com/");
  EXPECT_EQ(good.error, "");
}

// Random mixes of the characters that steer the parser: whatever is
// accepted must serialise to a URL that parses back to itself, and nothing
// may crash (run under the sanitizer build too).
TEST(UrlTest, AcceptedRandomInputsSerialiseToFixedPoints) {
  const std::vector<std::string> pieces = {
      "http:", "https:", "file:", "foo:", "//", "/", "\\", "\\", ".", "..", "%2e", "%", "%41", "@", ":", "[",
      "]", "::", "1", "0x", "255", "?", "#", " ", "\t", "a", "B", "xn--", "-", "ü", "中", "\x01", "|", "C:", "localhost"};
  std::mt19937 rng(12345);
  const auto base = parse("https://user@example.com:8080/a/b?q#f");
  ASSERT_TRUE(base.has_value());
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) input += pieces[rng() % pieces.size()];
    auto u = (i % 2 == 0) ? parse(input) : parse(input, &*base);
    if (!u) continue;
    ++accepted;
    auto again = parse(u->href());
    ASSERT_TRUE(again.has_value()) << "input: " << input << " href: " << u->href();
    ASSERT_EQ(again->href(), u->href()) << "input: " << input;
  }
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace norva::url
