#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace norva::fs {

// The file layer's descriptor pieces, shared by its plain and its beneath-a-folder
// halves.

// An owned file descriptor, closed on destruction. -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up unclosed.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result: close can be where a deferred write
  // error (NFS, quota) first shows up. 0, or -1 with errno set.
  int close_checked() { return ::close(release()); }

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
std::string errno_text(int err);

// Writes all of `data` to `fd`, again after EINTR; false with `err` set to the
// errno of the write that failed.
bool write_all(int fd, std::string_view data, int& err);

}  // namespace norva::fs
