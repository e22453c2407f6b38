#include <limits>

#include <gtest/gtest.h>

#include "sites/kit/page_diagnostics.h"

namespace norva::sites::kit {
namespace {

using nlohmann::json;

TEST(XhsBlockMarkersTest, NumbersUnderAKey) {
  const json object = {{"digits", "12"}, {"flag", true}, {"neg", -7}, {"max", std::numeric_limits<std::uint64_t>::max()},
                       {"f", 2.25}};
  EXPECT_EQ(json_f64(object, "digits"), 0);
  EXPECT_EQ(json_f64(object, "flag"), 0);
  EXPECT_EQ(json_f64(object, "missing"), 0);
  EXPECT_EQ(json_f64(json::array({1}), "0"), 0);
  EXPECT_EQ(json_f64(object, "neg"), -7.0);
  EXPECT_EQ(json_f64(object, "max"), 18446744073709551616.0);
  EXPECT_EQ(json_f64(object, "f"), 2.25);
}

TEST(XhsBlockMarkersTest, LoginRequirementsAnywhere) {
  EXPECT_TRUE(reports_login_required(json{{"open", json::array({json{{"x", 1}}, json{{"error", "login_required"}}})}}));
  EXPECT_TRUE(reports_login_required(json{{"login_required", true}}));
  EXPECT_TRUE(reports_login_required(json::array({json{{"reason", "login_required"}}})));
  EXPECT_FALSE(reports_login_required(json{{"login_required", false}, {"reason", "login_required_later"}}));
  EXPECT_FALSE(reports_login_required(json{{"login_required", "true"}, {"error", "Login_Required"}}));
  EXPECT_FALSE(reports_login_required(json("login_required")));
}

TEST(XhsBlockMarkersTest, FindingAScan) {
  const json plain = {{"page_ocr_region", "center_70_percent"}, {"page_ocr_text", "a"}};
  const json limited = {{"page_ocr_region", "center_70_percent"}, {"rate_limit_detected", true}};
  EXPECT_EQ(page_ocr_text_fields(json{{"a", plain}, {"b", limited}}), limited);
  EXPECT_EQ(page_ocr_text_fields(json{{"a", plain}, {"b", json{{"page_ocr_region", "x"}}}}), plain);
  EXPECT_EQ(page_ocr_text_fields(json::array({json{{"deep", json::array({limited})}}, plain})), limited);
  // A scan is itself: its children are not looked into.
  const json outer = {{"page_ocr_region", "center_70_percent"}, {"inner", limited}};
  EXPECT_EQ(page_ocr_text_fields(outer), outer);
  EXPECT_FALSE(page_ocr_text_fields(json{{"a", 1}, {"b", json::array({"page_ocr_region"})}}).has_value());
}

TEST(XhsBlockMarkersTest, MergingAScanKeepsTheFormerAddressAndError) {
  json result = {{"url", "https://www.xiaohongshu.com/a"}, {"error", "card_not_found"}, {"ok", false}};
  page_error_fields(result, json{{"page_ocr_region", "center_70_percent"}, {"url", "https://scan/"}});
  EXPECT_EQ(result, (json{{"url", "https://scan/"},
                          {"page_url", "https://www.xiaohongshu.com/a"},
                          {"error", "card_not_found"},
                          {"page_error", "card_not_found"},
                          {"ok", false},
                          {"page_ocr_region", "center_70_percent"}}));

  json kept = {{"reason", "r"}, {"error", "e"}, {"page_error", "earlier"}};
  page_error_fields(kept, json{{"page_ocr_region", "x"}});
  EXPECT_EQ(kept.at("page_error"), "earlier");
  json with_reason = {{"reason", "r"}, {"error", "e"}};
  page_error_fields(with_reason, json{{"page_ocr_region", "x"}});
  EXPECT_EQ(with_reason.at("page_error"), "r");

  json unchanged = {{"url", "u"}};
  page_error_fields(unchanged, json::array({1}));
  EXPECT_EQ(unchanged, (json{{"url", "u"}}));
}

TEST(XhsBlockMarkersTest, BlockFieldsFromMarkersAndPageText) {
  json digits = {{"ok", true}, {"page_ocr_text", "错误 3 0 0 0 1 3 请稍后"}};
  apply_block_markers(digits);
  EXPECT_EQ(digits, (json{{"ok", false},
                          {"page_ocr_text", "错误 3 0 0 0 1 3 请稍后"},
                          {"reason", "rate_limited"},
                          {"rate_limit_detected", true},
                          {"rate_limit_marker", "300013"},
                          {"recovery_tool", "wait_for_rate_limit"}}));

  json both = {{"page_ocr_text", "访问 频繁\nPlease select the two images"}};
  apply_block_markers(both);
  EXPECT_EQ(both.at("reason"), "security_verification");
  EXPECT_EQ(both.at("rate_limit_marker"), "访问频繁");
  EXPECT_EQ(both.at("security_verification_marker"), "image captcha");
  EXPECT_EQ(both.at("recovery_tool"), "wait_for_rate_limit");
  EXPECT_EQ(both.at("ok"), false);

  json empty_marker = {{"rate_limit_marker", ""}};
  apply_block_markers(empty_marker);
  EXPECT_EQ(empty_marker.at("reason"), "rate_limited");
  EXPECT_EQ(empty_marker.at("rate_limit_marker"), "");

  json clean = {{"ok", true}, {"page_ocr_text", "热门笔记"}};
  apply_block_markers(clean);
  EXPECT_EQ(clean, (json{{"ok", true}, {"page_ocr_text", "热门笔记"}}));
  json not_object = json::array({json{{"rate_limit_marker", "300013"}}});
  apply_block_markers(not_object);
  EXPECT_EQ(not_object.size(), 1u);

  json nested = {{"ok", false},
                 {"open", json{{"page_ocr_region", "center_70_percent"}, {"rate_limit_marker", "300013"}}}};
  attach_xhs_page_diagnostics(nested, nested.at("open"));
  EXPECT_EQ(nested.at("reason"), "rate_limited");
  EXPECT_EQ(nested.at("page_ocr_region"), "center_70_percent");
  EXPECT_EQ(nested.at("recovery_tool"), "wait_for_rate_limit");
  json no_scan = {{"ok", false}};
  attach_xhs_page_diagnostics(no_scan, no_scan);
  EXPECT_EQ(no_scan, (json{{"ok", false}}));
}

TEST(XhsBlockMarkersTest, TextMatchers) {
  EXPECT_EQ(rate_limit_marker_in("code 3 0 0 0 1 3"), "300013");
  EXPECT_EQ(rate_limit_marker_in("访\u3000问 频\t繁"), "访问频繁");
  EXPECT_EQ(rate_limit_marker_in("访问过于频繁"), std::nullopt);
  EXPECT_EQ(rate_limit_marker_in("30001"), std::nullopt);
  EXPECT_EQ(security_marker_in("SECURITY  VERIFICATION"), "Security Verification");
  EXPECT_EQ(security_marker_in("Security-Verification"), std::nullopt);
  EXPECT_EQ(security_marker_in("please Select the TWO\nimages below"), "image captcha");
  EXPECT_EQ(security_marker_in("安全验证"), std::nullopt);
}

// Counters and longer numbers that happen to hold the code's digits are not
// a rate limit: a false match stops the scan for minutes.
TEST(XhsBlockMarkersTest, TheRateLimitCodeIsANumberOfItsOwn) {
  const struct {
    std::string_view text;
    bool code;
  } cases[] = {
      {"错误码 300013", true},
      {"300013", true},
      {"(300013)", true},
      {"赞 5 300013", true},
      {"code 3 0 0 0 1 3", true},
      {"3\t0\u30000 0 1 3 请稍后", true},
      {"赞 3000 评论 13", false},
      {"1300013", false},
      {"3000130", false},
      {"3000 13", false},
      {"300 / 0-13", false},
      {"3 0 0 0 1 3 5", false},
      {"1 3 0 0 0 1 3", false},
      {"3  0 0 0 1 3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rate_limit_marker_in(c.text), c.code ? std::optional<std::string>("300013") : std::nullopt);
  }
}

}  // namespace
}  // namespace norva::sites::kit
