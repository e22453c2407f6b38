#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "util/deadline.h"

namespace norva {

// How a bounded wait ended.
enum class WaitStatus { Ready, TimedOut, Stopped };

// Waits on `cv` (with `lock` held) until `ready()` holds, the deadline passes or
// `stop` is requested. The condition is checked first, so a condition that already
// holds wins over an expired deadline or a requested stop.
template <class Lock, class Predicate>
WaitStatus wait_until(std::condition_variable_any& cv, Lock& lock, const Deadline& deadline,
                      std::stop_token stop, Predicate ready) {
  if (ready()) return WaitStatus::Ready;
  bool woke;
  if (deadline.is_never()) {
    woke = cv.wait(lock, stop, ready);
  } else {
    woke = cv.wait_until(lock, stop, deadline.time_point(), ready);
  }
  if (woke) return WaitStatus::Ready;
  return stop.stop_requested() ? WaitStatus::Stopped : WaitStatus::TimedOut;
}

// Sleeps for `duration` unless `stop` is requested first. Returns true when the
// whole duration elapsed, false when stopped (at once if stop was already requested).
bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop);
// Sleeps until the deadline passes; same return value as sleep_for.
bool sleep_until(const Deadline& deadline, std::stop_token stop);

// A mutex whose waits end at a deadline and which is handed out in the order
// it was asked for; a waiter that gives up leaves the queue.
class FifoTimedMutex {
 public:
  // False when the deadline passed or `stop` was requested first.
  bool lock_until(const Deadline& deadline, std::stop_token stop);
  void unlock();
  // How many callers wait in the queue now.
  std::size_t waiting();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::uint64_t> queue_;  // guarded by mutex_
  std::uint64_t next_ticket_ = 0;    // guarded by mutex_
  bool held_ = false;                // guarded by mutex_
};

class Semaphore;

// One permit of a Semaphore, given back when destroyed. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permit back now.
  void release();
  // Keeps the permit taken for good (the semaphore has one permit fewer).
  void forget() { semaphore_ = nullptr; }
  explicit operator bool() const { return semaphore_ != nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* semaphore) : semaphore_(semaphore) {}
  Semaphore* semaphore_ = nullptr;
};

// Counting semaphore whose waits honour a deadline and a stop token. Waiters are
// served in no particular order. The semaphore must outlive its permits.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // An empty optional when the deadline passed or stop was requested first.
  std::optional<SemaphorePermit> acquire(const Deadline& deadline, std::stop_token stop);
  // As acquire, but throws Cancelled "<what> cancelled" when stopped and
  // Error "timed out waiting for <what>" at the deadline.
  SemaphorePermit acquire_or_throw(const Deadline& deadline, std::stop_token stop, const std::string& what);
  std::optional<SemaphorePermit> try_acquire();

  void add_permits(std::size_t count);
  std::size_t available() const;

 private:
  friend class SemaphorePermit;
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t available_;  // guarded by mutex_
};

// Mutual exclusion per key (a run id, a site, a file): holders of different keys
// never wait for each other. An entry exists only while someone holds or waits for it.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    void reset();
    KeyedMutex* owner_ = nullptr;
    std::string key_;
  };

  // An empty optional when the deadline passed or stop was requested first.
  std::optional<Guard> lock(const std::string& key, const Deadline& deadline, std::stop_token stop);
  std::optional<Guard> try_lock(const std::string& key);

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // holder plus waiters
  };
  void unlock(const std::string& key);

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace norva
