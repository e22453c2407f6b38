#include "agent/loop/provider_errors.h"

#include <algorithm>
#include <array>

#include "util/error.h"
#include "util/text.h"

namespace norva::agent {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// What one message of the chain says about retrying, judged by the texts the
// HTTP client and the strict JSON reader give their failures.
enum class CauseVerdict { Undecided, Transient, Permanent, PermanentAtOnce };

CauseVerdict classify_cause(std::string_view message) {
  if (message.starts_with("invalid JSON:")) return CauseVerdict::PermanentAtOnce;
  // The request could not even be built (a header with a line break): sending
  // it again cannot help.
  if (message.starts_with("invalid HTTP header:")) return CauseVerdict::Permanent;
  if (message.starts_with("HTTP request timed out:") || message.starts_with("HTTP request failed:") ||
      message.starts_with("HTTP response too large:")) {
    return CauseVerdict::Transient;
  }
  return CauseVerdict::Undecided;
}

// The value of the last "code=" part of an error line: a message written
// before it cannot pose as the code.
std::string_view stream_error_code(std::string_view text) {
  constexpr std::string_view kMarker = "| code=";
  const auto at = text.rfind(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kMarker.size());
  return rest.substr(0, std::min(rest.find(" |"), rest.size()));
}

}  // namespace

std::optional<std::uint16_t> error_status_code(std::string_view text) {
  constexpr std::string_view kMarker = "status=";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + kMarker.size();
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    if (value > 65535) return std::nullopt;
    ++pos;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string error_chain_text(const std::exception& error) { return error.what(); }

bool is_transient_llm_error(const std::exception& error) {
  if (const auto* chained = dynamic_cast<const Error*>(&error)) {
    std::optional<bool> decided;
    for (const auto& message : chained->chain()) {
      switch (classify_cause(message)) {
        case CauseVerdict::PermanentAtOnce: return false;
        case CauseVerdict::Permanent: decided = false; break;
        case CauseVerdict::Transient: decided = true; break;
        case CauseVerdict::Undecided: break;
      }
    }
    if (decided) return *decided;
  }
  const std::string text = text::to_lower_ascii(error.what());
  if (contains_any(text, {"usage_limit_reached", "insufficient_quota", "billing_hard_limit_reached",
                          "credit_balance_too_low"})) {
    return false;
  }
  if (contains_any(text, {"server_is_overloaded", "overloaded_error", "currently overloaded",
                          "stream ended without response.completed", "stream ended before the reply finished"})) {
    return true;
  }
  const auto status = error_status_code(text);
  // An error that arrives inside a stream has no status: its code tells a
  // server fault or a rate limit from a refused request.
  if (!status) return contains_any(stream_error_code(text), {"server_error", "rate_limit_exceeded"});
  return *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

}  // namespace norva::agent
