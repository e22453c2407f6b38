#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace norva::fs {

// An exclusive advisory lock on a lock file, held for the life of the object.
// It is an flock lock on a descriptor of its own, so it keeps apart both other
// processes and other threads of this process (unlike fcntl locks). The lock
// file is created when missing (mode 0600, missing folders too) and is left in
// place on release: deleting it would let a waiter lock a file that a newcomer
// no longer sees.
class FileLock {
 public:
  // Waits for the lock: without a timeout until it is free or `stop` is
  // requested. Throws Error "timed out waiting for lock <path>" at the
  // timeout, Cancelled "cancelled waiting for lock <path>" on stop, and Error
  // "cannot lock <path>: <reason>" when the file can't be opened or locked.
  static FileLock acquire(const std::filesystem::path& lock_path,
                          std::optional<std::chrono::milliseconds> timeout,
                          std::stop_token stop);

  // Takes the lock only if it is free right now.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& lock_path);
  // The same lock on a folder itself, through a descriptor of the folder
  // (which must exist): unlike a lock file it can't be deleted and made
  // anew under a holder. Throws Error "cannot lock <path>: <reason>".
  static std::optional<FileLock> try_acquire_directory(const std::filesystem::path& dir);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases early; the destructor then does nothing.
  void release();
  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace norva::fs
