#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cdp/action_pacing.h"
#include "util/config.h"
#include "util/deadline.h"

namespace norva::runtime {

// Pause bounds of a speed in milliseconds: from its floor (0, 1000, 3000) to
// 3000 times its ordinal.
std::int64_t pause_floor_ms(BrowserActionSpeed speed);
std::int64_t pause_ceiling_ms(BrowserActionSpeed speed);

// The speed of a platform: the configured browser.action_speeds entry, else
// the speed class its site bound (runtime/site_profile.h), else normal.
BrowserActionSpeed pacing_speed_for(std::string_view platform_id, const NorvaConfig& config);
// As above, loading the configuration afresh (throws its load error).
BrowserActionSpeed pacing_speed_for(std::string_view platform_id);

namespace pacing_detail {
struct SitePacing;
}

// What a paced page action holds from its start until its pause. At the speed
// instant it holds nothing. Otherwise it holds the site's pacing lock, so
// paced actions on one site run one after another; it is consumed by
// sleep_pacing_delay. Dropped without that (the action failed or was
// abandoned), it records a freshly drawn pause as the site's earliest next
// start and releases the lock at once, so the pause falls on the next action.
class PacingPermit {
 public:
  PacingPermit() = default;
  PacingPermit(PacingPermit&& other) noexcept;
  PacingPermit& operator=(PacingPermit&& other) noexcept;
  PacingPermit(const PacingPermit&) = delete;
  PacingPermit& operator=(const PacingPermit&) = delete;
  ~PacingPermit();

  BrowserActionSpeed speed() const { return speed_; }
  const std::string& platform_id() const { return platform_id_; }
  bool holds_lock() const { return site_ != nullptr; }
  bool pause_recorded() const { return pause_recorded_; }

 private:
  friend PacingPermit pace_action(std::string_view url, std::stop_token stop, Deadline deadline);
  friend void sleep_pacing_delay(PacingPermit permit, std::stop_token stop);
  void release();

  std::shared_ptr<pacing_detail::SitePacing> site_;  // set while the site's lock is held
  BrowserActionSpeed speed_ = BrowserActionSpeed::kInstant;
  std::string platform_id_;
  bool pause_recorded_ = false;
};

// How long pace_action waits at most for another action on the same site.
inline constexpr std::chrono::minutes kPacingLockWait{20};

// Obtains the permit for an action on the page at `url` (for a navigation the
// target URL). For a non-instant speed it takes the site's pacing lock, reads
// the speed again under it, and waits until the earliest start the site's
// previous action recorded. Throws the configuration's load error, Cancelled
// "pacing wait cancelled" when stopped, and Error "timed out waiting for the
// pacing lock of <platform>" at the deadline.
PacingPermit pace_action(std::string_view url, std::stop_token stop,
                         Deadline deadline = Deadline::in(kPacingLockWait));

// Takes the pause after an action: draws it from the permit's speed, records
// its end as the site's earliest next start, sleeps it while still holding the
// lock, then releases the lock. Returns at once for a permit without a lock.
// Never fails; a stop ends the sleep early (the recorded start stays).
void sleep_pacing_delay(PacingPermit permit, std::stop_token stop);

// The page sessions' pacer: pace_action on the page's URL, its speed's pause
// bounds, sleep_pacing_delay when the action is done. Shared by every browser
// connection the runtime makes.
std::shared_ptr<cdp::ActionPacer> site_action_pacer();

}  // namespace norva::runtime
