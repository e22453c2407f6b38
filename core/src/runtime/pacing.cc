#include "runtime/pacing.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "runtime/platform_id.h"
#include "runtime/site_profile.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::runtime {

namespace pacing_detail {

// The pacing state of one platform: an exclusive lock that a permit holds
// across its action and pause, and the earliest start of the next action.
struct SitePacing {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool held = false;                                               // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> not_before;  // guarded by mutex

  void unlock() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
  void record_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex);
    not_before = std::chrono::steady_clock::now() + pause;
  }
};

}  // namespace pacing_detail

namespace {

using pacing_detail::SitePacing;

// One entry per platform id, created on first use and kept for the process.
std::shared_ptr<SitePacing> site_pacing(const std::string& platform_id) {
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<SitePacing>> sites;  // guarded by map_mutex
  std::lock_guard lock(map_mutex);
  auto& entry = sites[platform_id];
  if (!entry) entry = std::make_shared<SitePacing>();
  return entry;
}

std::chrono::milliseconds draw_pause(BrowserActionSpeed speed) {
  const std::int64_t low = pause_floor_ms(speed);
  const std::int64_t high = pause_ceiling_ms(speed);
  if (high <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(crypto::random_int(low, high));
}

}  // namespace

std::int64_t pause_floor_ms(BrowserActionSpeed speed) {
  switch (speed) {
    case BrowserActionSpeed::kInstant: return 0;
    case BrowserActionSpeed::kNormal: return 1000;
    case BrowserActionSpeed::kSlow: return 3000;
  }
  return 0;
}

std::int64_t pause_ceiling_ms(BrowserActionSpeed speed) { return 3000 * static_cast<std::int64_t>(speed); }

BrowserActionSpeed pacing_speed_for(std::string_view platform_id, const NorvaConfig& config) {
  if (const auto it = config.action_speeds.find(std::string(platform_id)); it != config.action_speeds.end()) {
    return it->second;
  }
  const auto profiles = site_profiles();
  const SiteProfile* profile = find_site_profile(*profiles, platform_id);
  return profile != nullptr ? profile->speed : BrowserActionSpeed::kNormal;
}

BrowserActionSpeed pacing_speed_for(std::string_view platform_id) {
  return pacing_speed_for(platform_id, NorvaConfig::load());
}

PacingPermit::PacingPermit(PacingPermit&& other) noexcept
    : site_(std::move(other.site_)),
      speed_(other.speed_),
      platform_id_(std::move(other.platform_id_)),
      pause_recorded_(other.pause_recorded_) {
  other.site_.reset();
}

PacingPermit& PacingPermit::operator=(PacingPermit&& other) noexcept {
  if (this != &other) {
    release();
    site_ = std::move(other.site_);
    other.site_.reset();
    speed_ = other.speed_;
    platform_id_ = std::move(other.platform_id_);
    pause_recorded_ = other.pause_recorded_;
  }
  return *this;
}

PacingPermit::~PacingPermit() { release(); }

void PacingPermit::release() {
  if (!site_) return;
  if (!pause_recorded_) {
    site_->record_pause(draw_pause(speed_));
    pause_recorded_ = true;
  }
  site_->unlock();
  site_.reset();
}

PacingPermit pace_action(std::string_view url, std::stop_token stop, Deadline deadline) {
  PacingPermit permit;
  permit.platform_id_ = pacing_platform_for_url(url);
  permit.speed_ = pacing_speed_for(permit.platform_id_);
  if (permit.speed_ == BrowserActionSpeed::kInstant) return permit;

  const std::shared_ptr<SitePacing> site = site_pacing(permit.platform_id_);
  std::optional<std::chrono::steady_clock::time_point> not_before;
  {
    std::unique_lock lock(site->mutex);
    const WaitStatus waited = wait_until(site->cv, lock, deadline, stop, [&] { return !site->held; });
    if (waited == WaitStatus::Stopped) throw Cancelled("pacing wait cancelled");
    if (waited == WaitStatus::TimedOut) {
      throw Error(fmt::format("timed out waiting for the pacing lock of {}", permit.platform_id_));
    }
    site->held = true;
    not_before = site->not_before;
  }

  // The lock is ours from here: a failure below gives it back without
  // recording a pause, since no action has happened yet.
  try {
    permit.speed_ = pacing_speed_for(permit.platform_id_);
  } catch (...) {
    site->unlock();
    throw;
  }
  if (permit.speed_ == BrowserActionSpeed::kInstant) {
    site->unlock();
    return permit;
  }
  if (not_before && !sleep_until(Deadline::at(*not_before), stop)) {
    site->unlock();
    throw Cancelled("pacing wait cancelled");
  }
  permit.site_ = site;
  return permit;
}

void sleep_pacing_delay(PacingPermit permit, std::stop_token stop) {
  if (!permit.site_) return;
  const std::chrono::milliseconds pause = draw_pause(permit.speed_);
  permit.site_->record_pause(pause);
  permit.pause_recorded_ = true;
  sleep_for(pause, stop);
  permit.release();
}

namespace {

class SitePermit final : public cdp::ActionPermit {
 public:
  explicit SitePermit(PacingPermit permit) : permit_(std::move(permit)) {}
  std::int64_t min_pause_ms() const override { return pause_floor_ms(permit_.speed()); }
  std::int64_t max_pause_ms() const override { return pause_ceiling_ms(permit_.speed()); }
  void finish(std::stop_token stop) override { sleep_pacing_delay(std::move(permit_), std::move(stop)); }

 private:
  PacingPermit permit_;
};

class SitePacer final : public cdp::ActionPacer {
 public:
  std::unique_ptr<cdp::ActionPermit> pace(std::string_view url, std::stop_token stop) override {
    return std::make_unique<SitePermit>(pace_action(url, std::move(stop)));
  }
};

}  // namespace

std::shared_ptr<cdp::ActionPacer> site_action_pacer() {
  static const auto pacer = std::make_shared<SitePacer>();
  return pacer;
}

}  // namespace norva::runtime
