#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "util/stop.h"

// Races of two blocking operations. Each branch runs on a thread of its own
// with a stop token; the thread that runs the race polls both branches each
// time one of them completes, in a fresh random order per poll, and the first
// completed branch it meets decides. Leaving the race stops the losing branch
// and waits for its thread, so nothing of a race outlives it.
namespace norva::sites {

// Wakes the thread that runs a race when a branch completes.
class RaceSignal {
 public:
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++version_;
    }
    cv_.notify_all();
  }
  // Returns once a notification newer than `seen` was made (true) or `stop`
  // was requested first (false).
  bool wait_beyond(std::uint64_t seen, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [&] { return version_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  std::uint64_t version_ = 0;  // guarded by mutex_
};

// One branch of a race. Its output (or the exception its work threw) waits in
// the branch until a poll takes it; the branch is disabled from then on.
template <class T>
class RaceBranch {
 public:
  RaceBranch(std::shared_ptr<RaceSignal> signal, std::function<T(std::stop_token)> work)
      : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, signal = std::move(signal), work = std::move(work)](std::stop_token stop) {
      std::optional<T> output;
      std::exception_ptr failure;
      try {
        output.emplace(work(stop));
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(state->mutex);
        state->output = std::move(output);
        state->failure = failure;
        state->done = true;
      }
      signal->notify();
    });
  }
  RaceBranch(const RaceBranch&) = delete;
  RaceBranch& operator=(const RaceBranch&) = delete;
  // Stops the work and waits for it (jthread).
  ~RaceBranch() = default;

  bool disabled() const { return disabled_; }

  // Never blocks: the output once the work has completed (rethrowing what it
  // threw), nothing while it runs or once the output was taken.
  std::optional<T> poll() {
    if (disabled_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (!state_->done) return std::nullopt;
    disabled_ = true;
    if (state_->failure) std::rethrow_exception(state_->failure);
    return std::move(state_->output);
  }

  void stop() { thread_.request_stop(); }

 private:
  struct State {
    std::mutex mutex;
    bool done = false;  // guarded by mutex
    std::optional<T> output;
    std::exception_ptr failure;
  };

  std::shared_ptr<State> state_;
  bool disabled_ = false;
  std::jthread thread_;  // last: stopped and joined before the state it writes goes away
};

// A fair coin from a generator of the calling thread.
bool race_coin_flip();

// One poll of a race: picks the branch to poll first at random, polls it
// unless disabled, then the other; the first completed one is the outcome.
template <class A, class B>
std::optional<std::variant<A, B>> poll_race(RaceBranch<A>& first, RaceBranch<B>& second) {
  const auto poll_first = [&]() -> std::optional<std::variant<A, B>> {
    if (auto output = first.poll()) return std::variant<A, B>(std::in_place_index<0>, std::move(*output));
    return std::nullopt;
  };
  const auto poll_second = [&]() -> std::optional<std::variant<A, B>> {
    if (auto output = second.poll()) return std::variant<A, B>(std::in_place_index<1>, std::move(*output));
    return std::nullopt;
  };
  if (race_coin_flip()) {
    if (auto outcome = poll_first()) return outcome;
    return poll_second();
  }
  if (auto outcome = poll_second()) return outcome;
  return poll_first();
}

// Two branches started together, and the loop that polls them.
template <class A, class B>
class Race {
 public:
  Race(std::function<A(std::stop_token)> first, std::function<B(std::stop_token)> second)
      : signal_(std::make_shared<RaceSignal>()),
        first_(signal_, std::move(first)),
        second_(signal_, std::move(second)) {}

  // Polls with `poll` until it reports an outcome, sleeping between polls
  // until a branch completes; then stops both branches (the winner has
  // ended already). The branches' threads are joined when the race goes away.
  // A stop of `stop` is handed to both branches, whose work ends on its own
  // stop token: the outcome is then the first branch to end that way.
  template <class Poll>
  auto run(Poll poll, std::stop_token stop) {
    bool stopped = false;
    while (true) {
      const std::uint64_t seen = signal_->version();
      if (auto outcome = poll(first_, second_)) {
        first_.stop();
        second_.stop();
        return std::move(*outcome);
      }
      if (stopped) {
        // Both branches were asked to stop: waiting for the first to end is
        // waiting for what leaving the race waits for anyway.
        signal_->wait_beyond(seen, kNoStop);
      } else if (!signal_->wait_beyond(seen, stop)) {
        stopped = true;
        first_.stop();
        second_.stop();
      }
    }
  }

 private:
  std::shared_ptr<RaceSignal> signal_;
  RaceBranch<A> first_;
  RaceBranch<B> second_;
};

}  // namespace norva::sites
