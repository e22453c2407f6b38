#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/error.h"

namespace norva::runtime {

enum class BrowserBusyKind {
  kCapacity,  // no run can be given the browser now
  kConnect,   // the back-off after a failed browser connect is in force
};

// A refusal of a browser run: why, and how long to wait before asking again.
struct BrowserBusy {
  std::string reason;
  std::chrono::nanoseconds retry_after{0};
  BrowserBusyKind kind = BrowserBusyKind::kCapacity;
};

// The refusal as an exception, for operations that otherwise return a value
// (acquire_browser_run). what() is the reason.
class BrowserBusyError : public Error {
 public:
  explicit BrowserBusyError(BrowserBusy busy) : Error(busy.reason), busy_(std::move(busy)) {}
  const BrowserBusy& busy() const { return busy_; }

 private:
  BrowserBusy busy_;
};

inline constexpr std::chrono::seconds kConnectBackoff{10};
inline constexpr std::chrono::milliseconds kCapacityRetry{1500};
inline constexpr std::uint64_t kDefaultBrowserRunLimit = 3;

// NORVA_MAX_BROWSER_RUNS as trimmed decimal text with an optional '+';
// unset, unparsable or 0 gives the default.
std::uint64_t browser_run_limit_from_env();
std::uint64_t parse_browser_run_limit(std::optional<std::string_view> value);

class BrowserRunSlot;

// The browser-run admission state: how many runs may use the browser at once,
// how many do, the back-off after a failed connect, and whether the browser
// is waiting to be reopened. Shared by handle.
//
// With a slot folder the limit holds across processes: every admitted run
// also holds one of the `limit` slot files in it under an advisory lock
// (flock), so the desktop application and the command lines of one data
// folder share the limit. A process that dies gives its slots back with its
// locks. A folder that cannot be used leaves the limit to this process.
class BrowserRunLimit : public std::enable_shared_from_this<BrowserRunLimit> {
 public:
  explicit BrowserRunLimit(std::uint64_t limit, std::chrono::milliseconds connect_backoff = kConnectBackoff,
                           std::optional<std::filesystem::path> slot_folder = std::nullopt);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_flight() const { return in_flight_.load(); }

  // After a failed browser connect: no new run for the back-off (10 seconds).
  void set_connect_backoff();
  void clear_connect_backoff();
  // Time left on the back-off, when one is in force.
  std::optional<std::chrono::steady_clock::duration> connect_backoff_remaining() const;

  // Set while the browser must be reopened but other runs are still on it;
  // only a run with nobody else in flight is admitted meanwhile.
  void set_reopen_pending(bool pending) { reopen_pending_.store(pending); }
  bool reopen_pending() const { return reopen_pending_.load(); }

  // Never waits: a slot, or why not and how long to wait.
  std::variant<BrowserRunSlot, BrowserBusy> try_admit();

 private:
  friend class BrowserRunSlot;
  const std::uint64_t limit_;
  const std::chrono::milliseconds connect_backoff_;
  const std::optional<std::filesystem::path> slot_folder_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<bool> reopen_pending_{false};
  mutable std::mutex backoff_mutex_;
  std::optional<std::chrono::steady_clock::time_point> backoff_until_;  // guarded by backoff_mutex_
};

// Proof of one admitted run; releasing it (or destroying it) gives the slot
// back, and with it the slot file it locked, if any.
class BrowserRunSlot {
 public:
  BrowserRunSlot() = default;
  // `slot_file`: the locked slot file's descriptor, which the slot now owns; -1 for none.
  explicit BrowserRunSlot(std::shared_ptr<BrowserRunLimit> limit, int slot_file = -1)
      : limit_(std::move(limit)), slot_file_(slot_file) {}
  BrowserRunSlot(BrowserRunSlot&& other) noexcept
      : limit_(std::move(other.limit_)), slot_file_(std::exchange(other.slot_file_, -1)) {
    other.limit_.reset();
  }
  BrowserRunSlot& operator=(BrowserRunSlot&& other) noexcept {
    if (this != &other) {
      release();
      limit_ = std::move(other.limit_);
      other.limit_.reset();
      slot_file_ = std::exchange(other.slot_file_, -1);
    }
    return *this;
  }
  BrowserRunSlot(const BrowserRunSlot&) = delete;
  BrowserRunSlot& operator=(const BrowserRunSlot&) = delete;
  ~BrowserRunSlot() { release(); }

  void release();
  bool held() const { return limit_ != nullptr; }

 private:
  std::shared_ptr<BrowserRunLimit> limit_;
  int slot_file_ = -1;
};

}  // namespace norva::runtime
