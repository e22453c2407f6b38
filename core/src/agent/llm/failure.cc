#include "agent/llm/failure.h"

#include <algorithm>
#include <string>

#include "agent/llm/text_util.h"
#include "util/http_client.h"

namespace norva::llm {

namespace {

namespace codes = failure_codes;

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) { return has(text, needle); });
}

// A member the provider gave, lower-cased; "null" (an older line's way of
// writing a member given as null) is none.
std::string lowered(std::string_view text) {
  std::string out = ascii_lower(trim(text));
  return out == "null" ? std::string() : out;
}

// Where a refusal's words are looked for.
enum class Field { Code, Type, Message };

// One provider's documented way of saying that a request is longer than the
// model takes: the member it says it in and the words (lower case). Asking
// again cannot help such a request, a shorter one or a new task can.
struct ContextShape {
  std::string_view provider;  // whose reference documents the words; for the reader only
  Field field;
  std::string_view words;
};

constexpr ContextShape kContextShapes[] = {
    // OpenAI: the code of Chat Completions and Responses alike; the message
    // of Chat Completions ("This model's maximum context length is 128000
    // tokens. However, your messages resulted in 142310 tokens."), which
    // DeepSeek sends in the same words, and OpenRouter as "This endpoint's
    // maximum context length is 131072 tokens. However, you requested about
    // 140000 tokens ...".
    {"OpenAI", Field::Code, "context_length_exceeded"},
    {"OpenAI, DeepSeek, OpenRouter", Field::Message, "maximum context length"},
    // OpenAI's Responses: "Your input exceeds the context window of this model."
    {"OpenAI", Field::Message, "exceeds the context window"},
    // Anthropic: "prompt is too long: 215400 tokens > 200000 maximum";
    // "input length and `max_tokens` exceed context limit: 197000 + 8192 >
    // 200000, decrease input length or `max_tokens` and try again"; and the
    // 413 request_too_large, "Request exceeds the maximum allowed number of
    // bytes", of a request over the Messages API's 32 MB.
    {"Anthropic", Field::Message, "prompt is too long"},
    {"Anthropic", Field::Message, "exceed context limit"},
    {"Anthropic", Field::Type, "request_too_large"},
    // Kimi (Moonshot), with no code: "Your request exceeded model token
    // limit: 262144 (requested: 269030)" and "Input token length too long".
    {"Kimi", Field::Message, "exceeded model token limit"},
    {"Kimi", Field::Message, "input token length too long"},
    // Qwen and Qwen International (DashScope): "Range of input length should
    // be [1, 129024]", after "<400> InternalError.Algo.InvalidParameter: " in
    // the compatible mode.
    {"Qwen", Field::Message, "range of input length should be"},
    // Doubao (Volcengine Ark): the code OutofContextError, "Total tokens of
    // image and text exceed max message tokens."
    {"Doubao", Field::Code, "outofcontexterror"},
    // Other services' and relays' words for the same.
    {"", Field::Message, "context length exceeded"},
    {"", Field::Message, "context window"},
    {"", Field::Message, "too many input tokens"},
    {"", Field::Message, "上下文长度超"},
    {"", Field::Message, "超出上下文"},
};

bool is_context_refusal(std::optional<std::uint16_t> status, std::string_view code, std::string_view type,
                        std::string_view message) {
  if (status && *status != 400 && *status != 413) return false;
  return std::any_of(std::begin(kContextShapes), std::end(kContextShapes), [&](const ContextShape& shape) {
    switch (shape.field) {
      case Field::Code: return has(code, shape.words);
      case Field::Type: return has(type, shape.words);
      case Field::Message: return has(message, shape.words);
    }
    return false;
  });
}

bool is_model_not_activated(std::string_view code_type, std::string_view message) {
  return has_any(code_type, {"model_not_activated", "modelnotactivated", "model_not_open", "modelnotopen",
                             "model-not-activated"}) ||
         has_any(message, {"model not activated", "model is not activated", "model not enabled",
                           "model is not enabled", "model is not open", "not activated the model",
                           "not enabled the model", "not activated model", "模型尚未开通", "模型未开通",
                           "尚未开通此模型", "尚未开通该模型", "尚未开通所选模型", "未开通模型"});
}

bool numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view refusal_code(std::optional<std::uint16_t> status, const ProviderErrorMembers& members) {
  const std::string code = lowered(members.code);
  const std::string type = lowered(members.type);
  const std::string message = lowered(members.message);
  const std::string code_type = code + " " + type;
  const std::string all = code_type + " " + message;
  if ((status == 403 || status == 404) && is_model_not_activated(code_type, message)) return codes::kModelNotActivated;
  if (status == 401 || has(code_type, "auth") || has(message, "unauthor") ||
      (has(message, "invalid") && has(message, "api") && has(message, "key"))) {
    return codes::kAuthentication;
  }
  if (has_any(all, {"usage_limit_reached", "usage limit reached", "usage limit has been reached"})) {
    return codes::kUsageLimit;
  }
  if (status == 402 || has_any(all, {"insufficient_quota", "insufficient balance", "insufficient_balance",
                                     "insufficient credit", "insufficient points", "quota exhausted",
                                     "quota exceeded", "billing_hard_limit", "credit balance", "arrearage"})) {
    return codes::kInsufficientQuota;
  }
  if (status == 403 || has_any(all, {"forbidden", "permission", "access denied"})) return codes::kPermissionDenied;
  if (is_context_refusal(status, code, type, message)) return codes::kContextTooLong;
  if (status == 529 ||
      has_any(all, {"server_is_overloaded", "overloaded_error", "currently overloaded", "service overloaded"})) {
    return codes::kOverloaded;
  }
  if (status == 429 || has_any(all, {"rate_limit", "rate limit", "ratelimit", "too many requests"})) {
    return codes::kRateLimited;
  }
  // An error inside a stream has no status: its code tells a fault of the
  // service ("server_error") from a refused request.
  if ((status && *status >= 500) || (!status && has_any(code_type, {"server_error", "internal_error"}))) {
    return codes::kUnavailable;
  }
  return codes::kFailed;
}

Coded refusal_coded(std::string_view label, std::optional<std::uint16_t> status, const ProviderErrorMembers& members) {
  Coded coded{std::string(refusal_code(status, members))};
  coded.params["provider"] = std::string(label);
  if (status) coded.params["status"] = *status;
  // The provider's own name for it, shown beside the window's words; a
  // numeric code (OpenRouter's repeats the status) says nothing more.
  const std::string code(trim(members.code));
  const std::string type(trim(members.type));
  if (!code.empty() && code != "null" && !numeric(code)) {
    coded.params["vendor_code"] = code;
  } else if (!type.empty() && type != "null") {
    coded.params["vendor_code"] = type;
  }
  if (!trim(members.request_id).empty()) coded.params["request_id"] = std::string(trim(members.request_id));
  return coded;
}

Coded plain_failure(std::string_view code, std::string_view label) {
  Coded coded{std::string(code)};
  coded.params["provider"] = std::string(label);
  return coded;
}

Coded failure_coded(const std::exception& error, std::string_view label) {
  if (const auto* coded = dynamic_cast<const CodedError*>(&error)) return coded->coded();
  if (const auto* transfer = dynamic_cast<const http::TransferError*>(&error)) {
    switch (transfer->failure()) {
      case http::TransferFailure::TimedOut: return plain_failure(codes::kTimedOut, label);
      case http::TransferFailure::Lost: return plain_failure(codes::kConnectionLost, label);
      case http::TransferFailure::Unreachable:
      case http::TransferFailure::Other: return plain_failure(codes::kUnreachable, label);
    }
  }
  return plain_failure(codes::kFailed, label);
}

}  // namespace norva::llm
