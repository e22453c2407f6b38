#pragma once

#include <algorithm>
#include <chrono>

namespace norva {

// A point in (steady) time by which an operation must finish, or "never".
// Deadlines nest: a sub-step with its own budget takes
// `Deadline::in(step_budget).capped_by(outer)`, so it never outlives its caller.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline that never passes. Waits on it block until their condition or a stop.
  static Deadline never() { return Deadline(Clock::time_point::max()); }
  template <class Rep, class Period>
  static Deadline in(std::chrono::duration<Rep, Period> duration) {
    if (duration <= std::chrono::duration<Rep, Period>::zero()) return Deadline(Clock::now());
    const auto now = Clock::now();
    // Saturate instead of overflowing for huge budgets (hours.max() and the like).
    if (std::chrono::duration_cast<std::chrono::duration<double>>(duration).count() >
        std::chrono::duration_cast<std::chrono::duration<double>>(Clock::time_point::max() - now).count() / 2) {
      return never();
    }
    return Deadline(now + std::chrono::duration_cast<Clock::duration>(duration));
  }
  static Deadline at(Clock::time_point when) { return Deadline(when); }

  bool is_never() const { return when_ == Clock::time_point::max(); }
  bool expired() const { return !is_never() && Clock::now() >= when_; }
  // Time left, zero once passed; Clock::duration::max() for never().
  Clock::duration remaining() const {
    if (is_never()) return Clock::duration::max();
    return std::max(Clock::duration::zero(), when_ - Clock::now());
  }
  // The earlier of the two.
  Deadline capped_by(const Deadline& outer) const { return Deadline(std::min(when_, outer.when_)); }
  Clock::time_point time_point() const { return when_; }

  friend bool operator==(const Deadline&, const Deadline&) = default;

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace norva
