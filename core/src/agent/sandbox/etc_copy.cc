#include "agent/sandbox/etc_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "agent/sandbox/after_calls.h"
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

// What the copy holds of one entry, as it was when it was copied: a copy
// whose entries all still read so is current, whatever else /etc holds.
struct Copied {
  mode_t mode = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Copied&) const = default;
};
using Plan = std::map<std::string, Copied>;  // by path below /etc

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Walks what others may read of the folder open at `from` (shown as
// `shown`), watching each folder before it is read, and copies it into the
// folder open at `to` (with `to` at -1, only what would be copied is told).
struct Copier {
  fs::FolderWatch& watch;
  std::vector<ToolMask>& withheld;
  Plan& plan;
  std::uint64_t bytes = 0;

  void note(const stdfs::path& path, const struct stat& st) {
    plan[path.string()] = {st.st_mode, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
  }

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
        note(path, st);
        if (to < 0) continue;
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
        note(path, opened);
        if (to < 0) {
          folder(inner, -1, path, depth + 1);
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
    note(path, st);
    if (to < 0) return;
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

// One copy on disk, removed once no view holds it (after the answer that
// last held it).
struct CopyFolder {
  stdfs::path area;
  std::string name;
  ~CopyFolder() {
    after_the_answer([area = area, name = name](std::stop_token) {
      const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      const fs::UniqueFd held(fd);
      remove_tree(fd, name);
    });
  }
};

// The copy as a view gets it, with what keeps it current.
struct Generation {
  EtcCopy copy;
  stdfs::path area;
  std::shared_ptr<CopyFolder> folder;
  Plan plan;
  std::unique_ptr<fs::FolderWatch> watch;
};

std::unique_ptr<fs::FolderWatch> new_watch() {
  return std::make_unique<fs::FolderWatch>(fs::FolderWatch::Names | fs::FolderWatch::Contents |
                                           fs::FolderWatch::Modes);
}

fs::UniqueFd open_etc() {
  const int from = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0) throw Error(fmt::format("cannot open /etc: {}", errno_text(errno)));
  return fs::UniqueFd(from);
}

std::shared_ptr<Generation> make_generation(const stdfs::path& area) {
  static std::atomic<unsigned> counter{0};
  auto made = std::make_shared<Generation>();
  made->area = area;
  made->watch = new_watch();
  auto folder = std::make_shared<CopyFolder>();
  folder->area = area;
  folder->name = fmt::format("etc-{}-{}", process_tag(), counter.fetch_add(1));
  made->copy.root = area / folder->name;
  const fs::UniqueFd from = open_etc();
  if (::mkdir(made->copy.root.c_str(), 0700) != 0) {
    throw Error(fmt::format("cannot make {}: {}", made->copy.root.string(), errno_text(errno)));
  }
  made->folder = std::move(folder);  // from here on, what is made goes with it
  const int to = ::open(made->copy.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) throw Error(fmt::format("cannot open {}: {}", made->copy.root.string(), errno_text(errno)));
  const fs::UniqueFd to_held(to);
  Copier copier{*made->watch, made->copy.withheld, made->plan};
  copier.folder(from.get(), to, "/etc", 0);
  ::fchmod(to, 0755);
  return made;
}

// The copy `current` holds, when what it copied is as it was: /etc changed
// only in what others may not read, or in nothing the copy holds (a
// root-only file made and removed, a file touched to the same content is
// not). Nothing when it must be made anew.
std::shared_ptr<Generation> still_current(const Generation& current) {
  auto kept = std::make_shared<Generation>();
  kept->watch = new_watch();
  const fs::UniqueFd from = open_etc();
  Copier planner{*kept->watch, kept->copy.withheld, kept->plan};
  planner.folder(from.get(), -1, "/etc", 0);
  if (kept->plan != current.plan) return nullptr;
  kept->area = current.area;
  kept->folder = current.folder;
  kept->copy.root = current.copy.root;
  return kept;
}

std::mutex g_mutex;
std::shared_ptr<Generation> g_current;  // guarded by g_mutex

}  // namespace

bool etc_copy_holds(const EtcCopy& copy) {
  std::lock_guard lock(g_mutex);
  return g_current && &g_current->copy == &copy && g_current->watch->quiet();
}

std::shared_ptr<const EtcCopy> etc_copy() {
  std::shared_ptr<Generation>& current = g_current;
  std::lock_guard lock(g_mutex);
  const stdfs::path area = sandbox_area();
  if (current && current->area == area && current->watch->quiet()) {
    return std::shared_ptr<const EtcCopy>(current, &current->copy);
  }
  try {
    std::shared_ptr<Generation> kept;
    if (current && current->area == area) kept = still_current(*current);
    current = kept ? std::move(kept) : make_generation(area);
  } catch (const Error& e) {
    // A full disk: the copy made before holds what was readable then.
    if (!current || current->area != area) throw Error(fmt::format("the sandbox's /etc could not be made: {}", e.what()));
    copy_log()->warn("the sandbox's /etc was not made anew, the last copy stands: {}", e.what());
  }
  return std::shared_ptr<const EtcCopy>(current, &current->copy);
}

}  // namespace norva::agent
