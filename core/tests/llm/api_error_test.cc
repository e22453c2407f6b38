#include "agent/llm/api_error.h"

#include <gtest/gtest.h>

namespace norva::llm {
namespace {

TEST(ApiErrorLine, HttpAnswers) {
  const std::string page(800, 'x');
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string expected;
  };
  const std::string hint =
      "empty response body \u2014 usually means a malformed/empty API key or auth header. Check ~/.norva/auth.json or "
      "run `norva` and use `/model` to re-enter.";
  const Case cases[] = {
      {"anthropic", 401,
       R"({"error":{"message":"Invalid key","type":"authentication_error"},"request_id":"req_1"})",
       "anthropic API error | status=401 | message=Invalid key | type=authentication_error | request_id=req_1"},
      {"kimi", 400, R"({"error":{"code":400,"message":"bad"}})", "kimi API error | status=400 | message=bad | code=400"},
      // A server fault's page says nothing its status does not: the line names the provider instead.
      {"qwen", 500, page, "qwen API error | status=500 | Qwen service unavailable (HTTP 500)"},
      {"openai-codex", 503, "<html><body>Service Unavailable</body></html>",
       "openai-codex API error | status=503 | OpenAI Codex service unavailable (HTTP 503)"},
      // A refusal's page is still quoted, cut.
      {"qwen", 403, page, "qwen API error | status=403 | body=" + std::string(500, 'x') + "\u2026"},
      {"doubao", 401, " \n ", "doubao API error | status=401 | " + hint},
      {"doubao", 404, "", "doubao API error | status=404"},
      {"openai", 422, R"({"detail":"nope"})", R"(openai API error | status=422 | body={"detail":"nope"})"},
      {"openai", 503, R"({"error":"overloaded"})", R"(openai API error | status=503 | body={"error":"overloaded"})"},
      {"deepseek", 400, R"({"message":"m","param":{"a":1},"code":""})",
       R"(deepseek API error | status=400 | message=m | param={"a":1})"},
      {"x", 500, R"({"error":{"message":"status=500"}})", "x API error | status=500 | message=status=500"},
      // A member given as null says nothing.
      {"kimi", 500, R"({"error":{"message":"internal error","code":null,"type":null}})",
       "kimi API error | status=500 | message=internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(parse_api_error(c.label, static_cast<std::uint16_t>(c.status), c.body), c.expected);
  }
}

TEST(ApiErrorLine, StreamEvents) {
  EXPECT_EQ(parse_stream_error("openai-codex", nlohmann::json::parse(
                                                   R"({"type":"response.failed","response":{"request_id":"r2",
                                                       "error":{"code":"rate_limit_exceeded","message":"slow down"}}})")),
            "openai-codex API error | message=slow down | code=rate_limit_exceeded | request_id=r2");
  EXPECT_EQ(parse_stream_error("openai-codex",
                               nlohmann::json::parse(R"({"type":"error","error":{"type":"server_error"},"request_id":"r"})")),
            "openai-codex API error | type=server_error | request_id=r");
  // Without an error object the event itself is read: its own type shows.
  EXPECT_EQ(parse_stream_error("openai-codex", nlohmann::json::parse(R"({"type":"response.incomplete"})")),
            "openai-codex API error | type=response.incomplete");
  // "error": null is no error: the event's own members are read instead.
  EXPECT_EQ(parse_stream_error("openai-codex", nlohmann::json::parse(
                                                   R"({"type":"response.incomplete","error":null,
                                                       "response":{"error":null,"request_id":"r3"}})")),
            "openai-codex API error | type=response.incomplete | request_id=r3");
  EXPECT_EQ(parse_stream_error("openai-codex", nlohmann::json::parse(
                                                   R"({"type":"response.failed","response":{"error":null},
                                                       "error":{"message":"outer"}})")),
            "openai-codex API error | message=outer");
  EXPECT_EQ(parse_stream_error("openai-codex", nlohmann::json::parse(R"({"response":{"error":null}})")),
            R"(openai-codex API error | body={"response":{"error":null}})");
}

}  // namespace
}  // namespace norva::llm
