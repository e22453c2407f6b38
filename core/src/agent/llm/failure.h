#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "util/coded.h"

// What a failed model call was, as a code the window words in its language:
// recognised where the provider's reply is read (its status and its error's
// members, each provider's refusal of a request too long in its own words),
// or from how the transfer failed. The English line stays the model's and the
// log's; the code goes beside it.
namespace norva::llm {

// The codes of a failed call. Each carries "provider" (the label the call
// went with: "kimi", "openai-codex", "norva") and, where known, "status"
// (the HTTP status), "vendor_code" (the provider's own error code, else its
// type), "request_id", and "attempts" (how many attempts the call made, when
// more than one).
namespace failure_codes {
inline constexpr std::string_view kModelNotActivated = "model.model_not_activated";
inline constexpr std::string_view kAuthentication = "model.authentication_error";
inline constexpr std::string_view kUsageLimit = "model.usage_limit_reached";
inline constexpr std::string_view kInsufficientQuota = "model.insufficient_quota";
inline constexpr std::string_view kPermissionDenied = "model.permission_denied";
inline constexpr std::string_view kContextTooLong = "model.context_length_exceeded";
inline constexpr std::string_view kOverloaded = "model.server_is_overloaded";
inline constexpr std::string_view kRateLimited = "model.rate_limit_error";
inline constexpr std::string_view kUnavailable = "model.service_unavailable";
inline constexpr std::string_view kTimedOut = "model.network_timeout";
inline constexpr std::string_view kUnreachable = "model.network_connect_error";
// The service was reached, and the connection broke off before its reply
// was whole (a reset, a close mid-way, a stream cut short).
inline constexpr std::string_view kConnectionLost = "model.connection_lost";
inline constexpr std::string_view kFailed = "model.api_error";
}  // namespace failure_codes

// The members a provider's error carried, as its reply or its stream gave
// them; empty where absent (a member given as null is absent).
struct ProviderErrorMembers {
  std::string_view code;
  std::string_view type;
  std::string_view message;
  std::string_view request_id;
};

// The code of a provider's refusal: the status (none for an error inside a
// stream) and the members decide. A request too long for the model is told
// by each provider's documented words.
std::string_view refusal_code(std::optional<std::uint16_t> status, const ProviderErrorMembers& members);

// The coded form of a refusal by `label`'s provider.
Coded refusal_coded(std::string_view label, std::optional<std::uint16_t> status, const ProviderErrorMembers& members);

// A failure that names its kind and provider only ("model.connection_lost"
// for "kimi").
Coded plain_failure(std::string_view code, std::string_view label);

// The coded form of any failure of a call through `label`'s provider: the
// code a CodedError carries; a transfer's failure by what it says of the
// peer; anything else (an unreadable reply, a request that could not be
// built) as the call's failure.
Coded failure_coded(const std::exception& error, std::string_view label);

}  // namespace norva::llm
