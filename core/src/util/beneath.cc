#include "util/beneath.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/error.h"
#include "util/descriptor.h"

namespace norva::fs {
namespace {

namespace stdfs = std::filesystem;

// true until openat2 is found missing; then every name is walked one
// component at a time.
std::atomic<bool> g_use_openat2{true};

// The components of a relative path; Error for an absolute path or "..".
std::vector<std::string> beneath_components(const stdfs::path& folder, const stdfs::path& relative) {
  if (relative.is_absolute()) {
    throw Error(fmt::format("{} is not a path inside {}", relative.string(), folder.string()));
  }
  std::vector<std::string> parts;
  std::string_view rest = relative.native();
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") throw Error(fmt::format("{} leaves {}", (folder / relative).string(), folder.string()));
    parts.emplace_back(name);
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
  return errno_text(err);
}

// Opens the first `count` of `parts` beneath `dir_fd` with `flags`
// (O_NOFOLLOW and O_CLOEXEC added): the fd, or -errno.
int open_beneath(int dir_fd, const std::vector<std::string>& parts, std::size_t count, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (count == 0) {
    const int fd = ::openat(dir_fd, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
    return fd >= 0 ? fd : -errno;
  }
  if (count == 1) {
    const int fd = ::openat(dir_fd, parts[0].c_str(), flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) joined += (i == 0 ? "" : "/") + parts[i];
  if (g_use_openat2.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir_fd, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: an older kernel; EPERM: a seccomp filter refusing the call
    // (nothing else gives EPERM for these flags). The walk does the same,
    // and is used from now on: the refusal will not change.
    if (errno != ENOSYS && errno != EPERM) return -errno;
    g_use_openat2.store(false);
  }
  UniqueFd current;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    current = UniqueFd(next);
    at = next;
  }
  const int fd = ::openat(at, parts[count - 1].c_str(), flags, mode);
  return fd >= 0 ? fd : -errno;
}

int open_beneath(int dir_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  return open_beneath(dir_fd, parts, parts.size(), flags, mode);
}

bool beneath_private(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
}

// The identity of the folder open at `fd`; false when it cannot be read.
bool beneath_identity(int fd, FolderIdentity& out) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &stx) != 0) return false;
  out = identity_of_statx(stx);
  return true;
}

std::int64_t beneath_ns(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + std::int64_t{time.tv_nsec};
}

EntryStat entry_stat_of(const struct stat& st) {
  EntryStat out;
  out.type = entry_type_of(st.st_mode);
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.modified_ns = beneath_ns(st.st_mtim);
  out.changed_ns = beneath_ns(st.st_ctim);
  return out;
}

// Whether an absolute path is already in the form beneath_normal gives: no
// empty, "." or ".." component and no trailing separator.
bool already_normal(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  if (text.size() == 1) return true;
  if (text.back() == '/') return false;
  for (std::size_t start = 1; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

stdfs::path beneath_normal(const stdfs::path& path) {
  if (already_normal(path.native())) return path;
  std::error_code ec;
  stdfs::path out = stdfs::absolute(path, ec).lexically_normal();
  if (ec) out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

}  // namespace

FolderIdentity identity_of_statx(const struct statx& stx) {
  FolderIdentity out;
  out.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out.inode = static_cast<ino_t>(stx.stx_ino);
  out.birth_ns = (stx.stx_mask & STATX_BTIME)
                     ? std::int64_t{stx.stx_btime.tv_sec} * 1'000'000'000 + std::int64_t{stx.stx_btime.tv_nsec}
                     : 0;
  return out;
}

bool FolderIdentity::matches(const FolderIdentity& found) const {
  if (inode != found.inode) return false;
  if (birth_ns != 0 && found.birth_ns != 0) return birth_ns == found.birth_ns;
  return device == found.device;
}

Folder::Folder(stdfs::path path, int fd, FolderIdentity identity)
    : path_(std::move(path)), fd_(fd), identity_(identity) {}

Folder::Folder(stdfs::path path, int fd, FolderIdentity identity, std::shared_ptr<const void> owner)
    : path_(std::move(path)), fd_(fd), identity_(identity), owner_(std::move(owner)) {}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_),
      owner_(std::move(other.owner_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0 && !owner_) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
    owner_ = std::move(other.owner_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0 && !owner_) ::close(fd_);
}

Folder Folder::open(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Error(fmt::format("cannot open {}: it is a symbolic link, which norva does not follow", path.string()));
    }
    throw Error(fmt::format("cannot open {}: {}", path.string(), errno_text(err)));
  }
  UniqueFd owned(fd);
  FolderIdentity identity;
  if (!beneath_identity(fd, identity)) {
    throw Error(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  }
  return Folder(path, owned.release(), identity);
}

namespace {

Error replaced_error(const stdfs::path& path) {
  return Error(fmt::format("{} was moved or replaced since norva made it; nothing is read or written through it",
                           path.string()));
}

}  // namespace

Folder Folder::open_expecting(const stdfs::path& path, FolderIdentity expected) {
  std::optional<Folder> folder;
  try {
    folder.emplace(open(path));
  } catch (const Error&) {
    throw replaced_error(path);
  }
  if (!expected.matches(folder->identity())) throw replaced_error(path);
  return std::move(*folder);
}

std::optional<std::string> Folder::read_if_exists(const stdfs::path& relative, std::size_t max_bytes) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot read {}: {}", full.string(), reason));
  };
  struct stat st {};
  const int opened = open_regular_at(relative, &st);
  if (opened == -ENOENT) return std::nullopt;
  UniqueFd fd(opened);
  const std::string too_large = fmt::format("file is larger than {} bytes", max_bytes);
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw fail(too_large);
  // A regular file never blocks a read, O_NONBLOCK or not.
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) throw fail(too_large);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The guarded folder held open, once it was found to be the one guarded:
// each later use only checks that the path still leads to it (one statx,
// no descriptor opened) and then works beneath the descriptor held here.
//
// The folders beneath it that the records of a FolderCheckScope's thread go
// into (a run's llm/ and tools/, a tool call's folder) are held open too,
// the newest few, once reached or made: a step then writes each record with
// one open of its temporary file. What such a descriptor reaches is the
// folder norva reached without following a link, wherever it is now.
struct HeldFolder {
  static constexpr std::size_t kFolders = 8;
  struct Below {
    std::string path;  // relative to the held folder
    std::shared_ptr<const UniqueFd> fd;
    bool is_private = false;  // without group or other access when first reached
  };
  std::mutex mutex;
  int fd = -1;  // set once, under mutex; never changes after
  int is_private = -1;       // of the folder at fd, once asked (-1: not yet); guarded by mutex
  std::vector<Below> below;  // guarded by mutex, the least recently used first
  ~HeldFolder() {
    if (fd >= 0) ::close(fd);
  }
};

struct HeldFolderAccess {
  static HeldFolder* of(const Folder& folder) {
    return folder.owner_ ? static_cast<HeldFolder*>(const_cast<void*>(folder.owner_.get())) : nullptr;
  }
};

namespace {

thread_local FolderCheckScope::Checked* t_checked = nullptr;

// A folder reached beneath a Folder: its own descriptor, one its guard
// holds, or the Folder's.
struct Reached {
  UniqueFd owned;
  std::shared_ptr<const UniqueFd> held;
  int fd = -1;
  bool is_private = false;
};

// The guard's held folder of `folder` when the thread is in a
// FolderCheckScope: only then are folders beneath it held open.
HeldFolder* scope_held(const Folder& folder) {
  return t_checked == nullptr ? nullptr : HeldFolderAccess::of(folder);
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Keeps the folder open at `fd` with `held`, at `path`; the descriptor it
// is kept as.
std::shared_ptr<const UniqueFd> hold_below(HeldFolder& held, std::string path, UniqueFd fd, bool is_private) {
  auto shared = std::make_shared<const UniqueFd>(std::move(fd));
  std::lock_guard lock(held.mutex);
  std::erase_if(held.below, [&](const HeldFolder::Below& entry) { return entry.path == path; });
  held.below.push_back({std::move(path), shared, is_private});
  if (held.below.size() > HeldFolder::kFolders) held.below.erase(held.below.begin());
  return shared;
}

// Lets go of the folder `reached` was (it was found gone).
void forget_folder(const Folder& folder, const Reached& reached) {
  HeldFolder* held = HeldFolderAccess::of(folder);
  if (held == nullptr || !reached.held) return;
  std::lock_guard lock(held->mutex);
  std::erase_if(held->below, [&](const HeldFolder::Below& entry) { return entry.fd == reached.held; });
}

// The folder the first `count` of `parts` name beneath `folder`, reached in
// one call where openat2 is there; with `create`, missing components are
// made (only then: a folder already made is not made again). In a
// FolderCheckScope the folders reached are held open with the guard, and a
// path beneath one held is reached from it. Error "<what> <path>:
// <reason>".
Reached reach_folder(const Folder& folder, const std::vector<std::string>& parts, std::size_t count,
                     std::string_view what, const stdfs::path& full, bool create = true) {
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("{} {}: {}", what, full.string(), reason));
  };
  HeldFolder* held = scope_held(folder);
  if (count == 0) {
    Reached reached{UniqueFd(), nullptr, folder.fd(), false};
    if (held == nullptr) {
      reached.is_private = beneath_private(folder.fd());
      return reached;
    }
    std::lock_guard lock(held->mutex);
    if (held->is_private < 0) held->is_private = beneath_private(folder.fd()) ? 1 : 0;
    reached.is_private = held->is_private == 1;
    return reached;
  }
  // The longest of the path's folders held already.
  std::size_t from = 0;
  std::shared_ptr<const UniqueFd> base;
  bool base_private = false;
  if (held != nullptr) {
    std::lock_guard lock(held->mutex);
    for (std::size_t i = count; i > 0 && !base; --i) {
      const std::string path = joined(parts, i);
      const auto it = std::find_if(held->below.begin(), held->below.end(),
                                   [&](const HeldFolder::Below& entry) { return entry.path == path; });
      if (it == held->below.end()) continue;
      from = i;
      base = it->fd;
      base_private = it->is_private;
      std::rotate(it, it + 1, held->below.end());  // now the most recently used
    }
    if (from == count) return Reached{UniqueFd(), base, base->get(), base_private};
  }
  const int start = base ? base->get() : folder.fd();
  const std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(from),
                                      parts.begin() + static_cast<std::ptrdiff_t>(count));
  const int opened = open_beneath(start, rest, rest.size(), O_RDONLY | O_DIRECTORY, 0);
  if (opened >= 0) {
    Reached reached{UniqueFd(opened), nullptr, opened, beneath_private(opened)};
    if (held != nullptr) {
      reached.held = hold_below(*held, joined(parts, count), std::move(reached.owned), reached.is_private);
    }
    return reached;
  }
  const std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
  if (opened != -ENOENT || !create) throw fail(beneath_refusal(folder.fd(), folder.path(), prefix, -opened));
  UniqueFd current;
  std::shared_ptr<const UniqueFd> current_held = base;
  int at = start;
  bool at_private = base ? base_private : beneath_private(start);
  for (std::size_t i = from; i < count; ++i) {
    const char* name = parts[i].c_str();
    // One name left to reach: the open above found it missing.
    int next = -1;
    errno = ENOENT;
    if (i > from || rest.size() > 1) next = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at, name, at_private ? 0700 : 0777) != 0 && errno != EEXIST) throw fail(errno_text(errno));
      next = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const std::vector<std::string> walked(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
      throw fail(beneath_refusal(folder.fd(), folder.path(), walked, errno));
    }
    at_private = beneath_private(next);
    if (held != nullptr) {
      current_held = hold_below(*held, joined(parts, i + 1), UniqueFd(next), at_private);
      current = UniqueFd();
    } else {
      current = UniqueFd(next);
    }
    at = next;
  }
  return Reached{std::move(current), held != nullptr ? current_held : nullptr, at, at_private};
}

std::vector<std::string> components_or(const stdfs::path& folder, const stdfs::path& relative,
                                       const std::function<Error(const std::string&)>& fail) {
  try {
    return beneath_components(folder, relative);
  } catch (const Error& e) {
    throw fail(e.message());
  }
}

}  // namespace

void Folder::make_folders(const stdfs::path& relative) const {
  const stdfs::path full = path_ / relative;
  const std::vector<std::string> parts = components_or(path_, relative, [&](const std::string& reason) {
    return Error(fmt::format("cannot create folder {}: {}", full.string(), reason));
  });
  reach_folder(*this, parts, parts.size(), "cannot create folder", full);
}

void Folder::write_atomic(const stdfs::path& relative, std::string_view data, stdfs::perms mode,
                          Durability durability) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", full.string(), reason));
  };
  const std::vector<std::string> parts = components_or(path_, relative, fail);
  if (parts.empty()) throw fail("not a file path");
  Reached parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full);
  const std::string& name = parts.back();
  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (parent.is_private) mode_bits &= ~mode_t{077};

  std::string temp;
  UniqueFd fd;
  bool reached_anew = false;
  std::optional<TemporaryInWriting> writing;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    temp = fmt::format(".{}.tmp-{:016x}", name, crypto::random_u64());
    if (writing) {
      writing->rename(temp);
    } else {
      writing.emplace(temp);
    }
    const int raw = ::openat(parent.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode_bits & 0600);
    if (raw < 0 && errno == ENOENT && parent.held && !reached_anew) {
      // The folder held open was removed since: reached (and made) anew.
      forget_folder(*this, parent);
      parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full);
      reached_anew = true;
      continue;
    }
    if (raw < 0 && errno != EEXIST) throw fail(errno_text(errno));
    fd = UniqueFd(raw);
  }
  if (fd.get() < 0) throw fail("no free temporary name");
  const auto abandon = [&](int err) {
    ::unlinkat(parent.fd, temp.c_str(), 0);
    return fail(errno_text(err));
  };
  int err = 0;
  if (::fchmod(fd.get(), mode_bits) != 0) throw abandon(errno);
  if (!write_all(fd.get(), data, err)) throw abandon(err);
  const bool flush = durability == Durability::PowerLoss;
  if (flush && ::fsync(fd.get()) != 0) throw abandon(errno);
  if (::close(fd.release()) != 0) throw abandon(errno);
  // The rename replaces whatever holds the name, a link too, and follows
  // nothing.
  if (::renameat(parent.fd, temp.c_str(), parent.fd, name.c_str()) != 0) throw abandon(errno);
  if (flush) ::fsync(parent.fd);
}

void Folder::append(const stdfs::path& relative, std::string_view data, stdfs::perms mode,
                    Durability durability) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", full.string(), reason));
  };
  const std::vector<std::string> parts = components_or(path_, relative, fail);
  if (parts.empty()) throw fail("not a file path");
  Reached parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full);
  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (parent.is_private) mode_bits &= ~mode_t{077};
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
  const auto open_file = [&] {
    return ::openat(parent.fd, parts.back().c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_bits);
  };
  int raw = open_file();
  if (raw < 0 && errno == ENOENT && parent.held) {
    // The folder held open was removed since: reached (and made) anew.
    forget_folder(*this, parent);
    parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full);
    raw = open_file();
  }
  if (raw < 0) throw fail(beneath_refusal(fd_, path_, parts, errno));
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (st.st_nlink > 1) throw fail("the file has more than one hard link, so it may be a file from elsewhere");
  int err = 0;
  if (!write_all(fd.get(), data, err)) throw fail(errno_text(err));
  if (durability == Durability::PowerLoss) {
    if (::fsync(fd.get()) != 0) throw fail(errno_text(errno));
    if (st.st_size == 0) ::fsync(parent.fd);
  }
  if (::close(fd.release()) != 0) throw fail(errno_text(errno));
}

int Folder::create_file(const stdfs::path& relative, stdfs::perms mode) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", full.string(), reason));
  };
  const std::vector<std::string> parts = components_or(path_, relative, fail);
  if (parts.empty()) throw fail("not a file path");
  const Reached parent = reach_folder(*this, parts, parts.size() - 1, "cannot write", full, false);
  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (parent.is_private) mode_bits &= ~mode_t{077};
  const char* name = parts.back().c_str();
  if (::unlinkat(parent.fd, name, 0) != 0 && errno != ENOENT) throw fail(errno_text(errno));
  const int fd = ::openat(parent.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits);
  if (fd < 0) throw fail(errno_text(errno));
  return fd;
}

void Folder::rename(const stdfs::path& from, const stdfs::path& to) const {
  const stdfs::path full_from = path_ / from;
  const stdfs::path full_to = path_ / to;
  const std::string what = fmt::format("cannot rename {} to", full_from.string());
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("{} {}: {}", what, full_to.string(), reason));
  };
  const std::vector<std::string> source = components_or(path_, from, fail);
  const std::vector<std::string> target = components_or(path_, to, fail);
  if (source.empty() || target.empty()) throw fail("not a file path");
  const Reached source_parent = reach_folder(*this, source, source.size() - 1, what, full_to, false);
  const Reached target_parent = reach_folder(*this, target, target.size() - 1, what, full_to, false);
  if (::renameat(source_parent.fd, source.back().c_str(), target_parent.fd, target.back().c_str()) != 0) {
    throw fail(errno_text(errno));
  }
}

std::optional<Folder> Folder::open_folder_if_exists(const stdfs::path& relative) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot open {}: {}", full.string(), reason));
  };
  const std::vector<std::string> parts = components_or(path_, relative, fail);
  const int opened = open_beneath(fd_, parts, O_RDONLY | O_DIRECTORY, 0);
  if (opened == -ENOENT) return std::nullopt;
  if (opened < 0) throw fail(beneath_refusal(fd_, path_, parts, -opened));
  UniqueFd fd(opened);
  FolderIdentity identity;
  if (!beneath_identity(fd.get(), identity)) throw fail(errno_text(errno));
  return Folder(parts.empty() ? path_ : full, fd.release(), identity);
}

std::optional<EntryStat> Folder::stat_if_exists(const stdfs::path& relative) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot read {}: {}", full.string(), reason));
  };
  const std::vector<std::string> parts = components_or(path_, relative, fail);
  struct stat st {};
  if (parts.empty()) {
    if (::fstat(fd_, &st) != 0) throw fail(errno_text(errno));
  } else {
    int parent_fd = fd_;
    UniqueFd parent;
    if (parts.size() > 1) {
      const int opened = open_beneath(fd_, parts, parts.size() - 1, O_RDONLY | O_DIRECTORY, 0);
      if (opened == -ENOENT) return std::nullopt;
      if (opened < 0) {
        const std::vector<std::string> prefix(parts.begin(), parts.end() - 1);
        throw fail(beneath_refusal(fd_, path_, prefix, -opened));
      }
      parent = UniqueFd(opened);
      parent_fd = opened;
    }
    if (::fstatat(parent_fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw fail(errno_text(errno));
    }
  }
  return entry_stat_of(st);
}

std::vector<FolderEntry> Folder::list() const {
  std::vector<FolderEntry> out;
  if (const int err = list_entries(fd_, out); err != 0) {
    throw Error(fmt::format("cannot read {}: {}", path_.string(), errno_text(err)));
  }
  return out;
}

int Folder::open_regular(const stdfs::path& relative) const {
  struct stat st {};
  const int fd = open_regular_at(relative, &st);
  // A regular file's reads never wait; for a caller's own reads it blocks as usual.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int Folder::open_regular_at(const stdfs::path& relative, struct stat* st) const {
  const stdfs::path full = path_ / relative;
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot read {}: {}", full.string(), reason));
  };
  const std::vector<std::string> parts = components_or(path_, relative, fail);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int opened = open_beneath(fd_, parts, O_RDONLY | O_NONBLOCK, 0);
  if (opened == -ENOENT) return -ENOENT;
  if (opened < 0) throw fail(beneath_refusal(fd_, path_, parts, -opened));
  UniqueFd fd(opened);
  if (::fstat(fd.get(), st) != 0) throw fail(errno_text(errno));
  if (S_ISDIR(st->st_mode)) throw fail("is a directory");
  if (!S_ISREG(st->st_mode)) throw fail("not a regular file");
  if (st->st_nlink > 1) throw fail("the file has more than one hard link, so it may be a file from elsewhere");
  return fd.release();
}


struct FolderGuard::Entry {
  stdfs::path given;      // absolute, lexically normal
  stdfs::path canonical;  // where it really was when guarded
  FolderIdentity identity;
  std::shared_ptr<HeldFolder> held = std::make_shared<HeldFolder>();
  bool made = false;  // made (or found) and opened by this process, not taken from a record
};

namespace {

// Every live guard, under both forms of its path; at one path the newest
// last. A lookup walks the path's own folders, so its cost grows with the
// path's depth, not with the guards the process has made.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};
std::shared_mutex g_guard_mutex;
std::unordered_map<std::string, std::vector<const FolderGuard::Entry*>, PathHash, std::equal_to<>>
    g_guards;  // guarded by g_guard_mutex

void register_guard(const FolderGuard::Entry* entry) {
  std::unique_lock lock(g_guard_mutex);
  g_guards[entry->given.native()].push_back(entry);
  if (entry->canonical != entry->given) g_guards[entry->canonical.native()].push_back(entry);
}

void unregister_guard(const FolderGuard::Entry* entry) {
  std::unique_lock lock(g_guard_mutex);
  for (const stdfs::path* form : {&entry->given, &entry->canonical}) {
    const auto it = g_guards.find(form->native());
    if (it == g_guards.end()) continue;
    std::erase(it->second, entry);
    if (it->second.empty()) g_guards.erase(it);
  }
}

struct FoundGuard {
  stdfs::path root;  // the form of the guarded folder's path that holds the path looked up
  FolderIdentity identity;
  std::shared_ptr<HeldFolder> held;
};

// The innermost live guard whose folder holds `path` (absolute, normal):
// each folder of the path looked up as a prefix of its text, the longest
// first.
std::optional<FoundGuard> innermost_guard(const stdfs::path& path) {
  std::shared_lock lock(g_guard_mutex);
  if (g_guards.empty()) return std::nullopt;
  const std::string_view text = path.native();
  for (std::size_t end = text.size(); end > 0;) {
    const std::string_view folder = text.substr(0, end);
    const auto it = g_guards.find(folder);
    if (it != g_guards.end() && !it->second.empty()) {
      const FolderGuard::Entry* entry = it->second.back();
      return FoundGuard{stdfs::path(std::string(folder)), entry->identity, entry->held};
    }
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos) break;
    end = slash == 0 && folder.size() > 1 ? 1 : slash;  // "/a" leads to "/"
    if (slash == 0 && folder.size() == 1) break;
  }
  return std::nullopt;
}

stdfs::path canonical_or_given(const stdfs::path& given) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(given, ec);
  return ec ? given : canonical;
}

}  // namespace

FolderGuard::FolderGuard(const stdfs::path& folder) {
  const stdfs::path given = beneath_normal(folder);
  std::error_code ec;
  stdfs::create_directories(given, ec);
  const Folder opened = Folder::open(given);
  entry_ = std::make_unique<Entry>(Entry{given, canonical_or_given(given), opened.identity()});
  entry_->made = true;
  register_guard(entry_.get());
}

FolderGuard::FolderGuard(const stdfs::path& folder, FolderIdentity expected) {
  // The path as given only: the folder there may no longer be the one
  // expected, and its readers name it as their record does.
  const stdfs::path given = beneath_normal(folder);
  entry_ = std::make_unique<Entry>(Entry{given, given, expected});
  register_guard(entry_.get());
}

FolderGuard::FolderGuard(FolderGuard&&) noexcept = default;

FolderGuard& FolderGuard::operator=(FolderGuard&& other) noexcept {
  if (this != &other) {
    if (entry_) unregister_guard(entry_.get());
    entry_ = std::move(other.entry_);
  }
  return *this;
}

FolderGuard::~FolderGuard() {
  if (entry_) unregister_guard(entry_.get());
}

FolderIdentity FolderGuard::identity() const { return entry_ ? entry_->identity : FolderIdentity{}; }

const stdfs::path& FolderGuard::path() const {
  static const stdfs::path none;
  return entry_ ? entry_->given : none;
}

// The held folders a thread's FolderCheckScope found at their paths, each
// at the path it was found at; kept alive by the scope, so that none is
// mistaken for another made later.
struct FolderCheckScope::Checked {
  std::vector<std::pair<std::shared_ptr<HeldFolder>, stdfs::path>> folders;
  // Guarded in this scope by the descriptor just opened at their paths, not
  // looked up there since: that open was the look the first check asks for.
  std::vector<std::shared_ptr<HeldFolder>> opened;
  bool found(const std::shared_ptr<HeldFolder>& held, const stdfs::path& root) const {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const auto& checked) { return checked.first == held && checked.second == root; });
  }
  bool take_opened(const std::shared_ptr<HeldFolder>& held) { return std::erase(opened, held) > 0; }
};

FolderCheckScope::FolderCheckScope() {
  if (t_checked == nullptr) {
    checked_ = std::make_unique<Checked>();
    t_checked = checked_.get();
  }
}

FolderCheckScope::~FolderCheckScope() {
  if (checked_ && t_checked == checked_.get()) t_checked = nullptr;
}

// What the guards do with the Folders they hold open.
class GuardedFolders {
 public:
  // The guarded folder `found` names, held open: opened (and checked) at its
  // first use, and at each use after only checked to be still at its path
  // (unless the thread's FolderCheckScope found it there already and
  // `always` is false).
  static Folder hold(const FoundGuard& found, bool always = false) {
    HeldFolder& held = *found.held;
    int fd = -1;
    {
      std::lock_guard lock(held.mutex);
      if (held.fd < 0) {
        Folder opened = Folder::open_expecting(found.root, found.identity);
        held.fd = std::exchange(opened.fd_, -1);
        remember(found);
        return Folder(found.root, held.fd, found.identity, found.held);
      }
      fd = held.fd;
    }
    const bool just_opened = t_checked != nullptr && t_checked->take_opened(found.held) &&
                             t_checked->found(found.held, found.root);
    if (!just_opened && (always || t_checked == nullptr || !t_checked->found(found.held, found.root))) {
      struct statx stx {};
      if (::statx(AT_FDCWD, found.root.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                  STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0 ||
          !S_ISDIR(stx.stx_mode) || !found.identity.matches(identity_of_statx(stx))) {
        if (t_checked != nullptr) {
          std::erase_if(t_checked->folders, [&](const auto& checked) { return checked.first == found.held; });
        }
        throw replaced_error(found.root);
      }
      remember(found);
    }
    return Folder(found.root, fd, found.identity, found.held);
  }

 private:
  static void remember(const FoundGuard& found) {
    if (t_checked != nullptr && !t_checked->found(found.held, found.root)) {
      t_checked->folders.emplace_back(found.held, found.root);
    }
  }
};

FolderGuard::FolderGuard(Folder&& opened) {
  const stdfs::path given = beneath_normal(opened.path());
  entry_ = std::make_unique<Entry>(Entry{given, given, opened.identity()});
  // The guard checks its path from here on as after any first use.
  if (!opened.owner_) {
    entry_->held->fd = std::exchange(opened.fd_, -1);
    // Inside a FolderCheckScope the open counts as the scope's look at the
    // path, also for the first check_guarded_folder after it.
    if (t_checked != nullptr) {
      t_checked->folders.emplace_back(entry_->held, given);
      t_checked->opened.push_back(entry_->held);
    }
  }
  register_guard(entry_.get());
}

std::optional<GuardedPath> guarded_path(const stdfs::path& path) {
  const stdfs::path normal = beneath_normal(path);
  const auto found = innermost_guard(normal);
  if (!found) return std::nullopt;
  Folder folder = GuardedFolders::hold(*found);
  // The root is a prefix of the path's text, ending at a separator.
  std::string_view rest = std::string_view(normal.native()).substr(found->root.native().size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return GuardedPath{std::move(folder), stdfs::path(std::string(rest))};
}

void check_guarded_folder(const stdfs::path& folder) {
  const stdfs::path normal = beneath_normal(folder);
  const auto found = innermost_guard(normal);
  if (found && found->root == normal) (void)GuardedFolders::hold(*found, true);
}

std::optional<FolderIdentity> folder_identity_at(const stdfs::path& path) { return folder_identity_at(path.c_str()); }

std::optional<FolderIdentity> folder_identity_at(const char* path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return FolderIdentity{};
  }
  if (!S_ISDIR(stx.stx_mode)) return FolderIdentity{};
  return identity_of_statx(stx);
}

std::optional<FolderIdentity> made_folder_identity(const stdfs::path& folder) {
  const stdfs::path normal = beneath_normal(folder);
  std::shared_lock lock(g_guard_mutex);
  const auto it = g_guards.find(normal.native());
  if (it == g_guards.end()) return std::nullopt;
  for (auto entry = it->second.rbegin(); entry != it->second.rend(); ++entry) {
    if ((*entry)->made) return (*entry)->identity;
  }
  return std::nullopt;
}

std::optional<std::vector<FolderEntry>> list_folder(const stdfs::path& path) {
  if (auto guarded = guarded_path(path)) {
    if (guarded->relative.empty()) return guarded->folder.list();
    auto folder = guarded->folder.open_folder_if_exists(guarded->relative);
    if (!folder) return std::nullopt;
    return folder->list();
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  return Folder::open(path).list();
}

std::optional<EntryStat> stat_entry(const stdfs::path& path) {
  if (auto guarded = guarded_path(path)) return guarded->folder.stat_if_exists(guarded->relative);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error(fmt::format("cannot read {}: {}", path.string(), errno_text(errno)));
  }
  return entry_stat_of(st);
}

namespace detail {
void set_openat2_for_testing(bool use) { g_use_openat2.store(use); }

std::size_t guard_count_for_testing() {
  std::shared_lock lock(g_guard_mutex);
  std::unordered_map<const FolderGuard::Entry*, bool> seen;
  for (const auto& [path, entries] : g_guards) {
    for (const auto* entry : entries) seen[entry] = true;
  }
  return seen.size();
}
}  // namespace detail

}  // namespace norva::fs
