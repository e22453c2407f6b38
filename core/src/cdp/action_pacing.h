#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

namespace norva::cdp {

// What a paced page action holds from its start until its pause. The page
// session takes one before it acts and finishes it once the action is done;
// one dropped unfinished (the action failed or was stopped) must not pause the
// caller, and leaves the pause to the next action on the same site.
class ActionPermit {
 public:
  virtual ~ActionPermit() = default;
  // Bounds of the pause after the action, in milliseconds; both 0 when the
  // action is not paced. In-page actions that wait between their own steps
  // draw from them.
  virtual std::int64_t min_pause_ms() const = 0;
  virtual std::int64_t max_pause_ms() const = 0;
  // Takes the pause after a completed action and lets the site go. A stop ends
  // the pause early; never fails.
  virtual void finish(std::stop_token stop) = 0;
};

// Decides how actions on pages are paced. The page layer only asks; the
// policy (sites, configured speeds, the pause itself) belongs to the runtime,
// which installs its pacer on the browser connection.
class ActionPacer {
 public:
  virtual ~ActionPacer() = default;
  // The permit for an action on the page at `url` (for a navigation, the
  // target URL). May wait for an earlier action on the same site; throws
  // Cancelled when stopped and the pacer's own errors.
  virtual std::unique_ptr<ActionPermit> pace(std::string_view url, std::stop_token stop) = 0;
};

// A held action permit that is finished exactly once; a missing pacer paces
// nothing.
class PacedAction {
 public:
  PacedAction() = default;
  explicit PacedAction(std::unique_ptr<ActionPermit> permit) : permit_(std::move(permit)) {}

  std::int64_t min_pause_ms() const { return permit_ ? permit_->min_pause_ms() : 0; }
  std::int64_t max_pause_ms() const { return permit_ ? permit_->max_pause_ms() : 0; }
  bool paced() const { return max_pause_ms() > 0; }

  // Takes the pause and releases the permit.
  void finish(std::stop_token stop) {
    if (auto permit = std::move(permit_)) permit->finish(std::move(stop));
  }

 private:
  std::unique_ptr<ActionPermit> permit_;
};

}  // namespace norva::cdp
