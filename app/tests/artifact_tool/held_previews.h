#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "artifact_tool/artifact_commands.h"

namespace norva::artifact_tool::testing_previews {

// Holds every preview's reading where it begins, until released or until the
// reading is stopped, and counts the readings begun: a request that joins a
// reading begins none. Whether a reading is shared is then a fact of the
// count, not of how long a file takes to read.
class HeldPreviews {
 public:
  HeldPreviews() {
    set_preview_reading_hook_for_testing([this](std::stop_token stop) { hold(stop); });
  }
  ~HeldPreviews() {
    release();
    set_preview_reading_hook_for_testing({});
  }
  HeldPreviews(const HeldPreviews&) = delete;
  HeldPreviews& operator=(const HeldPreviews&) = delete;

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Readings begun from now on are held again.
  void hold_again() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  bool wait_for_readings(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return begun_ >= count; });
  }
  std::size_t readings() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  void hold(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t begun_ = 0;
  bool released_ = false;
};

}  // namespace norva::artifact_tool::testing_previews
