#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/norva_runtime.h"
#include "runtime/run_limit.h"

// Admission of a task run to the browser, the runner's wait between refusals
// and the coded error a run that cannot get the browser records.
namespace norva::runner {

using runtime::BrowserBusy;
using runtime::BrowserBusyKind;
using runtime::BrowserRunSlot;

// The compact {"code","detail"} text of an error the front end tells apart
// by kind.
std::string command_error_json(std::string_view code, std::string_view detail);

// Never waits: a slot of the runtime's browser-run limit, or the refusal.
std::variant<BrowserRunSlot, BrowserBusy> try_admit_browser_run(const runtime::NorvaRuntime& runtime);

enum class RetryDecision { kRetry, kGiveUp };

// Counts connect back-offs in `backoff_count` (a capacity refusal resets it)
// and gives up at the third in a row; otherwise sleeps for the refusal's
// retry_after. Throws Cancelled when stopped while sleeping.
RetryDecision wait_before_browser_retry(const BrowserBusy& busy, std::uint32_t& backoff_count,
                                        std::stop_token stop);
inline RetryDecision wait_for_run_slot(const BrowserBusy& busy, std::uint32_t& backoff_count,
                                       std::stop_token stop) {
  return wait_before_browser_retry(busy, backoff_count, stop);
}

// A browser norva starts itself that could not start: a program that is
// missing or exits at once, which the person mends by naming another one.
bool is_launch_failure(std::string_view message);

// The coded error of a browser failure: "preflight_browser_launch" when a
// browser norva starts could not start (not found, or it exited before it
// opened its debugging port), "preflight_browser_remote" when the configured
// browser is the hosted remote one, else "preflight_browser" (also when the
// configuration cannot be read); the message is the detail.
std::string task_error_category(std::string_view message);

}  // namespace norva::runner
