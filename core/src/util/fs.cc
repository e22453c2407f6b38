#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/beneath.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/log.h"
#include "util/descriptor.h"

namespace norva::fs {
namespace {

namespace stdfs = std::filesystem;

void fsync_folder(const stdfs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is already done; a folder that can't be flushed (some file
  // systems refuse) only weakens durability, so it is logged, not thrown.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    log::logger("norva_core::util::fs")->warn("folder fsync failed folder={} error={}", folder.string(),
                                             errno_text(errno));
  }
  ::close(fd);
}

// Temporary names are ".<target name>.tmp-<16 lower-case hex digits>".
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffixDigits = 16;

bool is_temp_name(std::string_view name) {
  if (name.size() < 1 + 1 + kTempInfix.size() + kTempSuffixDigits || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - kTempSuffixDigits);
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(digits.begin(), digits.end(), is_hex)) return false;
  return name.substr(0, name.size() - kTempSuffixDigits).ends_with(kTempInfix);
}

std::mutex g_hook_mutex;
std::function<void()> g_before_rename_hook;  // guarded by g_hook_mutex

std::atomic<bool> g_has_write_failure{false};
std::function<int(const stdfs::path&)> g_write_failure;  // guarded by g_hook_mutex

// The errno a test has a write to `path` fail with, or 0.
int injected_write_failure(const stdfs::path& path) {
  if (!g_has_write_failure.load(std::memory_order_relaxed)) return 0;
  std::function<int(const stdfs::path&)> failure;
  {
    std::lock_guard lock(g_hook_mutex);
    failure = g_write_failure;
  }
  return failure ? failure(path) : 0;
}

std::atomic<bool> g_has_read_hook{false};
std::function<void(const stdfs::path&)> g_before_read_hook;  // guarded by g_hook_mutex

void run_before_read_hook(const stdfs::path& path) {
  if (!g_has_read_hook.load(std::memory_order_relaxed)) return;
  std::function<void(const stdfs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_before_read_hook;
  }
  if (hook) hook(path);
}

// The names TemporaryInWriting holds, and how many (read without the lock,
// so a listing while nothing is written takes no lock).
std::mutex g_writing_mutex;
std::vector<std::string> g_writing;  // guarded by g_writing_mutex
std::atomic<std::size_t> g_writing_count{0};

void hold_writing(std::string name) {
  std::lock_guard lock(g_writing_mutex);
  g_writing.push_back(std::move(name));
  g_writing_count.store(g_writing.size());
}

void release_writing(const std::string& name) {
  std::lock_guard lock(g_writing_mutex);
  if (const auto it = std::find(g_writing.begin(), g_writing.end(), name); it != g_writing.end()) g_writing.erase(it);
  g_writing_count.store(g_writing.size());
}

void run_before_rename_hook() {
  std::lock_guard lock(g_hook_mutex);
  if (g_before_rename_hook) g_before_rename_hook();
}

[[noreturn]] void fail_write(const stdfs::path& path, const std::string& reason) {
  throw Error(fmt::format("cannot write {}: {}", path.string(), reason));
}

// The guarded folder around `path`, when there is one; a guarded folder that
// was moved or replaced is "<what> <path>: <why>".
std::optional<GuardedPath> guarded_for(const stdfs::path& path, std::string_view what) {
  try {
    return guarded_path(path);
  } catch (const Error& e) {
    throw Error(fmt::format("{} {}: {}", what, path.string(), e.message()));
  }
}

}  // namespace

TemporaryInWriting::TemporaryInWriting(std::string name) : name_(std::move(name)) { hold_writing(name_); }

TemporaryInWriting::~TemporaryInWriting() { release_writing(name_); }

void TemporaryInWriting::rename(std::string name) {
  hold_writing(name);
  release_writing(name_);
  name_ = std::move(name);
}

bool is_temporary_in_writing(std::string_view name) {
  if (g_writing_count.load() == 0 || name.size() <= kTempInfix.size() || name.front() != '.') return false;
  std::lock_guard lock(g_writing_mutex);
  return std::find(g_writing.begin(), g_writing.end(), name) != g_writing.end();
}

bool is_disk_full_error(std::string_view error_text) {
  for (const int err : {ENOSPC, EDQUOT}) {
    if (error_text.find(errno_text(err)) != std::string_view::npos) return true;
  }
  return false;
}

void write_file_atomic(const stdfs::path& path, std::string_view data, stdfs::perms mode,
                       Durability durability) {
  const bool flush = durability == Durability::PowerLoss;
  if (path.filename().empty()) fail_write(path, "not a file path");
  if (const int err = injected_write_failure(path)) fail_write(path, errno_text(err));
  if (auto guarded = guarded_for(path, "cannot write")) {
    guarded->folder.write_atomic(guarded->relative, data, mode, durability);
    return;
  }
  stdfs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  try {
    create_folders(folder);
  } catch (const stdfs::filesystem_error& e) {
    fail_write(path, e.code().message());
  }

  auto mode_bits = static_cast<mode_t>(mode & stdfs::perms::mask);
  if (struct stat info {}; ::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) == 0) mode_bits &= ~mode_t{077};
  stdfs::path temp;
  int raw_fd = -1;
  std::optional<TemporaryInWriting> writing;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    const std::string name = fmt::format(".{}{}{:016x}", path.filename().string(), kTempInfix, crypto::random_u64());
    temp = folder / name;
    if (writing) {
      writing->rename(name);
    } else {
      writing.emplace(name);
    }
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_bits & 0600);
    if (raw_fd < 0 && errno != EEXIST) fail_write(path, errno_text(errno));
  }
  if (raw_fd < 0) fail_write(path, "no free temporary name");
  UniqueFd fd(raw_fd);

  auto abandon = [&](const std::string& reason) {
    ::unlink(temp.c_str());
    fail_write(path, reason);
  };
  int err = 0;
  if (::fchmod(fd.get(), mode_bits) != 0) abandon(errno_text(errno));
  if (!write_all(fd.get(), data, err)) abandon(errno_text(err));
  if (flush && ::fsync(fd.get()) != 0) abandon(errno_text(errno));
  if (fd.close_checked() != 0) abandon(errno_text(errno));
  run_before_rename_hook();
  if (::rename(temp.c_str(), path.c_str()) != 0) abandon(errno_text(errno));
  if (flush) fsync_folder(folder);
}

void append_file(const stdfs::path& path, std::string_view data, stdfs::perms mode) {
  if (const int err = injected_write_failure(path)) fail_write(path, errno_text(err));
  if (auto guarded = guarded_for(path, "cannot write")) {
    guarded->folder.append(guarded->relative, data, mode);
    return;
  }
  if (path.filename().empty()) fail_write(path, "not a file path");
  try {
    create_folders(path.parent_path());
  } catch (const stdfs::filesystem_error& e) {
    fail_write(path, e.code().message());
  }
  const int raw_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            static_cast<mode_t>(mode & stdfs::perms::mask));
  if (raw_fd < 0) fail_write(path, errno == ELOOP ? "it is a symbolic link, which norva does not follow" : errno_text(errno));
  UniqueFd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_write(path, errno_text(errno));
  if (!S_ISREG(st.st_mode)) fail_write(path, "not a regular file");
  if (st.st_nlink > 1) fail_write(path, "the file has more than one hard link, so it may be a file from elsewhere");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  int err = 0;
  if (!write_all(fd.get(), data, err)) fail_write(path, errno_text(err));
  if (fd.close_checked() != 0) fail_write(path, errno_text(errno));
}

int create_file_for_writing(const stdfs::path& path, stdfs::perms mode) {
  if (const int err = injected_write_failure(path)) fail_write(path, errno_text(err));
  if (auto guarded = guarded_for(path, "cannot write")) return guarded->folder.create_file(guarded->relative, mode);
  if (path.filename().empty()) fail_write(path, "not a file path");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(mode & stdfs::perms::mask));
  if (fd < 0) fail_write(path, errno == ELOOP ? "it is a symbolic link, which norva does not follow" : errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail_write(path, "not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void create_folders(const stdfs::path& folder) {
  if (folder.empty()) return;
  if (const int err = injected_write_failure(folder)) {
    if (std::error_code ec; !stdfs::is_directory(folder, ec)) {
      throw stdfs::filesystem_error("cannot create folder", folder, std::error_code(err, std::generic_category()));
    }
  }
  std::optional<GuardedPath> guarded;
  try {
    guarded = guarded_path(folder);
  } catch (const Error& e) {
    throw stdfs::filesystem_error(e.message(), folder, std::make_error_code(std::errc::operation_not_permitted));
  }
  if (guarded) {
    try {
      guarded->folder.make_folders(guarded->relative);
    } catch (const Error& e) {
      throw stdfs::filesystem_error(e.message(), folder, std::make_error_code(std::errc::operation_not_permitted));
    }
    return;
  }
  std::error_code ec;
  if (stdfs::is_directory(folder, ec)) return;
  const stdfs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_folders(parent);
  struct stat info {};
  const bool private_parent =
      ::stat(parent.empty() ? "." : parent.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
  if (::mkdir(folder.c_str(), private_parent ? 0700 : 0777) != 0 && errno != EEXIST) {
    throw stdfs::filesystem_error("cannot create folder", folder, std::error_code(errno, std::generic_category()));
  }
  if (!stdfs::is_directory(folder, ec)) {
    throw stdfs::filesystem_error("cannot create folder", folder, std::make_error_code(std::errc::not_a_directory));
  }
}

void create_folders(const stdfs::path& folder, std::error_code& ec) noexcept {
  ec.clear();
  try {
    create_folders(folder);
  } catch (const stdfs::filesystem_error& e) {
    ec = e.code();
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

void make_private_tree(const stdfs::path& root) {
  const auto log = log::logger("norva_core::util::fs");
  try {
    create_folders(root);
  } catch (const stdfs::filesystem_error& e) {
    log->warn("cannot create private folder path={} error={}", root.string(), e.code().message());
    return;
  }
  auto tighten = [&](const stdfs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return;
    if ((info.st_mode & 077) == 0) return;
    if (::chmod(path.c_str(), info.st_mode & 07700) != 0) {
      log->warn("cannot make private path={} error={}", path.string(), errno_text(errno));
    }
  };
  tighten(root);
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) tighten(it->path());
  if (ec) log->warn("cannot walk private folder path={} error={}", root.string(), ec.message());
}

std::size_t remove_stale_temp_files(const stdfs::path& folder, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = stdfs::file_time_type::clock::now();
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    bool stale = is_temp_name(it->path().filename().string()) && stdfs::is_regular_file(it->symlink_status(ec));
    if (stale && min_age.count() > 0) {
      const auto modified = stdfs::last_write_time(it->path(), ec);
      stale = !ec && now - modified >= min_age;
    }
    if (stale && stdfs::remove(it->path(), ec)) ++removed;
    if (ec) {
      log::logger("norva_core::util::fs")
          ->warn("cannot remove stale temporary file path={} error={}", it->path().string(), ec.message());
      ec.clear();
    }
  }
  return removed;
}

std::optional<std::string> read_file_if_exists(const stdfs::path& path, std::size_t max_bytes) {
  run_before_read_hook(path);
  if (auto guarded = guarded_for(path, "cannot read")) {
    if (guarded->relative.empty()) throw Error(fmt::format("cannot read {}: is a directory", path.string()));
    return guarded->folder.read_if_exists(guarded->relative, max_bytes);
  }
  auto fail = [&](const std::string& reason) -> Error {
    return Error(fmt::format("cannot read {}: {}", path.string(), reason));
  };
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fail(errno_text(errno));
  }
  UniqueFd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) throw fail("is a directory");
  const std::string too_large = fmt::format("file is larger than {} bytes", max_bytes);
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw fail(too_large);

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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

std::string read_file(const stdfs::path& path, std::size_t max_bytes) {
  std::optional<std::string> data = read_file_if_exists(path, max_bytes);
  if (!data) throw Error(fmt::format("cannot read {}: {}", path.string(), errno_text(ENOENT)));
  return std::move(*data);
}

void rename_file(const stdfs::path& from, const stdfs::path& to) {
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), reason));
  };
  std::optional<GuardedPath> source;
  std::optional<GuardedPath> target;
  try {
    source = guarded_path(from);
    target = guarded_path(to);
  } catch (const Error& e) {
    throw fail(e.message());
  }
  if (source && target && source->folder.path() == target->folder.path()) {
    source->folder.rename(source->relative, target->relative);
    return;
  }
  if (source || target) throw fail("the two names lie in different guarded folders");
  if (::rename(from.c_str(), to.c_str()) != 0) throw fail(errno_text(errno));
}

bool lies_within(const stdfs::path& path, const stdfs::path& folder) {
  if (folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // the empty last element of a path ending in "/"
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

bool lies_within_any(const stdfs::path& path, const std::vector<stdfs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const stdfs::path& folder) { return lies_within(path, folder); });
}

namespace detail {
void set_before_rename_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_rename_hook = std::move(hook);
}

void set_write_failure_for_testing(std::function<int(const std::filesystem::path&)> failure) {
  std::lock_guard lock(g_hook_mutex);
  g_has_write_failure.store(static_cast<bool>(failure), std::memory_order_relaxed);
  g_write_failure = std::move(failure);
}

void set_before_read_hook_for_testing(std::function<void(const stdfs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_has_read_hook.store(static_cast<bool>(hook));
  g_before_read_hook = std::move(hook);
}
}  // namespace detail

}  // namespace norva::fs
