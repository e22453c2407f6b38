#include "runner/task_tab_guard.h"

#include "cdp/page_background.h"
#include "util/log.h"

namespace norva::runner {

TaskTabGuard& TaskTabGuard::operator=(TaskTabGuard&& other) noexcept {
  if (this != &other) {
    release();
    target_id_ = std::exchange(other.target_id_, std::nullopt);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

void TaskTabGuard::release() noexcept {
  std::optional<std::string> target_id = std::exchange(target_id_, std::nullopt);
  std::shared_ptr<const runtime::NorvaRuntime> runtime = std::move(runtime_);
  if (!target_id || !runtime) return;
  try {
    cdp::spawn_page_background_task([runtime, target_id = *target_id](std::stop_token stop) {
      try {
        runtime->close_run_page(target_id, stop);
      } catch (const std::exception& e) {
        log::logger("norva::runner")->debug("closing an unrecorded task tab failed target_id={} error={}", target_id, e.what());
      }
    });
  } catch (const std::exception&) {
    // No background pool left (shutting down): the browser goes with the process.
  }
}

}  // namespace norva::runner
