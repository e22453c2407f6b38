#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/error.h"

namespace norva::fs {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
  throw Error(fmt::format("cannot lock {}: {}", path.string(), std::generic_category().message(err)));
}

int open_lock_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail(path, errno);
  return fd;
}

// True when locked; false when someone else holds it.
bool try_lock(int fd, const std::filesystem::path& path) {
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    int err = errno;
    ::close(fd);
    fail(path, err);
  }
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& lock_path, std::optional<std::chrono::milliseconds> timeout,
                           std::stop_token stop) {
  int fd = open_lock_file(lock_path);
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  // flock has no timed form, so a held lock is polled with a backoff that
  // starts short (locks are usually held briefly) and grows to 50 ms.
  auto pause = std::chrono::milliseconds(1);
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!try_lock(fd, lock_path)) {
    if (stop.stop_requested()) {
      ::close(fd);
      throw Cancelled(fmt::format("cancelled waiting for lock {}", lock_path.string()));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ::close(fd);
      throw Error(fmt::format("timed out waiting for lock {}", lock_path.string()));
    }
    const auto until = deadline - now > pause ? now + pause : deadline;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, until, [] { return false; });
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return FileLock(lock_path, fd);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_path) {
  int fd = open_lock_file(lock_path);
  if (!try_lock(fd, lock_path)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(lock_path, fd);
}

std::optional<FileLock> FileLock::try_acquire_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(dir, errno);
  if (!try_lock(fd, dir)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(dir, fd);
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file releases the flock.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace norva::fs
