#include "cdp/error_classify.h"

#include <gtest/gtest.h>

namespace norva::cdp {
namespace {

TEST(ClassifyBrowserErrorTest, OrderedSubstringRules) {
  const struct {
    const char* text;
    const char* code;
  } kCases[] = {
      {"user_disconnected", "user_disconnected"},
      {"permission denied reading browser profile file /h/.config/google-chrome/DevToolsActivePort: Permission denied",
       "browser_profile_access_denied"},
      {"Chrome not found; install Chrome or set chrome.profile", "chrome_not_found"},
      {"the browser profile is in use by another Chrome (SingletonLock)", "browser_profile_conflict"},
      {"failed to launch managed chrome: exit code 1", "managed_chrome_launch_failed"},
      {"remote browser session request failed: HTTP 503", "remote_browser_failed"},
      {"browser connection lost: CDP websocket closed: End of file", "browser_transport_disconnected"},
      {"CDP browser websocket is not connected", "browser_transport_disconnected"},
      {"CDP session closed while waiting for: Target.createTarget", "browser_transport_disconnected"},
      {"CDP transport is unhealthy after a command timeout: Target.getTargets", "browser_transport_disconnected"},
      {"CDP websocket connect failed (ws://127.0.0.1:9222/x): connect: Connection refused",
       "browser_websocket_failed"},
      {"CDP websocket connect failed (ws://h/x): timed out", "browser_connect_timeout"},
      {"CDP command timed out: Target.attachToTarget", "browser_connect_timeout"},
      {"GET http://127.0.0.1:9222/json/version: HTTP request failed: refused", "browser_connect_failed"},
      {"", "browser_connect_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_browser_error(c.text).code, c.code);
    EXPECT_FALSE(classify_browser_error(c.text).message.empty());
  }
  EXPECT_EQ(classify_browser_error("user_disconnected"),
            (ClassifiedError{"user_disconnected", "browser disconnected by user"}));
}

TEST(ClassifyToolErrorTest, BrowserFailuresFirstThenToolCodes) {
  const struct {
    const char* text;
    const char* code;
  } kCases[] = {
      {"CDP session is closed", "browser_transport_disconnected"},
      {"CDP browser websocket is not connected", "browser_transport_disconnected"},
      {"browser script timed out after 15000ms", "tool_timeout"},
      {"CDP command timed out: Runtime.evaluate", "tool_timeout"},
      {"open /etc/shadow: Permission denied", "permission_denied"},
      {"site tool not found: xhs.nope", "resource_not_found"},
      {"failed to decode browser resource bytes", "response_decode_failed"},
      {"invalid JSON: unexpected end of input", "response_decode_failed"},
      {"CDP command failed (Page.navigate): Cannot navigate to invalid URL (-32000)", "tool_execution_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_tool_error(c.text), c.code);
  }
}

}  // namespace
}  // namespace norva::cdp
