#include "agent/llm/failure.h"

#include <gtest/gtest.h>

#include "agent/llm/api_error.h"
#include "util/http_client.h"

namespace norva::llm {
namespace {

namespace codes = failure_codes;
using nlohmann::json;

Coded reply_coded(const char* label, int status, std::string_view body) {
  http::Response reply;
  reply.status = status;
  reply.body = std::string(body);
  return http_api_error(label, reply).coded();
}

// Each provider's refusal of a request longer than its model takes, in the
// provider's own documented words, is the context card's code, whatever
// else the refusal says.
TEST(ProviderFailureCode, EachProvidersRefusalOfARequestTooLong) {
  const struct {
    const char* shape;
    const char* label;
    int status;
    const char* body;
    const char* vendor_code;
  } kCases[] = {
      {"OpenAI, Chat Completions", "openai", 400,
       R"j({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages resulted in 142310 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})j",
       "context_length_exceeded"},
      {"OpenAI, Responses", "openai", 400,
       R"j({"error":{"message":"Your input exceeds the context window of this model. Please adjust your input and try again.","type":"invalid_request_error","param":"input","code":"context_length_exceeded"}})j",
       "context_length_exceeded"},
      {"Anthropic, prompt is too long", "anthropic", 400,
       R"j({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 215400 tokens > 200000 maximum"},"request_id":"req_011CSHoEeqs5C35K2UUqR7Fy"})j",
       "invalid_request_error"},
      {"Anthropic, input and max_tokens past the context limit", "anthropic", 400,
       R"j({"type":"error","error":{"type":"invalid_request_error","message":"input length and `max_tokens` exceed context limit: 197000 + 16000 > 200000, decrease input length or `max_tokens` and try again"}})j",
       "invalid_request_error"},
      {"Anthropic, a request over 32 MB", "anthropic", 413,
       R"j({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum allowed number of bytes."}})j",
       "request_too_large"},
      {"Kimi, past the model's token limit (no code)", "kimi", 400,
       R"j({"error":{"message":"Invalid request: Your request exceeded model token limit: 262144 (requested: 269030)","type":"invalid_request_error"}})j",
       "invalid_request_error"},
      {"Kimi, an input token length too long", "kimi", 400,
       R"j({"error":{"message":"Input token length too long","type":"invalid_request_error"}})j", "invalid_request_error"},
      {"Qwen, the compatible mode", "qwen", 400,
       R"j({"error":{"code":"invalid_parameter_error","param":null,"message":"<400> InternalError.Algo.InvalidParameter: Range of input length should be [1, 129024]","type":"invalid_request_error"},"id":"chatcmpl-4e1a","request_id":"4e1a"})j",
       "invalid_parameter_error"},
      {"Qwen International", "qwen-intl", 400,
       R"j({"error":{"code":"InvalidParameter","param":null,"message":"Range of input length should be [1, 98304]","type":"InvalidParameter"},"request_id":"9b2c"})j",
       "InvalidParameter"},
      {"Doubao (Volcengine Ark)", "doubao", 400,
       R"j({"error":{"code":"OutofContextError","message":"Total tokens of image and text exceed max message tokens. Request id: 0217","param":"","type":"BadRequest"}})j",
       "OutofContextError"},
      {"DeepSeek", "deepseek", 400,
       R"j({"error":{"message":"This model's maximum context length is 131072 tokens. However, you requested 140000 tokens (140000 in the messages, 0 in the completion). Please reduce the length of the messages or completion.","type":"invalid_request_error","param":null,"code":"invalid_request_error"}})j",
       "invalid_request_error"},
      {"OpenRouter, whose code repeats the status", "openrouter", 400,
       R"j({"error":{"code":400,"message":"This endpoint's maximum context length is 131072 tokens. However, you requested about 140000 tokens (139000 of text input, 1000 in the output). Please reduce the length of either one, or use the \"middle-out\" transform to compress your prompt automatically.","metadata":{"provider_name":"DeepInfra"}}})j",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shape);
    const Coded coded = reply_coded(c.label, c.status, c.body);
    EXPECT_EQ(coded.code, codes::kContextTooLong);
    EXPECT_EQ(coded.params.at("provider"), c.label);
    EXPECT_EQ(coded.params.at("status"), c.status);
    if (c.vendor_code != nullptr) {
      EXPECT_EQ(coded.params.at("vendor_code"), c.vendor_code);
    } else {
      EXPECT_FALSE(coded.params.contains("vendor_code"));
    }
  }
  EXPECT_EQ(reply_coded("anthropic", 400,
                        R"j({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 2 > 1"},"request_id":"req_1"})j")
                .params.at("request_id"),
            "req_1");
}

// The other kinds a card tells apart, by the status and the members.
TEST(ProviderFailureCode, OtherRefusalsAndFaults) {
  const struct {
    const char* name;
    std::optional<std::uint16_t> status;
    ProviderErrorMembers members;
    std::string_view code;
  } kCases[] = {
      {"a key refused", 401, {"", "authentication_error", "invalid x-api-key"}, codes::kAuthentication},
      {"a balance run out", 402, {"", "", "Insufficient Balance"}, codes::kInsufficientQuota},
      {"a quota used up, by its code", 429, {"insufficient_quota", "", "You exceeded your current quota"},
       codes::kInsufficientQuota},
      {"a model not opened (Ark)", 404, {"ModelNotOpen", "NotFound", "Your account has not activated the model"},
       codes::kModelNotActivated},
      {"access denied", 403, {"", "permission_error", "not allowed"}, codes::kPermissionDenied},
      {"a rate limit", 429, {"", "rate_limit_reached_error", "slow down"}, codes::kRateLimited},
      {"Anthropic overloaded", 529, {"", "overloaded_error", "Overloaded"}, codes::kOverloaded},
      {"a server fault", 500, {"", "", "internal error"}, codes::kUnavailable},
      // Words of a request too long on a status that is no refusal of one.
      {"a fault that names the context window", 503, {"", "", "context window cache unavailable"},
       codes::kUnavailable},
      {"another refusal", 400, {"", "invalid_request_error", "tool_call_id is not found"}, codes::kFailed},
      // Errors inside a stream have no status: the code decides.
      {"a streamed server_error", std::nullopt, {"server_error", "", "The server had an error"}, codes::kUnavailable},
      {"a streamed rate limit", std::nullopt, {"rate_limit_exceeded", "", "slow down"}, codes::kRateLimited},
      {"a streamed request too long", std::nullopt, {"context_length_exceeded", "", "too long"},
       codes::kContextTooLong},
      {"a streamed refusal", std::nullopt, {"invalid_prompt", "", "no"}, codes::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_code(c.status, c.members), c.code);
  }
}

// A Responses stream's error event, either shape: the service's own fault.
TEST(ProviderFailureCode, AStreamedServerErrorIsTheServicesFault) {
  for (const char* event : {
           R"j({"type":"error","code":"server_error","message":"The server had an error while processing your request.","param":null,"sequence_number":3})j",
           R"j({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"The server had an error."}}})j",
       }) {
    SCOPED_TRACE(event);
    const CodedError error = stream_api_error("openai", json::parse(event));
    EXPECT_EQ(error.coded().code, codes::kUnavailable);
    EXPECT_EQ(error.coded().params.at("vendor_code"), "server_error");
    EXPECT_FALSE(error.coded().params.contains("status"));
  }
  EXPECT_EQ(stream_cut_short("qwen").coded(), plain_failure(codes::kConnectionLost, "qwen"));
}

// A transfer's failure by what it says of the peer; anything else is the
// call's failure; a coded error keeps its code.
TEST(ProviderFailureCode, FailuresWithoutAReply) {
  EXPECT_EQ(failure_coded(http::TransferError("HTTP request failed: x", http::TransferFailure::Lost), "norva").code,
            codes::kConnectionLost);
  EXPECT_EQ(failure_coded(http::TransferError("HTTP request failed: x", http::TransferFailure::Unreachable), "kimi")
                .code,
            codes::kUnreachable);
  EXPECT_EQ(failure_coded(http::TransferError("HTTP request timed out: x", http::TransferFailure::TimedOut), "kimi")
                .code,
            codes::kTimedOut);
  EXPECT_EQ(failure_coded(Error("error decoding response body: invalid JSON"), "kimi"),
            plain_failure(codes::kFailed, "kimi"));
  const CodedError coded("line", Coded{"model.rate_limit_error", {{"provider", "kimi"}}});
  EXPECT_EQ(failure_coded(coded, "other").params.at("provider"), "kimi");
}

}  // namespace
}  // namespace norva::llm
