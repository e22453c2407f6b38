#pragma once

#include <chrono>

namespace norva {

// Since when a condition that is checked again and again has held: set by
// the first check that finds it, forgotten by the first that does not. A
// time and a flag, both always set: an optional time point read right after
// it was filled in was taken by the optimiser for one that might be unset.
class HeldSince {
 public:
  using Clock = std::chrono::steady_clock;

  // The condition holds at `now`: how long it has held without a break.
  Clock::duration hold(Clock::time_point now) {
    if (!holding_) {
      since_ = now;
      holding_ = true;
    }
    return now - since_;
  }
  // The condition no longer holds.
  void reset() { holding_ = false; }
  // Whether the last check found it holding.
  bool holding() const { return holding_; }

 private:
  Clock::time_point since_{};
  bool holding_ = false;
};

}  // namespace norva
