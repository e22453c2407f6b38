#include <cstdlib>

#include "agent/tools/tool_context.h"
#include "sites/browser_script/browser_script_tool.h"
#include "testing/error_text.h"
#include "util/stop.h"
#include "util/unicode.h"
#include "xhs_page_fixture.h"

// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace norva::sites::xhs {
namespace {

using kit::diagnose_site_page;
using nlohmann::json;

const char* const kThrottledText = "访问频繁，请稍后再试\n错误码 300013";

TEST_F(XhsPageTest, TheScanOfARateLimitPageMarksTheResult) {
  open_fixture("rate_limit_300013.html");
  auto recognizer = install_recognizer(std::string("  ") + kThrottledText + "\n");
  json result = {{"ok", false}, {"error", "card_not_found"}};
  detect_xhs_block(context_, result, kNoStop);
  EXPECT_EQ(recognizer->calls, 1);
  EXPECT_EQ(recognizer->percent, 70u);
  EXPECT_TRUE(recognizer->png);
  EXPECT_EQ(result, (json{{"ok", false},
                          {"error", "card_not_found"},
                          {"page_error", "card_not_found"},
                          {"url", fixture_url("rate_limit_300013.html")},
                          {"page_url", fixture_url("rate_limit_300013.html")},
                          {"page_ocr_region", "center_70_percent"},
                          {"page_ocr_text", kThrottledText},
                          {"page_ocr_truncated", false},
                          {"rate_limit_detected", true},
                          {"rate_limit_marker", "300013"},
                          {"recovery_tool", "wait_for_rate_limit"},
                          {"reason", "rate_limited"}}))
      << result.dump(2);
}

TEST_F(XhsPageTest, TheScanLeavesLoginResultsAloneAndReusesAnEarlierScan) {
  open_fixture("rate_limit_300013.html");
  auto recognizer = install_recognizer(kThrottledText);
  const json login = {{"ok", false}, {"open", {{"error", "login_required"}}}};
  json result = login;
  detect_xhs_block(context_, result, kNoStop);
  EXPECT_EQ(result, login);

  json nested = {{"ok", false},
                 {"url", "https://www.xiaohongshu.com/explore/a"},
                 {"open",
                  {{"page_ocr_region", "center_70_percent"},
                   {"page_ocr_text", "安全验证"},
                   {"rate_limit_marker", "300013"}}}};
  detect_xhs_block(context_, nested, kNoStop);
  EXPECT_EQ(recognizer->calls, 0);
  EXPECT_EQ(nested.at("reason"), "rate_limited");
  EXPECT_EQ(nested.at("recovery_tool"), "wait_for_rate_limit");
  EXPECT_EQ(nested.at("page_ocr_text"), "安全验证");
  EXPECT_EQ(nested.at("url"), "https://www.xiaohongshu.com/explore/a");
}

TEST_F(XhsPageTest, TheScanKeepsTwoHundredCharactersAndLooksForMarkersInAll) {
  open_fixture("explore_signed_in.html");
  const std::string kept(200, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(199, 'a') + "笔", false},
      {std::string(199, 'a') + "笔记", true},
  };
  for (const auto& [text, truncated] : cases) {
    install_recognizer(text);
    json result = {{"ok", true}, {"url", "kept"}};
    detect_xhs_block(*page_, result, kNoStop);
    EXPECT_EQ(result.at("page_ocr_truncated"), truncated);
    EXPECT_EQ(result.at("page_ocr_text"), std::string(199, 'a') + "笔");
    EXPECT_EQ(result.at("url"), "kept");
    EXPECT_EQ(result.at("ok"), true);
  }
  // The marker lies past the kept part and still counts.
  install_recognizer(std::string(250, 'x') + " Security Verification");
  json result = json::object();
  detect_xhs_block(*page_, result, kNoStop);
  EXPECT_EQ(result.at("reason"), "security_verification");
  EXPECT_EQ(unicode::char_count(result.at("page_ocr_text").get<std::string>()), 200u);
  EXPECT_EQ(result.at("url"), fixture_url("explore_signed_in.html"));
}

TEST_F(XhsPageTest, ScreenshotAndRecognitionFailuresAreRecordedNotThrown) {
  open_fixture("explore_signed_in.html");
  auto recognizer = install_recognizer("");
  recognizer->failure = "ocr predict failed: " + std::string(300, 'z');
  json failed = {{"ok", false}, {"reason", "card_not_found"}};
  detect_xhs_block(context_, failed, kNoStop);
  EXPECT_EQ(failed.at("page_ocr_error"), ("ocr predict failed: " + std::string(300, 'z')).substr(0, 200));
  EXPECT_EQ(failed.at("reason"), "card_not_found");
  EXPECT_FALSE(failed.contains("page_ocr_text"));
  // A recogniser that fails it does not become a block: the probe decides.
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), std::nullopt);

  // A tab that is gone can't be photographed.
  auto gone = detached_tab();
  json result = {{"ok", false}, {"reason", "card_not_found"}};
  detect_xhs_block(*gone, result, kNoStop);
  EXPECT_TRUE(result.at("page_ocr_error").get<std::string>().starts_with("screenshot failed: ")) << result.dump();
  EXPECT_EQ(result.at("reason"), "card_not_found");
  EXPECT_EQ(result.at("page_error"), "card_not_found");
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_FALSE(result.contains("url"));
  EXPECT_EQ(recognizer->calls, 2);
}

TEST_F(XhsPageTest, DiagnosisOfXiaohongshuPages) {
  // Other sites are refused before the page is touched.
  for (const char* site : {"x", "XHS", "web", ""}) {
    EXPECT_EQ(diagnose_site_page(site, nullptr, kNoStop), "unsupported_override_site") << site;
  }
  auto recognizer = install_recognizer("");
  open_fixture("explore_late_sidebar.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), "login_state_unconfirmed");
  open_fixture("explore_signed_out.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), "login_state_unconfirmed");
  open_fixture("explore_signed_in.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), std::nullopt);
  EXPECT_EQ(recognizer->calls, 1);

  recognizer->text = kThrottledText;
  open_fixture("rate_limit_300013.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), "rate_limited");
  recognizer->text = "Security  Verification\nPlease select the two images";
  open_fixture("security_verification.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), "security_verification");

  // The page's own block probe answers where the scan read nothing.
  recognizer->text = "";
  open_fixture("rate_limit_300013.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop), "rate_limited");

  // It never navigates: on a foreign page the runner's domain check answers.
  page_->navigate("https://elsewhere.test/xhs/explore_signed_in.html", std::chrono::seconds(30), kNoStop);
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop),
            "page_access_failed: current page https://elsewhere.test/xhs/explore_signed_in.html is outside site "
            "skill xhs domains");
  EXPECT_EQ(cdp::PageSession::current_url(page_->client(kNoStop), kNoStop), "https://elsewhere.test/xhs/explore_signed_in.html");

  install_local_package("xhs-kinds", "xhs");
  open_fixture("explore_signed_in.html");
  EXPECT_EQ(diagnose_site_page("xhs", page_, kNoStop),
            "page_access_failed: XHS page script loginState returned array, expected object");
}

TEST_F(XhsPageTest, DiagnosisOfDouyinPages) {
  install_local_package("dy-state", "dy");
  open_fixture("explore_signed_in.html");
  EXPECT_EQ(diagnose_site_page("dy", page_, kNoStop),
            "page_access_failed: Current page is not Douyin: " + fixture_url("explore_signed_in.html"));
  auto gone = detached_tab();
  EXPECT_EQ(diagnose_site_page("dy", gone, kNoStop), "page_access_failed: Current page is not Douyin: unknown");

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(data-login-required="true" data-blank="true")", "login_required"},
      {R"(data-blank="true")", "blank_or_throttled"},
      {R"(data-login-required="yes")", std::nullopt},
      {"", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/dy/" + std::to_string(i);
    server_.route("GET", path, 200, "text/html; charset=utf-8",
                  "<!doctype html><html><body " + cases[i].first + "><p>抖音</p></body></html>");
    page_->navigate("https://www.douyin.com" + path, std::chrono::seconds(30), kNoStop);
    EXPECT_EQ(diagnose_site_page("dy", page_, kNoStop), cases[i].second) << cases[i].first;
  }
  server_.route("GET", "/dy/busy", 200, "text/html; charset=utf-8",
                "<!doctype html><html><body><p>Too many requests, please come back later.</p></body></html>");
  page_->navigate("https://www.douyin.com/dy/busy", std::chrono::seconds(30), kNoStop);
  EXPECT_EQ(diagnose_site_page("dy", page_, kNoStop), "rate_limited");
}

TEST_F(XhsPageTest, TheBrowserScriptToolRefusesToValidateAnOverrideOnABlockedPage) {
  testing::TempDir run_dir;
  install_recognizer(kThrottledText);
  open_fixture("rate_limit_300013.html");
  const auto tools = browser_script::BrowserScriptTool::create("xhs", page_, {}, diagnose_site_page);
  ASSERT_EQ(tools.size(), 1u);
  const agent::ToolResult out = tools.back()->call(
      {{"script", "return { ok: true, query: 'tea', notes: [] };"}, {"save_as", {{"tool", "search"}}}},
      agent::ToolContext("run", run_dir.path()));
  const json reply = json::parse(std::get<agent::TextBlock>(out.content.front()).text);
  EXPECT_EQ(reply.at("reason"), "override_activation_blocked") << reply.dump(2);
  EXPECT_EQ(reply.at("blocker"), "rate_limited");
  EXPECT_FALSE(std::filesystem::exists(home_.norva_home() / "tool-overrides" / "xhs" / "search" / "versions"));
}

// The on-device recogniser reads the throttled page's notice itself.
TEST_F(XhsPageTest, TheOnDeviceRecognizerFindsTheRateLimitCode) {
  static testing::TempDir* cache = new testing::TempDir();
  testing::ScopedEnv cache_env("XDG_CACHE_HOME", cache->path().string());
  open_fixture("rate_limit_300013.html");
  json result = {{"ok", false}};
  detect_xhs_block(context_, result, kNoStop);
  EXPECT_EQ(result.at("reason"), "rate_limited") << result.dump(2);
  EXPECT_EQ(result.at("rate_limit_detected"), true);
  EXPECT_FALSE(result.contains("page_ocr_error")) << result.dump(2);
}

}  // namespace
}  // namespace norva::sites::xhs
