#include "util/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/error.h"

namespace norva::fs {
namespace {

namespace stdfs = std::filesystem;

std::string beneath_reason(int err) { return std::generic_category().message(err); }

// true until openat2 is found missing; then every name is walked one
// component at a time.
std::atomic<bool> g_use_openat2{true};

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The components of a relative path; Error for an absolute path or "..".
std::vector<std::string> beneath_components(const stdfs::path& folder, const stdfs::path& relative) {
  if (relative.is_absolute()) {
    throw Error(fmt::format("{} is not a path inside {}", relative.string(), folder.string()));
  }
  std::vector<std::string> parts;
  for (const stdfs::path& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") throw Error(fmt::format("{} leaves {}", (folder / relative).string(), folder.string()));
    parts.push_back(name);
  }
  return parts;
}

// Why a name beneath `folder` could not be reached with errno `err`: the
// first component that is a link or not a folder when one is the cause.
std::string beneath_refusal(int dir_fd, const stdfs::path& folder, const std::vector<std::string>& parts, int err) {
  if (err == ELOOP || err == ENOTDIR || err == EXDEV || err == ENXIO) {
    stdfs::path walked = folder;
    std::string prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      prefix = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
      walked /= parts[i];
      struct stat st {};
      if (::fstatat(dir_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link, which norva does not follow", walked.string());
      const bool last = i + 1 == parts.size();
      if (!last && !S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", walked.string());
      if (last && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return fmt::format("{} is not a regular file", walked.string());
      }
    }
  }
  return beneath_reason(err);
}

// Opens `parts` beneath `dir_fd` with `flags` (O_NOFOLLOW and O_CLOEXEC
// added): the fd, or -errno.
int open_beneath(int dir_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (parts.empty()) {
    const int fd = ::openat(dir_fd, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
    return fd >= 0 ? fd : -errno;
  }
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  if (g_use_openat2.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir_fd, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: an older kernel; EPERM: a seccomp filter refusing the call
    // (nothing else gives EPERM for these flags). The walk does the same.
    if (errno != ENOSYS && errno != EPERM) return -errno;
    if (errno == ENOSYS) g_use_openat2.store(false);
  }
  OwnedFd current;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    current = OwnedFd(next);
    at = next;
  }
  const int fd = ::openat(at, parts.back().c_str(), flags, mode);
  return fd >= 0 ? fd : -errno;
}

bool beneath_write_all(int fd, std::string_view data, int& err) {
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

bool beneath_private(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
}

FolderIdentity beneath_identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

stdfs::path beneath_normal(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::absolute(path, ec).lexically_normal();
  if (ec) out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool beneath_within(const stdfs::path& path, const stdfs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::size_t beneath_depth(const stdfs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

}  // namespace

Folder::Folder(stdfs::path path, int fd, FolderIdentity identity)
    : path_(std::move(path)), fd_(fd), identity_(identity) {}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder Folder::open(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Error(fmt::format("cannot open {}: it is a symbolic link, which norva does not follow", path.string()));
    }
    throw Error(fmt::format("cannot open {}: {}", path.string(), beneath_reason(err)));
  }
  OwnedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error(fmt::format("cannot open {}: {}", path.string(), beneath_reason(errno)));
  return Folder(path, owned.release(), beneath_identity(st));
}

Folder Folder::open_expecting(const stdfs::path& path, FolderIdentity expected) {
  const auto replaced = [&] {
    return Error(fmt::format("{} was moved or replaced since norva made it; nothing is read or written through it",
                             path.string()));
  };
  std::optional<Folder> folder;
  try {
    folder.emplace(open(path));
  } catch (const Error&) {
    throw replaced();
  }
  if (folder->identity() != expected) throw replaced();
  return std::move(*folder);
}

std::optional<std::string> Folder::read_if_exists(const stdfs::path& relative, std::size_t max_bytes) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot read {}: {}", full.string(), reason));
  };
  std::vector<std::string> parts;
  try {
    parts = beneath_components(path_, relative);
  } catch (const Error& e) {
    throw fail(e.message());
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int opened = open_beneath(fd_, parts, O_RDONLY | O_NONBLOCK, 0);
  if (opened == -ENOENT) return std::nullopt;
  if (opened < 0) throw fail(beneath_refusal(fd_, path_, parts, -opened));
  OwnedFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(beneath_reason(errno));
  if (S_ISDIR(st.st_mode)) throw fail("is a directory");
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (st.st_nlink > 1) throw fail("the file has more than one hard link, so it may be a file from elsewhere");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const std::string too_large = fmt::format("file is larger than {} bytes", max_bytes);
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw fail(too_large);
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(beneath_reason(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) throw fail(too_large);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The folder `parts` names beneath `folder`, each missing component made
// first; Error "<what> <path>: <reason>".
OwnedFd reach_folder(const Folder& folder, const std::vector<std::string>& parts, std::size_t count,
                     std::string_view what, const stdfs::path& full, bool create = true) {
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("{} {}: {}", what, full.string(), reason));
  };
  OwnedFd current(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) throw fail(beneath_reason(errno));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    if (create && ::mkdirat(current.get(), name, beneath_private(current.get()) ? 0700 : 0777) != 0 &&
        errno != EEXIST) {
      throw fail(beneath_reason(errno));
    }
    const int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
      throw fail(beneath_refusal(folder.fd(), folder.path(), prefix, errno));
    }
    current = OwnedFd(next);
  }
  return current;
}

}  // namespace

void Folder::make_folders(const stdfs::path& relative) const {
  const stdfs::path full = path_ / relative;
  std::vector<std::string> parts;
  try {
    parts = beneath_components(path_, relative);
  } catch (const Error& e) {
    throw Error(fmt::format("cannot create folder {}: {}", full.string(), e.message()));
  }
  reach_folder(*this, parts, parts.size(), "cannot create folder", full);
}

void Folder::write_atomic(const stdfs::path& relative, std::string_view data, stdfs::perms mode,
                          Durability durability) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", full.string(), reason));
  };
  std::vector<std::string> parts;
  try {
    parts = beneath_components(path_, relative);
  } catch (const Error& e) {
    throw fail(e.message());
  }
  if (parts.empty()) throw fail("not a file path");
  const OwnedFd parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full);
  const std::string& name = parts.back();
  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (beneath_private(parent.get())) mode_bits &= ~mode_t{077};

  std::string temp;
  OwnedFd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    temp = fmt::format(".{}.tmp-{:016x}", name, crypto::random_u64());
    const int raw = ::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode_bits & 0600);
    if (raw < 0 && errno != EEXIST) throw fail(beneath_reason(errno));
    fd = OwnedFd(raw);
  }
  if (fd.get() < 0) throw fail("no free temporary name");
  const auto abandon = [&](int err) {
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return fail(beneath_reason(err));
  };
  int err = 0;
  if (::fchmod(fd.get(), mode_bits) != 0) throw abandon(errno);
  if (!beneath_write_all(fd.get(), data, err)) throw abandon(err);
  const bool flush = durability == Durability::PowerLoss;
  if (flush && ::fsync(fd.get()) != 0) throw abandon(errno);
  if (::close(fd.release()) != 0) throw abandon(errno);
  // The rename replaces whatever holds the name, a link too, and follows
  // nothing.
  if (::renameat(parent.get(), temp.c_str(), parent.get(), name.c_str()) != 0) throw abandon(errno);
  if (flush) ::fsync(parent.get());
}

void Folder::append(const stdfs::path& relative, std::string_view data, stdfs::perms mode) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", full.string(), reason));
  };
  std::vector<std::string> parts;
  try {
    parts = beneath_components(path_, relative);
  } catch (const Error& e) {
    throw fail(e.message());
  }
  if (parts.empty()) throw fail("not a file path");
  const OwnedFd parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full);
  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (beneath_private(parent.get())) mode_bits &= ~mode_t{077};
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
  const int raw = ::openat(parent.get(), parts.back().c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_bits);
  if (raw < 0) throw fail(beneath_refusal(fd_, path_, parts, errno));
  OwnedFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(beneath_reason(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (st.st_nlink > 1) throw fail("the file has more than one hard link, so it may be a file from elsewhere");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  int err = 0;
  if (!beneath_write_all(fd.get(), data, err)) throw fail(beneath_reason(err));
  if (::close(fd.release()) != 0) throw fail(beneath_reason(errno));
}

int Folder::create_file(const stdfs::path& relative, stdfs::perms mode) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", full.string(), reason));
  };
  std::vector<std::string> parts;
  try {
    parts = beneath_components(path_, relative);
  } catch (const Error& e) {
    throw fail(e.message());
  }
  if (parts.empty()) throw fail("not a file path");
  const OwnedFd parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full, false);
  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (beneath_private(parent.get())) mode_bits &= ~mode_t{077};
  const char* name = parts.back().c_str();
  if (::unlinkat(parent.get(), name, 0) != 0 && errno != ENOENT) throw fail(beneath_reason(errno));
  const int fd = ::openat(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits);
  if (fd < 0) throw fail(beneath_reason(errno));
  return fd;
}

struct FolderGuard::Entry {
  stdfs::path given;      // absolute, lexically normal
  stdfs::path canonical;  // where it really was when guarded
  FolderIdentity identity;
};

namespace {

std::mutex g_guard_mutex;
std::vector<std::weak_ptr<FolderGuard::Entry>> g_guards;  // guarded by g_guard_mutex

// The innermost live guard whose folder holds `path` (absolute, normal), and
// the path's form that matched.
std::shared_ptr<FolderGuard::Entry> innermost_guard(const stdfs::path& path, stdfs::path* root) {
  std::lock_guard lock(g_guard_mutex);
  std::shared_ptr<FolderGuard::Entry> best;
  std::size_t best_depth = 0;
  std::erase_if(g_guards, [](const std::weak_ptr<FolderGuard::Entry>& e) { return e.expired(); });
  for (const auto& weak : g_guards) {
    const auto entry = weak.lock();
    if (!entry) continue;
    for (const stdfs::path* form : {&entry->given, &entry->canonical}) {
      // At equal depth the later guard, the folder's newest, wins.
      if (!beneath_within(path, *form) || beneath_depth(*form) < best_depth) continue;
      best = entry;
      best_depth = beneath_depth(*form);
      *root = *form;
    }
  }
  return best;
}

}  // namespace

FolderGuard::FolderGuard(const stdfs::path& folder) {
  const stdfs::path given = beneath_normal(folder);
  std::error_code ec;
  stdfs::create_directories(given, ec);
  const Folder opened = Folder::open(given);
  stdfs::path canonical = stdfs::canonical(given, ec);
  if (ec) canonical = given;
  entry_ = std::make_shared<Entry>(Entry{given, std::move(canonical), opened.identity()});
  std::lock_guard lock(g_guard_mutex);
  g_guards.push_back(entry_);
}

void keep_guarded(const stdfs::path& folder) {
  static std::mutex kept_mutex;
  static std::vector<FolderGuard> kept;  // guarded by kept_mutex
  FolderGuard guard(folder);
  const stdfs::path given = guard.entry_->given;
  std::lock_guard lock(kept_mutex);
  std::erase_if(kept, [&](const FolderGuard& g) { return g.entry_->given == given; });
  kept.push_back(std::move(guard));
}

FolderGuard::FolderGuard(FolderGuard&&) noexcept = default;
FolderGuard& FolderGuard::operator=(FolderGuard&&) noexcept = default;
FolderGuard::~FolderGuard() = default;

FolderIdentity FolderGuard::identity() const { return entry_ ? entry_->identity : FolderIdentity{}; }

std::optional<GuardedPath> guarded_path(const stdfs::path& path) {
  const stdfs::path normal = beneath_normal(path);
  stdfs::path root;
  const auto entry = innermost_guard(normal, &root);
  if (!entry) return std::nullopt;
  Folder folder = Folder::open_expecting(root, entry->identity);
  stdfs::path relative = normal.lexically_relative(root);
  if (relative == ".") relative.clear();
  return GuardedPath{std::move(folder), std::move(relative)};
}

void check_guarded_folder(const stdfs::path& folder) {
  const stdfs::path normal = beneath_normal(folder);
  stdfs::path root;
  const auto entry = innermost_guard(normal, &root);
  if (entry && root == normal) (void)Folder::open_expecting(root, entry->identity);
}

namespace detail {
void set_openat2_for_testing(bool use) { g_use_openat2.store(use); }
}  // namespace detail

}  // namespace norva::fs
