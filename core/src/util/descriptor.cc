#include "util/descriptor.h"

#include <cerrno>
#include <system_error>

namespace norva::fs {

std::string errno_text(int err) { return std::generic_category().message(err); }

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace norva::fs
