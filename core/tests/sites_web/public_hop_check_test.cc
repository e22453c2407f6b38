#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sites/web/public_url.h"
#include "util/error.h"

namespace norva::sites::web {
namespace {

// Answers two globally reachable addresses for cdn.example (IANA's, once
// example.com's: the documentation ranges are not globally reachable, so the
// policy may refuse them; nothing here connects anywhere), 10.0.0.7 for
// lan.example, and counts its lookups.
struct HopCheckResolver {
  std::shared_ptr<int> lookups = std::make_shared<int>(0);

  HostResolver resolver() const {
    return [lookups = lookups](const std::string& host, std::uint16_t, std::stop_token) {
      ++*lookups;
      if (host == "cdn.example") {
        return std::vector<IpAddress>{boost::asio::ip::make_address("93.184.216.34"),
                                      boost::asio::ip::make_address("2606:2800:220:1:248:1893:25c8:1946")};
      }
      if (host == "lan.example") return std::vector<IpAddress>{boost::asio::ip::make_address("10.0.0.7")};
      throw Error("Name or service not known");
    };
  }
};

std::string hop_refusal(const http::HopCheck& check, const std::string& url) {
  try {
    check(url, {});
  } catch (const Error& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(PublicHopCheckTest, AcceptedNamesArePinnedToTheirCheckedAddresses) {
  const HopCheckResolver table;
  const http::HopCheck check = public_url_hop_check(table.resolver());

  const http::Hop hop = check("HTTPS://CDN.Example/a b?x=1", {});
  EXPECT_EQ(hop.url, "https://cdn.example/a%20b?x=1") << "the normalised form is what is requested";
  ASSERT_EQ(hop.pins.size(), 1u);
  EXPECT_EQ(hop.pins[0].host, "cdn.example");
  EXPECT_EQ(hop.pins[0].port, 443);
  EXPECT_THAT(hop.pins[0].addresses, ::testing::ElementsAre("93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"));

  // The URL's own spelling of the host is pinned too, with the explicit port.
  const http::Hop dotted = check("http://cdn.example.:8080/", {});
  ASSERT_EQ(dotted.pins.size(), 2u);
  EXPECT_EQ(dotted.pins[1].host, "cdn.example.");
  EXPECT_EQ(dotted.pins[1].port, 8080);

  // A public address literal needs no lookup and no pin.
  *table.lookups = 0;
  const http::Hop literal = check("http://93.184.216.35/x", {});
  EXPECT_EQ(literal.url, "http://93.184.216.35/x");
  EXPECT_TRUE(literal.pins.empty());
  EXPECT_EQ(*table.lookups, 0);
}

TEST(PublicHopCheckTest, RefusalsCarryThePolicyText) {
  const HopCheckResolver table;
  const http::HopCheck check = public_url_hop_check(table.resolver());
  EXPECT_EQ(hop_refusal(check, "http://127.0.0.1:8080/a.jpg"), "private and local network addresses are blocked");
  EXPECT_EQ(hop_refusal(check, "https://lan.example/a.jpg"), "URL host resolves to a private or local network address");
  EXPECT_EQ(hop_refusal(check, "https://media.localhost/a.jpg"), "local and internal hosts are blocked");
  EXPECT_EQ(hop_refusal(check, "https://nowhere.example/a.jpg"), "could not resolve URL host: Name or service not known (the name could not be resolved on this "
            "machine; norva resolves every page's name itself, also behind a proxy)");
  EXPECT_EQ(hop_refusal(check, "file:///etc/hostname"), "only public http and https URLs are supported");
}

}  // namespace
}  // namespace norva::sites::web
