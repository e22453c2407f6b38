#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/coded.h"
#include "util/error.h"
#include "util/http_client.h"

namespace norva::llm {

// One line naming the provider, the HTTP status and the provider's own error
// fields ("kimi API error | status=429 | message=... | type=..."), for an
// answer whose status is outside 200-299. A 5xx body that is not JSON (a
// proxy's HTML page) reads "<Provider> service unavailable (HTTP 503)". Never fails.
std::string parse_api_error(std::string_view label, std::uint16_t status, std::string_view body);

// A provider's answer outside 200-299: its error line, and the wait its
// Retry-After header asked for. The wait stays out of the line, which is
// shown to people; the retry reads it from here.
class ApiError : public CodedError {
 public:
  ApiError(std::string line, Coded coded, std::optional<std::chrono::seconds> retry_after)
      : CodedError(std::move(line), std::move(coded)), retry_after_(retry_after) {}
  const std::optional<std::chrono::seconds>& retry_after() const { return retry_after_; }

 private:
  std::optional<std::chrono::seconds> retry_after_;
};

// The ApiError of a reply: parse_api_error's line with `hint` appended, its
// code (llm/failure.h), and the reply's Retry-After.
ApiError http_api_error(std::string_view label, const http::Response& reply, std::string_view hint = {});

// The Retry-After header as a wait: its number of seconds, or the time from
// `now` to its HTTP date (rounded up; zero for a date gone by). None when
// absent or neither form.
std::optional<std::chrono::seconds> retry_after(
    const http::Response& reply, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same line for an error event of a Responses stream (no status part).
std::string parse_stream_error(std::string_view label, const nlohmann::json& event);
// That line with its code: what a stream's error event (a Responses `error`
// or `response.failed`, a chat stream's error chunk) fails the call with.
CodedError stream_api_error(std::string_view label, const nlohmann::json& event);
// A stream that ended before its reply did: the connection broke off after
// the service answered ("<label> API error | stream ended before the reply
// finished").
CodedError stream_cut_short(std::string_view label);

}  // namespace norva::llm
