#include "runtime/run_limit.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "util/unicode.h"

namespace norva::runtime {

std::uint64_t parse_browser_run_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultBrowserRunLimit;
  std::string_view text = unicode::trim_white_space(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || limit == 0) {
    return kDefaultBrowserRunLimit;
  }
  return limit;
}

std::uint64_t browser_run_limit_from_env() {
  const char* value = std::getenv("NORVA_MAX_BROWSER_RUNS");
  return parse_browser_run_limit(value ? std::optional<std::string_view>(value) : std::nullopt);
}

BrowserRunLimit::BrowserRunLimit(std::uint64_t limit, std::chrono::milliseconds connect_backoff)
    : limit_(limit == 0 ? kDefaultBrowserRunLimit : limit), connect_backoff_(connect_backoff) {}

void BrowserRunLimit::set_connect_backoff() {
  std::lock_guard lock(backoff_mutex_);
  backoff_until_ = std::chrono::steady_clock::now() + connect_backoff_;
}

void BrowserRunLimit::clear_connect_backoff() {
  std::lock_guard lock(backoff_mutex_);
  backoff_until_.reset();
}

std::optional<std::chrono::steady_clock::duration> BrowserRunLimit::connect_backoff_remaining() const {
  std::lock_guard lock(backoff_mutex_);
  if (!backoff_until_) return std::nullopt;
  const auto left = *backoff_until_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return left;
}

std::variant<BrowserRunSlot, BrowserBusy> BrowserRunLimit::try_admit() {
  if (const auto left = connect_backoff_remaining()) {
    return BrowserBusy{"waiting out the backoff from a failed browser connect",
                       std::chrono::duration_cast<std::chrono::nanoseconds>(*left), BrowserBusyKind::kConnect};
  }
  std::uint64_t current = in_flight_.load();
  for (;;) {
    if (reopen_pending_.load()) {
      if (current != 0) {
        return BrowserBusy{"the browser is being reopened for a queued run", kCapacityRetry,
                           BrowserBusyKind::kCapacity};
      }
      if (in_flight_.compare_exchange_weak(current, 1)) break;
      continue;
    }
    if (current >= limit_) {
      return BrowserBusy{fmt::format("{} of {} browser run slots are in use", current, limit_), kCapacityRetry,
                         BrowserBusyKind::kCapacity};
    }
    if (in_flight_.compare_exchange_weak(current, current + 1)) break;
  }
  return BrowserRunSlot(shared_from_this());
}

}  // namespace norva::runtime
