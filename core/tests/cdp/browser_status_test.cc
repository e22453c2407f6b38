#include "cdp/browser_status.h"

#include <gtest/gtest.h>

namespace norva::cdp {
namespace {

TEST(BrowserStatusPayloadTest, JsonFormKeepsStateFirstAndFieldOrder) {
  BrowserConnected remote{"wss://browser.example/devtools/browser/1", "Chrome/150.0", 2, "remote", false, true,
                          900, 120, std::nullopt};
  const struct {
    const char* name;
    BrowserStatusPayload payload;
    const char* json;
  } kCases[] = {
      {"not yet connected", BrowserStatusPayload::disconnected("not_yet_connected"),
       R"({"state":"disconnected","reason":"not_yet_connected"})"},
      {"connecting", BrowserStatusPayload::connecting(3), R"({"state":"connecting","attempt":3})"},
      {"connected, optionals absent",
       BrowserStatusPayload::connected({"ws://127.0.0.1:9222/devtools/browser/x", "Chrome/156", 4, "port:9222", false,
                                        false, std::nullopt, std::nullopt, std::nullopt}),
       R"({"state":"connected","endpoint":"ws://127.0.0.1:9222/devtools/browser/x","browser_version":"Chrome/156",)"
       R"("page_count":4,"source":"port:9222","managed":false,"remote":false,"remote_timeout_seconds":null,)"
       R"("remote_remaining_seconds":null,"user_data_dir":null})"},
      {"connected remote", BrowserStatusPayload::connected(remote),
       R"({"state":"connected","endpoint":"wss://browser.example/devtools/browser/1","browser_version":"Chrome/150.0",)"
       R"("page_count":2,"source":"remote","managed":false,"remote":true,"remote_timeout_seconds":900,)"
       R"("remote_remaining_seconds":120,"user_data_dir":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload.to_json().dump(), c.json);
  }
}

TEST(BrowserStatusPayloadTest, DisconnectReasonNamesAndTargetParsing) {
  EXPECT_STREQ(to_string(BrowserDisconnectReason::TargetClosedByUser), "target_closed_by_user");
  EXPECT_STREQ(to_string(BrowserDisconnectReason::TransportDisconnected), "transport_disconnected");
  EXPECT_STREQ(to_string(BrowserDisconnectReason::RemoteLeaseExpired), "remote_lease_expired");

  const auto targets = parse_target_infos(nlohmann::json::parse(R"({"targetInfos":[
      {"targetId":"A","type":"page","title":"t","url":"https://x.test/"},
      {"type":"page"},
      {"targetId":"B","type":"service_worker"}]})"));
  ASSERT_EQ(targets.size(), 2u);  // the entry without an id is skipped
  EXPECT_EQ(targets[0], (TargetInfo{"A", "page", "t", "https://x.test/"}));
  EXPECT_EQ(targets[1], (TargetInfo{"B", "service_worker", "", ""}));
  EXPECT_TRUE(parse_target_infos(nlohmann::json::array()).empty());
}

}  // namespace
}  // namespace norva::cdp
