#include "telemetry/redaction.h"

#include <gtest/gtest.h>

namespace norva::telemetry {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(RedactJsonSecretsTest, ReplacesSecretValuesAndTokenShapes) {
  const Case cases[] = {
      // String values of secret keys keep key, spacing and colon as written.
      {R"({"password" :  "hunter2", "user": "ann"})", R"({"password" :  "[redacted]", "user": "ann"})"},
      {R"({"Authorization":"x","API_KEY":"y","apiKey":"z"})",
       R"({"Authorization":"[redacted]","API_KEY":"[redacted]","apiKey":"[redacted]"})"},
      // Non-string values stay; secret keys inside them are still found.
      {R"({"password": 42, "secret": null})", R"({"password": 42, "secret": null})"},
      {R"({"password": {"secret": "s"}, "x": ["token"]})", R"({"password": {"secret": "[redacted]"}, "x": ["token"]})"},
      // Whole keys only.
      {R"({"password_hash": "h", "my_password": "p"})", R"({"password_hash": "h", "my_password": "p"})"},
      // An escaped backslash at the end of a value: the scan runs on to the next unescaped quote.
      {R"({"secret": "a\\", "b": "c"})", R"({"secret": "[redacted]"b": "c"})"},
      // Escaped JSON inside a string: inner keys are not matched.
      {R"({"doc": "{\"password\": \"p\"}"})", R"({"doc": "{\"password\": \"p\"}"})"},
      // Token shapes.
      {"key sk-abcdefghijk end", "key sk-abcdefghijk end"},
      {"key sk-abcdefghijkl end", "key sk-[redacted] end"},
      {"task-0123456789a", "task-0123456789a"},
      {"task-0123456789ab", "task-[redacted]"},
      {"ask-0123-4567-89ab", "ask-[redacted]"},
      {"t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig x", "t [redacted-jwt] x"},
      {"t eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0 x", "t eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0 x"},
      {"BeArEr abcdefghijklmnop", "BeArEr [redacted]"},
      {"bearer abcdefghijklmno", "bearer abcdefghijklmno"},
      // Added gaps: header keys, cookie and authorization lines, URL credentials.
      {R"({"Cookie": "sid=1", "set-cookie": "a=b", "X-Api-Key": "k", "proxy-authorization": "p"})",
       R"({"Cookie": "[redacted]", "set-cookie": "[redacted]", "X-Api-Key": "[redacted]", "proxy-authorization": "[redacted]"})"},
      {"GET /\r\nCookie: sid=abc; theme=dark\r\nHost: x", "GET /\r\nCookie: [redacted]\r\nHost: x"},
      {"< Set-Cookie: sid=abc; Path=/\n", "< Set-Cookie: [redacted]\n"},
      {"Authorization: Basic dXNlcjpwYXNz\nnext", "Authorization: Basic [redacted]\nnext"},
      {"Proxy-Authorization: Digest user=\"a\"", "Proxy-Authorization: Digest [redacted]"},
      {"Authorization: Bearer short", "Authorization: Bearer short"},
      {"see https://ann:pw@host.example/p?q=1&access_token=abc&x=2#f end",
       "see https://[redacted]:[redacted]@host.example/p?q=1&access_token=[redacted]&x=2#f end"},
      {"wss://tok@h/x", "wss://[redacted]@h/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_json_secrets(c.input), c.expected) << c.input;
    // Idempotent: a second application changes nothing.
    EXPECT_EQ(redact_json_secrets(c.expected), c.expected) << c.expected;
  }
}

TEST(RedactTextSecretsTest, ReducesUrlsAndCutsEchoedValues) {
  const Case cases[] = {
      {"open https://user:pw@Example.COM:8443/a/b?token=1#x now", "open https://example.com:8443/<redacted> now"},
      {"HTTPS://example.com:443/path", "https://example.com/<redacted>"},
      {"ws://h:80/x and wss://h2", "ws://h/<redacted> and wss://h2/<redacted>"},
      {"bare http:// here", "bare [redacted-url] here"},
      {"bad https://[::1 x", "bad [redacted-url] x"},
      {R"({"u":"https://h.example/x?y"})", R"({"u":"https://h.example/<redacted>"})"},
      {"see (https://h.example/a), then", "see (https://h.example/<redacted> then"},
      {"unexpected status 404: not found\nmore", "unexpected status 404: [redacted]"},
      {"Invalid value\nfield: abc", "Invalid value\nfield: [redacted]"},
      {"incorrect API key provided: sk-x", "incorrect API key provided: [redacted]"},
      {"invalid thing without separator", "invalid thing without separator"},
      {"Cookie: a=b\nok", "Cookie: [redacted]\nok"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text_secrets(c.input), c.expected) << c.input;
  // A reduced URL gains a second placeholder when redacted again.
  EXPECT_EQ(redact_text_secrets("https://h.example/<redacted>"), "https://h.example/<redacted><redacted>");
}

TEST(TruncateTest, CutsByCharactersWithAnEllipsis) {
  EXPECT_EQ(truncate_with_ellipsis("abc", 0), "\u2026");
  EXPECT_EQ(truncate_with_ellipsis("", 0), "");
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(truncate_with_ellipsis("abcd", 3), "abc\u2026");
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

TEST(SanitizeErrorTextTest, KeepsTheFirstRedactedLine) {
  EXPECT_EQ(sanitize_error_text("\nsecond"), "");
  EXPECT_EQ(sanitize_error_text("first\r\nsecond"), "first");
  EXPECT_EQ(sanitize_error_text("lone\rcr"), "lone\rcr");
  EXPECT_EQ(sanitize_error_text(std::string(300, 'x')), std::string(240, 'x'));
  EXPECT_EQ(sanitize_error_text("failed at https://h.example/p?access_token=1"), "failed at https://h.example/<redacted>");
  EXPECT_EQ(telemetry_error_text(R"(bad {"password":"pw"})"), R"(bad {"password":"[redacted]"})");
  EXPECT_EQ(before_colon("chrome:cdp"), "chrome");
  EXPECT_EQ(before_colon("none"), "none");
  EXPECT_EQ(before_colon(":x"), "");
}

}  // namespace
}  // namespace norva::telemetry
