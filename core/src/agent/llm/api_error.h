#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/http_client.h"

namespace norva::llm {

// One line naming the provider, the HTTP status and the provider's own error
// fields ("kimi API error | status=429 | message=... | type=..."), for an
// answer whose status is outside 200-299. A 5xx body that is not JSON (a
// proxy's HTML page) reads "<Provider> service unavailable (HTTP 503)". Never fails.
std::string parse_api_error(std::string_view label, std::uint16_t status, std::string_view body);

// parse_api_error of the reply, with " | retry_after=N" when its Retry-After
// header gives a number of seconds.
std::string http_error_line(std::string_view label, const http::Response& reply);
// The Retry-After header as a number of seconds; none when absent or a date.
std::optional<std::uint32_t> retry_after_seconds(const http::Response& reply);

// The same line for an error event of a Responses stream (no status part).
std::string parse_stream_error(std::string_view label, const nlohmann::json& event);

}  // namespace norva::llm
