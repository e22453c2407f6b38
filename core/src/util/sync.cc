#include "util/sync.h"

#include "util/error.h"

namespace norva {

bool FifoTimedMutex::lock_until(const Deadline& deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto my_turn = [&] { return !held_ && queue_.front() == ticket; };
  const bool got = deadline.is_never() ? cv_.wait(lock, stop, my_turn)
                                       : cv_.wait_until(lock, stop, deadline.time_point(), my_turn);
  if (!got) {
    std::erase(queue_, ticket);
    cv_.notify_all();  // the next in line may be free to go now
    return false;
  }
  queue_.pop_front();
  held_ = true;
  return true;
}

void FifoTimedMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

std::size_t FifoTimedMutex::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}


bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  return sleep_until(Deadline::in(duration), std::move(stop));
}

// g++ 12 reports a use-after-free inside libstdc++'s stop_callback when the
// condition_variable_any stop-token wait is inlined here; the code path is the
// standard library's own and sound. clang has no such warning group.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
bool sleep_until(const Deadline& deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Nothing ever notifies cv but the stop token, so "ready" means "stopped".
  const WaitStatus status = wait_until(cv, lock, deadline, stop, [&] { return stop.stop_requested(); });
  return status == WaitStatus::TimedOut;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->give_back();
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

std::optional<SemaphorePermit> Semaphore::acquire(const Deadline& deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (wait_until(cv_, lock, deadline, stop, [&] { return available_ > 0; }) != WaitStatus::Ready) {
    return std::nullopt;
  }
  --available_;
  return SemaphorePermit(this);
}

SemaphorePermit Semaphore::acquire_or_throw(const Deadline& deadline, std::stop_token stop,
                                            const std::string& what) {
  if (auto permit = acquire(deadline, stop)) return std::move(*permit);
  if (stop.stop_requested()) throw Cancelled(what + " cancelled");
  throw Error("timed out waiting for " + what);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return SemaphorePermit(this);
}

void Semaphore::add_permits(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    available_ += count;
  }
  cv_.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() { add_permits(1); }

KeyedMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

KeyedMutex::Guard::~Guard() { reset(); }

void KeyedMutex::Guard::reset() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock(key_);
}

std::optional<KeyedMutex::Guard> KeyedMutex::lock(const std::string& key, const Deadline& deadline,
                                                  std::stop_token stop) {
  std::unique_lock lock(mutex_);
  Entry& entry = entries_[key];  // std::map keeps references stable while others insert
  ++entry.users;
  if (wait_until(cv_, lock, deadline, stop, [&] { return !entry.held; }) != WaitStatus::Ready) {
    if (--entry.users == 0) entries_.erase(key);
    return std::nullopt;
  }
  entry.held = true;
  return Guard(this, key);
}

std::optional<KeyedMutex::Guard> KeyedMutex::try_lock(const std::string& key) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  if (entry.held) return std::nullopt;
  entry.held = true;
  ++entry.users;
  return Guard(this, key);
}

void KeyedMutex::unlock(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
  }
  cv_.notify_all();
}

}  // namespace norva
