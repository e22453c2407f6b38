#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::llm {

// One line naming the provider, the HTTP status and the provider's own error
// fields ("kimi API error | status=429 | message=... | type=..."), for an
// answer whose status is outside 200-299. Never fails.
std::string parse_api_error(std::string_view label, std::uint16_t status, std::string_view body);

// The same line for an error event of a Responses stream (no status part).
std::string parse_stream_error(std::string_view label, const nlohmann::json& event);

}  // namespace norva::llm
