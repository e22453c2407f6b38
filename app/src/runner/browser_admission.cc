#include "runner/browser_admission.h"

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/sync.h"

namespace norva::runner {

std::string command_error_json(std::string_view code, std::string_view detail) {
  nlohmann::ordered_json reply;
  reply["code"] = std::string(code);
  reply["detail"] = std::string(detail);
  // Invalid UTF-8 is replaced rather than thrown: building the text never fails.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::variant<BrowserRunSlot, BrowserBusy> try_admit_browser_run(const runtime::NorvaRuntime& runtime) {
  return runtime.run_limit()->try_admit();
}

RetryDecision wait_before_browser_retry(const BrowserBusy& busy, std::uint32_t& backoff_count,
                                        std::stop_token stop) {
  if (busy.kind == BrowserBusyKind::kConnect) {
    backoff_count += 1;
    if (backoff_count > 2) return RetryDecision::kGiveUp;
  } else {
    backoff_count = 0;
  }
  if (!sleep_for(busy.retry_after, stop)) throw Cancelled("task run cancelled");
  return RetryDecision::kRetry;
}

bool is_launch_failure(std::string_view message) {
  return message.find("isolated profile browser launch failed: ") != std::string_view::npos ||
         message.find("chrome not found: ") != std::string_view::npos;
}

std::string task_error_category(std::string_view message) {
  if (is_launch_failure(message)) return command_error_json("preflight_browser_launch", message);
  std::string_view code = "preflight_browser";
  try {
    if (runtime::ChromeConnectOptions::from_config().profile == ChromeProfile::kRemote) {
      code = "preflight_browser_remote";
    }
  } catch (const Error&) {
    // An unreadable configuration names no browser source.
  }
  return command_error_json(code, message);
}

}  // namespace norva::runner
