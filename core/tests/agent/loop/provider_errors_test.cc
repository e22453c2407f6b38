#include "agent/loop/provider_errors.h"

#include <gtest/gtest.h>

#include "agent/llm/api_error.h"
#include "util/error.h"

namespace norva::agent {
namespace {

TEST(ErrorStatusCodeTest, ReadsTheDigitsRightAfterTheFirstMarker) {
  const struct {
    const char* name;
    std::string_view text;
    std::optional<std::uint16_t> status;
  } kCases[] = {
      {"line of a provider", "kimi API error | status=429 | message=slow down", 429},
      {"first marker wins", "status=503 then status=404", 503},
      {"too large", "x API error | status=70000", std::nullopt},
      {"sign is not a digit", "status=+5", std::nullopt},
      {"no digits", "status=", std::nullopt},
      {"no marker", "HTTP 503", std::nullopt},
      {"largest value", "status=65535", 65535},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_status_code(c.text), c.status);
  }
}

TEST(TransientLlmErrorTest, ClassifiesByTextWhenNoCauseDecides) {
  const struct {
    const char* name;
    std::string text;
    bool transient;
  } kCases[] = {
      {"503", "qwen API error | status=503 | message=busy", true},
      {"408", "x API error | status=408", true},
      {"429", "x API error | status=429", true},
      {"599", "x API error | status=599", true},
      {"404", "x API error | status=404 | message=no such model", false},
      {"400", "x API error | status=400", false},
      {"status only as words", "HTTP 503 from upstream", false},
      {"quota wins over 429", "openai API error | status=429 | code=insufficient_quota", false},
      {"quota in capitals", "x API error | status=500 | code=USAGE_LIMIT_REACHED", false},
      {"credit balance", "anthropic API error | status=400 | message=credit_balance_too_low", false},
      {"overloaded", "anthropic API error | status=529 | type=overloaded_error", true},
      {"overloaded without status", "the server is Currently Overloaded", true},
      {"stream cut", "OpenAI Codex Responses stream ended without response.completed", true},
      {"chat stream cut", "qwen API error | stream ended before the reply finished", true},
      // Errors inside a stream carry no status: their code decides.
      {"stream server error", "openai API error | message=The server had an error | code=server_error | type=error",
       true},
      {"stream rate limit", "openai API error | message=slow down | code=rate_limit_exceeded", true},
      {"stream quota", "openai API error | message=You exceeded your current quota | code=insufficient_quota", false},
      {"stream invalid request", "openai API error | message=Invalid prompt | code=invalid_prompt | type=error",
       false},
      {"a message cannot pose as the code",
       "openai API error | message=see | code=server_error | code=invalid_prompt | type=error", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient_llm_error(Error(c.text)), c.transient);
  }
}

TEST(TransientLlmErrorTest, CausesOfTheHttpClientAndTheJsonReaderDecideFirst) {
  Error timed_out("HTTP request timed out: http://127.0.0.1:1/chat/completions");
  timed_out.add_context("model call");
  EXPECT_TRUE(is_transient_llm_error(timed_out));

  EXPECT_TRUE(is_transient_llm_error(Error("HTTP request failed: connection refused")));
  EXPECT_FALSE(is_transient_llm_error(Error("invalid HTTP header: X-Norva-Task-ID")));

  // A reply that is not JSON is permanent, even when the text also names a 503.
  Error bad_body("invalid JSON: unexpected end of input status=503");
  bad_body.add_context("error decoding response body");
  EXPECT_FALSE(is_transient_llm_error(bad_body));
  // A stop (Cancelled) is no exception a provider failure is judged as: it
  // can't reach this check at all.
}

TEST(ParseApiErrorTest, BuildsTheLineTheRetryRuleReads) {
  const std::string long_page = "<html>" + std::string(794, 'x');
  const struct {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string line;
  } kCases[] = {
      {"fields and request id", 401,
       R"({"error":{"message":"Invalid key","type":"authentication_error"},"request_id":"req_1"})",
       "anthropic API error | status=401 | message=Invalid key | type=authentication_error | request_id=req_1"},
      {"numeric code", 400, R"({"error":{"code":400,"message":"bad"}})",
       "anthropic API error | status=400 | message=bad | code=400"},
      {"a server fault's page is not quoted", 500, long_page,
       "anthropic API error | status=500 | Anthropic service unavailable (HTTP 500)"},
      {"a refusal's page is cut", 403, long_page,
       "anthropic API error | status=403 | body=" + long_page.substr(0, 500) + "…"},
      {"empty body on 401 gives the hint", 401, "  ",
       "anthropic API error | status=401 | empty response body — usually means a malformed/empty API key or "
       "auth header. Check ~/.norva/auth.json or run `norva` and use `/model` to re-enter."},
      {"empty body on 404", 404, "", "anthropic API error | status=404"},
      {"no known member", 422, R"({"detail":"nope"})", R"(anthropic API error | status=422 | body={"detail":"nope"})"},
      {"error as a string", 503, R"({"error":"overloaded"})",
       R"(anthropic API error | status=503 | body={"error":"overloaded"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llm::parse_api_error("anthropic", c.status, c.body), c.line);
  }
}

}  // namespace
}  // namespace norva::agent
