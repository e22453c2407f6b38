#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "util/deadline.h"
#include "util/sync.h"

namespace norva {

// A channel that carries no data, only the fact that something changed: the
// sender publishes, and each receiver learns whether anything was published
// since it last looked. The channel closes when the sender is gone.
namespace change_detail {
struct State {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::uint64_t version = 0;  // guarded by mutex
  bool closed = false;        // guarded by mutex
};
}  // namespace change_detail

enum class ChangeStatus { Changed, Closed, TimedOut, Stopped };

class ChangeSender {
 public:
  explicit ChangeSender(std::shared_ptr<change_detail::State> state) : state_(std::move(state)) {}
  ChangeSender(ChangeSender&&) noexcept = default;
  ChangeSender& operator=(ChangeSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChangeSender(const ChangeSender&) = delete;
  ChangeSender& operator=(const ChangeSender&) = delete;
  ~ChangeSender() { close(); }

  void publish() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->version;
    }
    state_->cv.notify_all();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<change_detail::State> state_;
};

// Copies share the channel; each copy remembers what it has seen.
class ChangeReceiver {
 public:
  explicit ChangeReceiver(std::shared_ptr<change_detail::State> state)
      : state_(std::move(state)), seen_(current_version()) {}

  // Another receiver of the same channel that has seen everything published
  // so far.
  ChangeReceiver subscribe() const { return ChangeReceiver(state_); }

  // Waits until a change newer than the last one seen is published (and marks
  // it seen), the sender is gone, the deadline passes or `stop` is requested.
  // A pending change wins over a closed channel.
  ChangeStatus changed(Deadline deadline, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const WaitStatus status = wait_until(state_->cv, lock, deadline, stop,
                                         [&] { return state_->version != seen_ || state_->closed; });
    if (state_->version != seen_) {
      seen_ = state_->version;
      return ChangeStatus::Changed;
    }
    if (state_->closed) return ChangeStatus::Closed;
    return status == WaitStatus::Stopped ? ChangeStatus::Stopped : ChangeStatus::TimedOut;
  }

 private:
  std::uint64_t current_version() {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  std::shared_ptr<change_detail::State> state_;
  std::uint64_t seen_;
};

inline std::pair<ChangeSender, ChangeReceiver> make_change_channel() {
  auto state = std::make_shared<change_detail::State>();
  return {ChangeSender(state), ChangeReceiver(state)};
}

}  // namespace norva
