#include "runtime/run_limit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/unicode.h"

namespace norva::runtime {

namespace {

// The outcome of looking for a free slot file.
struct SlotFile {
  int fd = -1;            // the locked slot file, or -1
  bool all_busy = false;  // every slot file is locked by another run
};

const std::shared_ptr<spdlog::logger>& run_limit_log() {
  static const auto logger = log::logger("norva_core::runtime::run_limit");
  return logger;
}

// Locks the first free one of the `limit` slot files of `folder` (made when
// missing). A slot file that cannot be opened is left to other runs; when none
// can be, the folder is of no use and this process counts its runs alone.
SlotFile lock_slot_file(const std::filesystem::path& folder, std::uint64_t limit) {
  try {
    fs::create_folders(folder);
  } catch (const std::exception& e) {
    run_limit_log()->warn("browser run slots are counted for this process only folder={} error={}",
                          folder.string(), e.what());
    return {};
  }
  bool any_opened = false;
  for (std::uint64_t slot = 0; slot < limit; ++slot) {
    const std::filesystem::path path = folder / fmt::format("slot-{}.lock", slot);
    // Close-on-exec: a child process must never keep a run's slot.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    any_opened = true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {fd, false};
    ::close(fd);
  }
  if (!any_opened) {
    run_limit_log()->warn("browser run slots are counted for this process only folder={}", folder.string());
    return {};
  }
  return {-1, true};
}

}  // namespace

std::uint64_t parse_browser_run_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultBrowserRunLimit;
  std::string_view text = unicode::trim_white_space(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || limit == 0) {
    return kDefaultBrowserRunLimit;
  }
  return limit;
}

std::uint64_t browser_run_limit_from_env() {
  const char* value = std::getenv("NORVA_MAX_BROWSER_RUNS");
  return parse_browser_run_limit(value ? std::optional<std::string_view>(value) : std::nullopt);
}

BrowserRunLimit::BrowserRunLimit(std::uint64_t limit, std::chrono::milliseconds connect_backoff,
                                 std::optional<std::filesystem::path> slot_folder)
    : limit_(limit == 0 ? kDefaultBrowserRunLimit : limit),
      connect_backoff_(connect_backoff),
      slot_folder_(std::move(slot_folder)) {}

void BrowserRunLimit::set_connect_backoff() {
  std::lock_guard lock(backoff_mutex_);
  backoff_until_ = std::chrono::steady_clock::now() + connect_backoff_;
}

void BrowserRunLimit::clear_connect_backoff() {
  std::lock_guard lock(backoff_mutex_);
  backoff_until_.reset();
}

std::optional<std::chrono::steady_clock::duration> BrowserRunLimit::connect_backoff_remaining() const {
  std::lock_guard lock(backoff_mutex_);
  if (!backoff_until_) return std::nullopt;
  const auto left = *backoff_until_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return left;
}

std::variant<BrowserRunSlot, BrowserBusy> BrowserRunLimit::try_admit() {
  if (const auto left = connect_backoff_remaining()) {
    return BrowserBusy{"waiting out the backoff from a failed browser connect",
                       std::chrono::duration_cast<std::chrono::nanoseconds>(*left), BrowserBusyKind::kConnect};
  }
  std::uint64_t current = in_flight_.load();
  for (;;) {
    if (reopen_pending_.load()) {
      if (current != 0) {
        return BrowserBusy{"the browser is being reopened for a queued run", kCapacityRetry,
                           BrowserBusyKind::kCapacity};
      }
      if (in_flight_.compare_exchange_weak(current, 1)) break;
      continue;
    }
    if (current >= limit_) {
      return BrowserBusy{fmt::format("{} of {} browser run slots are in use", current, limit_), kCapacityRetry,
                         BrowserBusyKind::kCapacity};
    }
    if (in_flight_.compare_exchange_weak(current, current + 1)) break;
  }
  if (!slot_folder_) return BrowserRunSlot(shared_from_this());
  const SlotFile taken = lock_slot_file(*slot_folder_, limit_);
  if (taken.all_busy) {
    in_flight_.fetch_sub(1);
    // The other runs are those of other processes of the same data folder.
    return BrowserBusy{fmt::format("{0} of {0} browser run slots are in use", limit_), kCapacityRetry,
                       BrowserBusyKind::kCapacity};
  }
  return BrowserRunSlot(shared_from_this(), taken.fd);
}

void BrowserRunSlot::release() {
  if (slot_file_ >= 0) ::close(slot_file_);  // gives the lock back
  slot_file_ = -1;
  if (limit_) limit_->in_flight_.fetch_sub(1);
  limit_.reset();
}

}  // namespace norva::runtime
