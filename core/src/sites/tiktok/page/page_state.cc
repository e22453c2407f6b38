#include "sites/tiktok/page/page_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/states.h"
#include "sites/tiktok/page/timing.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::tiktok {
namespace {

// Only a boolean false says the page has content; a missing flag is still blank.
bool page_usable(const nlohmann::json& state) { return kit::boolean(state, "blank_or_throttled") == false; }

}  // namespace

double tiktok_page_state_wait(double seconds) {
  if (!std::isfinite(seconds)) return 330.0;
  return std::clamp(seconds, 0.5, 330.0);
}

nlohmann::json read_tiktok_page_state(const cdp::PageSession& page, double wait_seconds, std::stop_token stop) {
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(tiktok_page_state_wait(wait_seconds)))
                                .capped_by(cdp::command_deadline_cap());
  nlohmann::json last = {{"ok", false}, {"blank_or_throttled", true}, {"reason", "waiting_for_tiktok"}};
  // No page command outlives the wait by more than the grace.
  const cdp::CommandDeadlineScope cap(cdp::wait_command_cap(deadline));
  while (!deadline.expired()) {
    bool read = false;
    try {
      last = kTikTokPage.probe_page_state(page, stop);
      read = true;
    } catch (Error& e) {
      if (page.is_disconnected()) {
        e.add_context("TikTok CDP transport closed while waiting for page");
        throw;
      }
      last = {{"ok", false},
              {"blank_or_throttled", true},
              {"reason", "detect_state_failed"},
              {"error", kit::outermost_message(e)},
              {"url", kTikTokPage.url_or_empty(page, stop)}};
    }
    if (read && (tiktok_state_blocked(last) || page_usable(last))) return last;
    kit::pause(tiktok_timing().page_state_poll, stop, "waiting for the TikTok page cancelled");
  }
  return last;
}

}  // namespace norva::sites::tiktok
