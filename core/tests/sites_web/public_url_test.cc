#include "sites/web/public_url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "util/error.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::sites::web {
namespace {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Answers from a table and records every lookup.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> answers;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  HostResolver resolver() const {
    return [answers = answers, asked = asked, mutex = mutex](const std::string& host, std::uint16_t port,
                                                              std::stop_token) {
      {
        std::lock_guard lock(*mutex);
        asked->push_back(host + ":" + std::to_string(port));
      }
      const auto it = answers.find(host);
      if (it == answers.end()) throw Error("Name or service not known");
      std::vector<IpAddress> out;
      for (const std::string& a : it->second) out.push_back(ip(a.c_str()));
      return out;
    };
  }
};

std::string refusal(std::string_view url, const HostResolver& resolver) {
  try {
    check_public_web_url(url, resolver, kNoStop);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(PublicUrlTest, PrivateAndLocalAddresses) {
  const struct {
    const char* address;
    bool refused;
  } kCases[] = {
      {"0.0.0.0", true},        {"0.1.2.3", true},         {"10.1.2.3", true},       {"100.64.0.1", true},
      {"100.127.255.255", true}, {"100.128.0.1", false},   {"127.0.0.1", true},      {"169.254.169.254", true},
      {"172.16.0.1", true},     {"172.31.255.1", true},    {"172.32.0.1", false},    {"192.168.1.1", true},
      {"224.0.0.1", true},      {"255.255.255.255", true}, {"8.8.8.8", false},       {"198.18.0.1", true},
      {"::", true},             {"::1", true},             {"::a00:1", true},        {"fe80::1", true},
      {"febf::1", true},        {"fec0::1", true},         {"fc00::1", true},        {"fdff::1", true},
      {"ff02::1", true},        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false}, {"64:ff9b:1:a00:1::", true}, {"64:ff9b:1::a00:1", true},
      {"2002:a00:1::", true},   {"2002:808:808::", false}, {"2606:4700::1111", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_private_or_local_address(ip(c.address)), c.refused);
  }
}

// The IANA special-purpose registries' rows that are not globally reachable
// (Teredo too), the globally reachable exceptions inside them, and their
// neighbours just outside.
TEST(PublicUrlTest, SpecialPurposeRangesThatAreNotGloballyReachable) {
  const struct {
    const char* address;
    bool refused;
  } kCases[] = {
      // 192.0.0.0/24 protocol assignments, except PCP and TURN anycast.
      {"192.0.0.0", true}, {"192.0.0.8", true}, {"192.0.0.9", false}, {"192.0.0.10", false},
      {"192.0.0.170", true}, {"192.0.0.255", true}, {"192.0.1.1", false},
      // Documentation.
      {"192.0.2.1", true}, {"198.51.100.7", true}, {"203.0.113.10", true}, {"192.0.3.1", false},
      {"198.51.101.1", false}, {"203.0.114.1", false},
      // 198.18.0.0/15 benchmarking.
      {"198.18.0.1", true}, {"198.19.255.254", true}, {"198.17.255.255", false}, {"198.20.0.1", false},
      // Reserved and limited broadcast.
      {"240.0.0.1", true}, {"255.255.255.255", true},
      // Globally reachable rows stay public.
      {"192.31.196.1", false}, {"192.52.193.1", false},
      // IPv6: discard-only and the dummy prefix.
      {"100::1", true}, {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::1", true}, {"100:0:0:2::1", false},
      // 2001::/23 protocol assignments: Teredo, benchmarking, ORCHID...
      {"2001::1", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true}, {"2001:2::1", true},
      {"2001:10::1", true}, {"2001:1ff::1", true},
      // ... except its globally reachable rows.
      {"2001:1::1", false}, {"2001:1::2", false}, {"2001:1::3", false}, {"2001:1::4", true},
      {"2001:3::1", false}, {"2001:4:112::1", false}, {"2001:4:113::1", true},
      {"2001:20::1", false}, {"2001:30::1", false}, {"2001:200::1", false},
      // Documentation, segment routing.
      {"2001:db8::1", true}, {"2001:db9::1", false}, {"3fff::1", true}, {"3fff:fff::1", true},
      {"3fff:1000::1", false}, {"5f00::1", true}, {"5f01::1", false},
      // Local-use translation whatever it embeds; the well-known translation
      // prefix is judged by what it embeds.
      {"64:ff9b:1::808:808", true}, {"64:ff9b::808:808", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_private_or_local_address(ip(c.address)), c.refused);
  }
}

TEST(PublicUrlTest, PolicyTable) {
  FakeResolver fake;
  fake.answers = {{"example.com", {"93.184.216.34"}},
                  {"mixed.example", {"93.184.216.34", "127.0.0.1"}},
                  {"lan.example", {"10.0.0.7"}},
                  {"v6lan.example", {"fd00::7"}},
                  {"empty.example", {}}};
  const struct {
    const char* url;
    const char* error;  // "" when accepted
  } kCases[] = {
      {"https://example.com/x", ""},
      {"example.com", "invalid URL: relative URL without a base"},
      {"https://", "invalid URL: empty host"},
      {"http://example.com:70000/", "invalid URL: invalid port number"},
      {"http://[::1/", "invalid URL: invalid IPv6 address"},
      {"ftp://example.com/", "only public http and https URLs are supported"},
      {"file:///etc/passwd", "only public http and https URLs are supported"},
      {"https://user@example.com/", "URLs containing credentials are not supported"},
      {"https://user:pw@example.com/", "URLs containing credentials are not supported"},
      {"https://:pw@example.com/", "URLs containing credentials are not supported"},
      {"http://LOCALHOST./", "local and internal hosts are blocked"},
      {"http://a.localhost/", "local and internal hosts are blocked"},
      {"http://printer.local/", "local and internal hosts are blocked"},
      {"http://db.corp.internal/", "local and internal hosts are blocked"},
      {"http://127.0.0.1/", "private and local network addresses are blocked"},
      {"http://10.1.2.3/", "private and local network addresses are blocked"},
      {"http://169.254.169.254/latest", "private and local network addresses are blocked"},
      {"http://0.0.0.0/", "private and local network addresses are blocked"},
      {"http://0x7f.1/", "private and local network addresses are blocked"},
      {"http://2130706433/", "private and local network addresses are blocked"},
      {"http://100.64.0.1/", "private and local network addresses are blocked"},
      {"http://[::ffff:10.0.0.1]/", "private and local network addresses are blocked"},
      {"http://[64:ff9b::a00:1]/", "private and local network addresses are blocked"},
      {"http://[2002:a00:1::]/", "private and local network addresses are blocked"},
      {"http://[fe80::1]/", "private and local network addresses are blocked"},
      {"http://[::1]:8080/", "private and local network addresses are blocked"},
      {"http://8.8.8.8/", ""},
      {"http://100.128.0.1/", ""},
      {"http://[2606:4700::1111]/", ""},
      {"https://mixed.example/", "URL host resolves to a private or local network address"},
      {"https://lan.example/", "URL host resolves to a private or local network address"},
      {"https://v6lan.example/", "URL host resolves to a private or local network address"},
      {"https://empty.example/", "URL host did not resolve"},
      {"https://nowhere.example/",
       "could not resolve URL host: Name or service not known (the name could not be resolved on this machine; norva "
       "resolves every page's name itself, also behind a proxy)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(refusal(c.url, fake.resolver()), c.error);
  }
  // Address literals never reach the resolver; names go with their port.
  const std::set<std::string> names = {"example.com:443", "mixed.example:443", "lan.example:443",
                                       "v6lan.example:443", "empty.example:443", "nowhere.example:443"};
  for (const std::string& asked : *fake.asked) EXPECT_TRUE(names.contains(asked)) << asked;
  fake.asked->clear();
  check_public_web_url("http://Example.COM./", fake.resolver(), kNoStop);
  check_public_web_url("https://example.com:8443/", fake.resolver(), kNoStop);
  EXPECT_EQ(*fake.asked, (std::vector<std::string>{"example.com:80", "example.com:8443"}));
}

TEST(PublicUrlTest, NormalisedFormAndTrimming) {
  FakeResolver fake;
  fake.answers = {{"example.com", {"93.184.216.34"}}};
  EXPECT_EQ(check_public_web_url("  HTTPS://EXAMPLE.COM  ", fake.resolver(), kNoStop).href(), "https://example.com/");
}

TEST(PublicUrlTest, HangingLookupTimesOutAndCancels) {
  // Shared with the lookup threads, which may outlive a failed test.
  const auto released = std::make_shared<std::atomic<int>>(0);
  const HostResolver hanging = [released](const std::string&, std::uint16_t, std::stop_token stop) {
    while (!stop.stop_requested()) sleep_for(std::chrono::milliseconds(10), {});
    *released += 1;
    return std::vector<IpAddress>{};
  };
  try {
    check_public_web_url("https://slow.example/", hanging, {}, std::chrono::milliseconds(200));
    FAIL() << "accepted";
  } catch (const Cancelled&) {
    FAIL() << "cancelled instead of timing out";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "could not resolve URL host: timed out (the name could not be resolved on this machine; norva "
                           "resolves every page's name itself, also behind a proxy)");
  }
  std::stop_source stop;
  std::jthread stopper([&stop] {
    sleep_for(std::chrono::milliseconds(100), {});
    stop.request_stop();
  });
  EXPECT_THROW(check_public_web_url("https://slow.example/", hanging, stop.get_token(), std::chrono::minutes(5)),
               Cancelled);
  // The abandoned lookups were told to give up.
  const Deadline deadline = Deadline::in(std::chrono::seconds(15));
  while (*released < 2 && !deadline.expired()) sleep_for(std::chrono::milliseconds(10), {});
  EXPECT_EQ(*released, 2);
}

TEST(PublicUrlTest, SystemResolverAnswersLiteralNames) {
  const std::vector<IpAddress> found = system_resolver()("127.0.0.1", 80, {});
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), ip("127.0.0.1"));
  EXPECT_EQ(refusal("http://nonexistent-name.invalid/", system_resolver()).rfind("could not resolve URL host: ", 0),
            0u);
}

TEST(PublicUrlTest, TabAddressesThatPass) {
  FakeResolver fake;
  EXPECT_NO_THROW(check_tab_url("about:blank", fake.resolver(), kNoStop));
  EXPECT_NO_THROW(check_tab_url("chrome-error://chromewebdata/", fake.resolver(), kNoStop));
  EXPECT_THROW(check_tab_url("http://127.0.0.1:8080/secret", fake.resolver(), kNoStop), Error);
  EXPECT_THROW(check_tab_url("about:srcdoc", fake.resolver(), kNoStop), Error);
}

}  // namespace
}  // namespace norva::sites::web
