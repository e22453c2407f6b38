#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

// Reading provider error lines back (the lines themselves are written by
// llm/api_error.h) and deciding whether a failed model call is worth retrying.
namespace norva::agent {

// The HTTP status named by the first "status=" of the text: the ASCII digits
// right after it. None when there is no "status=", no digit follows, or the
// number does not fit in 16 bits.
std::optional<std::uint16_t> error_status_code(std::string_view text);

// The error with its whole chain of causes, "context: cause".
std::string error_chain_text(const std::exception& error);

// Whether a failed model call may succeed when simply sent again: time-outs,
// connection failures, overload, 408/429/5xx answers, a stream cut short and
// a stream error whose code is a server error or a rate limit are transient;
// quota exhaustion, malformed replies, request-building errors, every other
// status and every other stream error code are permanent. A cancelled call is
// never transient.
bool is_transient_llm_error(const std::exception& error);

}  // namespace norva::agent
