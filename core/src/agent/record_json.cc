#include "agent/record_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace norva::agent {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& before_rename_hook() {
  static std::function<void()> hook;
  return hook;
}

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void write_all(int fd, const std::string& bytes, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("failed to write", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_record_json(const nlohmann::json& value) { return json::dump_lossy(value, 2); }

void write_record_bytes(const std::filesystem::path& path, const std::string& bytes) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Error(fmt::format("failed to create {}: {}", parent.string(), ec.message()));
  }
  std::string name = path.filename().string();
  if (name.empty()) name = "record.json";
  const auto temp = path.parent_path() / fmt::format(".{}.{}.tmp", name, crypto::uuid_v4());

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw io_error("failed to create", temp, errno);
  // A temporary file that can never be renamed into place is removed again.
  const auto fail = [&](std::string_view what, const std::filesystem::path& subject) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_error(what, subject, err);
  };
  try {
    write_all(fd.get(), bytes, temp);
  } catch (const Error&) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::fsync(fd.get()) != 0) throw fail("failed to sync", temp);
  if (::close(fd.release()) != 0) throw fail("failed to close", temp);

  {
    std::lock_guard lock(hook_mutex());
    if (before_rename_hook()) before_rename_hook()();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) throw fail("failed to replace", path);

  // The rename is durable only once the folder entry is on disk.
  const auto dir = parent.empty() ? std::filesystem::path(".") : parent;
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

void write_record_json(const std::filesystem::path& path, const nlohmann::json& value) {
  write_record_bytes(path, format_record_json(value));
}

std::string now_rfc3339() { return time_util::utc_now_rfc3339(); }

std::uint64_t unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace detail {
void set_before_rename_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  before_rename_hook() = std::move(hook);
}
}  // namespace detail

}  // namespace norva::agent
