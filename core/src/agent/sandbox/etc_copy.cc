#include "agent/sandbox/etc_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "agent/sandbox/sandbox_area.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/folder_walk.h"
#include "util/folder_watch.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto copy_log() { return log::logger("norva_core::agent::shell"); }

// Far more than a system's /etc holds (a few megabytes); a file past it is
// left out of the copy.
constexpr std::uint64_t kMaxCopiedBytes = std::uint64_t{256} << 20;
constexpr int kMaxDepth = 16;

std::string errno_text(int error) { return std::generic_category().message(error); }

bool copy_bytes(int from, int to) {
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // across file systems on an older kernel: by reads and writes
  }
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Copies what others may read of the folder open at `from` (shown as
// `shown`) into the folder open at `to`, watching each folder before it is
// read.
struct Copier {
  fs::FolderWatch& watch;
  std::vector<ToolMask>& withheld;
  std::uint64_t bytes = 0;

  void folder(int from, int to, const stdfs::path& shown, int depth) {
    // Where the kernel will not watch it, the copy is made anew at the next
    // call (the watch is never quiet then).
    watch.add(from);
    std::vector<fs::FolderEntry> entries;
    if (const int error = fs::list_entries(from, entries); error != 0) {
      throw Error(fmt::format("cannot list {}: {}", shown.string(), errno_text(error)));
    }
    for (const fs::FolderEntry& entry : entries) {
      const char* name = entry.name.c_str();
      struct stat st {};
      if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      const stdfs::path path = shown / entry.name;
      if (S_ISLNK(st.st_mode)) {
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlinkat(from, name, text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) continue;
        text.resize(static_cast<std::size_t>(n));
        if (::symlinkat(text.c_str(), to, name) != 0) throw copy_error(path);
      } else if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
          withheld.push_back({path, true, DeniedKind::Unreadable});
          continue;
        }
        if (depth >= kMaxDepth) continue;
        const int inner = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        const fs::UniqueFd inner_held(inner);
        struct stat opened {};
        // Judged again on what was opened: a folder closed meanwhile is left out.
        if (::fstat(inner, &opened) != 0 || (opened.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
          withheld.push_back({path, true, DeniedKind::Unreadable});
          continue;
        }
        if (::mkdirat(to, name, 0700) != 0) throw copy_error(path);
        const int made = ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0) throw copy_error(path);
        const fs::UniqueFd made_held(made);
        folder(inner, made, path, depth + 1);
        ::fchmod(made, opened.st_mode & 0755);
      } else if (S_ISREG(st.st_mode)) {
        if ((st.st_mode & S_IROTH) == 0) {
          withheld.push_back({path, false, DeniedKind::Unreadable});
          continue;
        }
        file(from, to, name, path);
      }
      // Sockets, FIFOs and devices: nothing a program reads as a file.
    }
  }

  void file(int from, int to, const char* name, const stdfs::path& path) {
    const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return;
    const fs::UniqueFd in_held(in);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IROTH) == 0) {
      withheld.push_back({path, false, DeniedKind::Unreadable});
      return;
    }
    if (bytes + static_cast<std::uint64_t>(st.st_size) > kMaxCopiedBytes) {
      copy_log()->warn("{} is left out of the sandbox's /etc: the copy would pass {} MiB", path.string(),
                       kMaxCopiedBytes >> 20);
      return;
    }
    bytes += static_cast<std::uint64_t>(st.st_size);
    const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw copy_error(path);
    const fs::UniqueFd out_held(out);
    if (!copy_bytes(in, out)) throw copy_error(path);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    ::fchmod(out, st.st_mode & 0755);
  }

  static Error copy_error(const stdfs::path& path) {
    return Error(fmt::format("cannot copy {}: {}", path.string(), errno_text(errno)));
  }
};

// One copy on disk and what keeps it current.
struct Generation {
  EtcCopy copy;
  stdfs::path area;
  std::string name;  // the copy's folder in the area
  std::unique_ptr<fs::FolderWatch> watch;

  ~Generation() {
    const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const fs::UniqueFd held(fd);
    remove_tree(fd, name);
  }
};

std::shared_ptr<Generation> make_generation(const stdfs::path& area) {
  static std::atomic<unsigned> counter{0};
  auto made = std::make_shared<Generation>();
  made->area = area;
  made->name = fmt::format("etc-{}-{}", process_tag(), counter.fetch_add(1));
  made->copy.root = area / made->name;
  made->watch = std::make_unique<fs::FolderWatch>(fs::FolderWatch::Names | fs::FolderWatch::Contents |
                                                  fs::FolderWatch::Modes);
  const int from = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0) throw Error(fmt::format("cannot open /etc: {}", errno_text(errno)));
  const fs::UniqueFd from_held(from);
  if (::mkdir(made->copy.root.c_str(), 0700) != 0) throw Error(fmt::format("cannot make {}: {}", made->copy.root.string(), errno_text(errno)));
  const int to = ::open(made->copy.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) throw Error(fmt::format("cannot open {}: {}", made->copy.root.string(), errno_text(errno)));
  const fs::UniqueFd to_held(to);
  Copier copier{*made->watch, made->copy.withheld};
  copier.folder(from, to, "/etc", 0);
  ::fchmod(to, 0755);
  return made;
}

}  // namespace

std::shared_ptr<const EtcCopy> etc_copy() {
  static std::mutex mutex;
  static std::shared_ptr<Generation> current;  // guarded by mutex
  std::lock_guard lock(mutex);
  const stdfs::path area = sandbox_area();
  if (current && current->area == area && current->watch->quiet()) {
    return std::shared_ptr<const EtcCopy>(current, &current->copy);
  }
  try {
    current = make_generation(area);
  } catch (const Error& e) {
    // A full disk: the copy made before holds what was readable then.
    if (!current || current->area != area) throw Error(fmt::format("the sandbox's /etc could not be made: {}", e.what()));
    copy_log()->warn("the sandbox's /etc was not made anew, the last copy stands: {}", e.what());
  }
  return std::shared_ptr<const EtcCopy>(current, &current->copy);
}

}  // namespace norva::agent
