#include "agent/sandbox/conversation_overlay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <thread>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/sandbox/writable_cap.h"
#include "platform/process.h"
#include "util/beneath.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/stop.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

auto overlay_log() { return log::logger("norva_core::agent::shell"); }

constexpr std::string_view kOverlayArea = ".norva-overlay";
// Where dropped layers and replaced folders wait for their removal.
constexpr std::string_view kTrash = "trash";
// The names a note shows.
constexpr std::size_t kOverlayShownNames = 10;
// Folders both layers hold, one inside the other, that a count or an
// application follows; deeper, the rest counts as a folder that cannot be
// listed.
constexpr int kMaxMergedDepth = 200;

std::int64_t stamp_ns(const statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// This process's start, in clock ticks since boot (/proc's own field): with
// the pid it names a process once, also across restarts.
std::string start_of(pid_t pid) {
  const std::optional<std::string> stat = [&]() -> std::optional<std::string> {
    try {
      return fs::read_file(fmt::format("/proc/{}/stat", pid));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  if (!stat) return {};
  // After the command's name, which may hold spaces and parentheses.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat->find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return stat->substr(at, stat->find(' ', at) - at);
}

const std::string& own_start() {
  static const std::string start = start_of(::getpid());
  return start;
}

// Whether the folder name "<pid>-<start>-..." names a live process.
bool names_live_process(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const std::size_t second = name.find('-', dash + 1);
  const std::string pid_text(name.substr(0, dash));
  const std::string start(name.substr(dash + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                  : second - dash - 1));
  char* end = nullptr;
  const long pid = std::strtol(pid_text.c_str(), &end, 10);
  if (end == pid_text.c_str() || *end != '\0' || pid <= 0) return false;
  if (pid == ::getpid()) return start == own_start();
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return start_of(static_cast<pid_t>(pid)) == start;
}

std::atomic<unsigned> g_call_counter{0};

// Thrown out of a removal's walk once it is to stop.
struct TimeUp {};

// Removes `name` beneath `parent_fd` and all below it, until `stop()` says
// so (asked every 256 removals); true when it is gone.
bool remove_until(int parent_fd, const std::string& name, const std::function<bool()>& stop) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  // O_PATH: the walk opens a folder closed to its owner.
  const int fd = ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    fs::UniqueFd folder(fd);
    std::uint64_t done = 0;
    const auto check = [&] {
      if (++done % 256 == 0 && stop()) throw TimeUp{};
    };
    fs::WalkVisitor remove;
    remove.file = [&](int dir_fd, const fs::WalkEntry& e, const std::string&) {
      ::unlinkat(dir_fd, e.name.c_str(), 0);
      check();
    };
    remove.left = [&](int dir_fd, const fs::WalkEntry& e) {
      ::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR);
      check();
    };
    try {
      fs::walk_beneath(fd, nullptr, remove);
    } catch (const TimeUp&) {
      return false;
    } catch (const Error& e) {
      overlay_log()->debug("overlay layer not all removed: {}", e.what());
    }
  }
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::function<bool()> until(Clock::time_point deadline) {
  return [deadline] { return Clock::now() > deadline; };
}

int open_trash(int area_fd) {
  return ::openat(area_fd, std::string(kTrash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the trash folder of the area open at `area_fd` until `stop()`
// says so; true when it is empty.
bool empty_trash(int area_fd, const std::function<bool()>& stop) {
  const int fd = open_trash(area_fd);
  if (fd < 0) return true;
  fs::UniqueFd trash(fd);
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries);
  for (const fs::FolderEntry& entry : entries) {
    if (!remove_until(fd, entry.name, stop)) return false;
  }
  return true;
}

bool trash_is_empty(int area_fd) {
  const int fd = open_trash(area_fd);
  if (fd < 0) return true;
  fs::UniqueFd trash(fd);
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries, 1);
  return entries.empty();
}

// Moves `name` beneath `dir_fd` into the area's trash (made if missing):
// out of sight at once, removed after. Its name in the trash, or nothing.
std::optional<std::string> to_trash(int dir_fd, const std::string& name, int area_fd) {
  const std::string trash(kTrash);
  if (::mkdirat(area_fd, trash.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const int fd = open_trash(area_fd);
  if (fd < 0) return std::nullopt;
  fs::UniqueFd trash_fd(fd);
  std::string target = fmt::format("{}-{}-t{}", ::getpid(), own_start(), g_call_counter.fetch_add(1));
  if (::renameat(dir_fd, name.c_str(), fd, target.c_str()) != 0) return std::nullopt;
  return target;
}

// Empties the areas' trash on a thread of its own, so that the removal of a
// large tree never holds a call's answer: stopped (and joined) when norva
// exits; what it leaves goes at the next start's sweep.
class TrashRemover {
 public:
  void add(const stdfs::path& area) {
    std::lock_guard lock(mutex_);
    pending_.insert(area.string());
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    while (true) {
      std::string area;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
        area = *pending_.begin();
        pending_.erase(pending_.begin());
      }
      const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      fs::UniqueFd area_fd(fd);
      empty_trash(fd, [&] { return stop.stop_requested(); });
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::set<std::string> pending_;  // guarded by mutex_
  std::jthread thread_;            // last: stopped and joined first
};

TrashRemover& trash_remover() {
  static TrashRemover remover;
  return remover;
}

// What is left in the trash of `area` after a call's own removal goes on
// the remover's thread.
void finish_removal(const stdfs::path& area, int area_fd) {
  if (!trash_is_empty(area_fd)) trash_remover().add(area);
}

// The most a call's answer waits for the removal of what it dropped.
constexpr auto kRemovalInCall = std::chrono::seconds(1);

std::mutex g_area_mutex;
std::set<std::string> g_swept_areas;  // guarded: areas swept of a gone norva's layers
std::map<dev_t, bool> g_usable;  // guarded: whether an overlay could be mounted, by file system
std::optional<bool> g_usable_for_testing;  // guarded

// Removes the layers of norvas that are gone from the area open at `fd`.
void sweep_gone(int fd) {
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries);
  const auto stop = until(Clock::now() + std::chrono::seconds(5));
  for (const fs::FolderEntry& entry : entries) {
    if (entry.name == kTrash || names_live_process(entry.name)) continue;
    if (!to_trash(fd, entry.name, fd)) remove_until(fd, entry.name, stop);
  }
  empty_trash(fd, stop);
}

bool statx_at(int dir_fd, const char* name, struct statx& out) {
  return ::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &out) == 0;
}

dev_t device_of_stx(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

bool is_whiteout(const struct statx& stx) {
  return S_ISCHR(stx.stx_mode) && stx.stx_rdev_major == 0 && stx.stx_rdev_minor == 0;
}

std::uint64_t counted(const struct statx& stx) { return counted_file_bytes(stx.stx_size, stx.stx_blocks); }

// An overlay's own attributes on an entry of its upper layer: in the user
// namespace (userxattr) or the trusted one.
// `fd` may be an O_PATH descriptor: read through /proc's link to it.
bool has_overlay_xattr(int fd, const char* what) {
  char value[4];
  const std::string held = fmt::format("/proc/self/fd/{}", fd);
  for (const char* space : {"user.overlay.", "trusted.overlay."}) {
    const std::string name = std::string(space) + what;
    const ssize_t n = ::getxattr(held.c_str(), name.c_str(), value, sizeof value);
    if (n > 0 && value[0] == 'y') return true;
  }
  return false;
}

// The overlay's attributes taken off an entry moved into a real folder.
void strip_overlay_xattrs(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  fs::UniqueFd entry(fd);
  char names[1024];
  const ssize_t n = ::flistxattr(fd, names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n;) {
    const std::string_view one(names + at);
    at += static_cast<ssize_t>(one.size()) + 1;
    if (one.starts_with("user.overlay.") || one.starts_with("trusted.overlay.")) {
      ::fremovexattr(fd, std::string(one).c_str());
    }
  }
}

// The names of the folder open at `fd`, at most `max` of them (`more` when
// it holds more): names only, each stated as it is visited, so that what is
// held is small beside a folder's listing.
std::vector<fs::FolderEntry> names_of(int fd, std::size_t max, bool& whole, bool& more) {
  std::vector<fs::FolderEntry> names;
  whole = fs::list_entries(fd, names, max == std::numeric_limits<std::size_t>::max() ? max : max + 1) == 0;
  more = names.size() > max;
  if (more) names.resize(max);
  return names;
}

// `entry` named, stated beneath `fd` (no link followed); false when it is
// gone (not a fault) or could not be stated (`whole` cleared).
bool stated(int fd, fs::FolderEntry& named, fs::WalkEntry& entry, bool& whole) {
  entry.name = std::move(named.name);
  if (statx_at(fd, entry.name.c_str(), entry.stx)) return true;
  if (errno != ENOENT) whole = false;
  return false;
}

struct PastBound {};

// The count of one call's upper layers.
class Counter {
 public:
  Counter(OverlayCount& out, std::uint64_t max_entries) : out_(out), max_entries_(max_entries) {}

  // The folder both layers hold: upper open at `upper_fd`, lower at
  // `lower_fd`.
  void merged(int upper_fd, int lower_fd, const std::string& shown, const std::set<std::string>* skip, int depth) {
    bool whole = true;
    bool more = false;
    // More names in one folder than the bound allows entries: past it,
    // whatever they are.
    std::vector<fs::FolderEntry> names = names_of(upper_fd, static_cast<std::size_t>(max_entries_) + 1, whole, more);
    if (more) {
      out_.past_entries = true;
      throw PastBound{};
    }
    for (fs::FolderEntry& named : names) {
      fs::WalkEntry e;
      if (!stated(upper_fd, named, e, whole)) continue;
      if (skip != nullptr && skip->contains(e.name)) continue;
      const std::string path = shown + e.name;
      struct statx low {};
      const bool below = statx_at(lower_fd, e.name.c_str(), low);
      if (is_whiteout(e.stx)) {
        if (below) free(low);
        continue;
      }
      if (S_ISDIR(e.stx.stx_mode)) {
        // Held by O_PATH: a folder the command closed to its owner is opened
        // by the walk, which gives it its mode on this descriptor.
        const int fd = ::openat(upper_fd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          out_.unlistable.push_back(path);
          continue;
        }
        fs::UniqueFd up(fd);
        if (below && S_ISDIR(low.stx_mode) && !has_overlay_xattr(fd, "opaque")) {
          const int lfd = ::openat(lower_fd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (lfd < 0 || depth >= kMaxMergedDepth) {
            if (lfd >= 0) ::close(lfd);
            out_.unlistable.push_back(path);
            continue;
          }
          fs::UniqueFd down(lfd);
          merged(fd, lfd, path + "/", nullptr, depth + 1);
          continue;
        }
        if (below) free(low);
        name(path);
        add_entry();
        out_.added_bytes += counted(e.stx);
        fresh(fd, path);
        continue;
      }
      if (below && S_ISREG(low.stx_mode) && S_ISREG(e.stx.stx_mode) && e.stx.stx_nlink <= 1) {
        // A file of before changed: what it grew by.
        const std::uint64_t now = counted(e.stx);
        const std::uint64_t was = counted(low);
        if (now > was) out_.added_bytes += now - was;
        if (was > now) out_.freed_bytes += was - now;
        name(path);
        continue;
      }
      if (below) free(low);
      name(path);
      add_file(e.stx);
    }
    if (!whole) out_.unlistable.push_back(shown.empty() ? "." : shown.substr(0, shown.size() - 1));
  }

 private:
  void free(const struct statx& low) {
    ++out_.removed_entries;
    if (!S_ISDIR(low.stx_mode)) out_.freed_bytes += counted(low);
  }
  void name(const std::string& path) {
    if (out_.names.size() < kOverlayShownNames) out_.names.push_back(path);
    ++out_.named;
  }
  void add_entry() {
    if (++out_.added_entries > max_entries_) {
      out_.past_entries = true;
      throw PastBound{};
    }
  }
  // A file counts once, whatever names it has.
  void add_file(const struct statx& stx) {
    add_entry();
    if (stx.stx_nlink > 1 && !S_ISDIR(stx.stx_mode)) {
      if (!linked_.insert({device_of_stx(stx), stx.stx_ino}).second) return;
    }
    out_.added_bytes += counted(stx);
  }
  // A folder only the upper layer holds: all of it is the call's.
  void fresh(int fd, const std::string& shown) {
    fs::WalkVisitor visitor;
    visitor.file = [&](int, const fs::WalkEntry& e, const std::string&) { add_file(e.stx); };
    visitor.folder = [&](int, const fs::WalkEntry& e, const std::string&) {
      add_entry();
      out_.added_bytes += counted(e.stx);
      return true;
    };
    visitor.unlistable = [&](const std::string& below, int, const fs::WalkEntry*) {
      out_.unlistable.push_back(below == "." ? shown : shown + "/" + below);
    };
    fs::walk_beneath(fd, nullptr, visitor);
  }

  OverlayCount& out_;
  std::uint64_t max_entries_;
  std::set<std::pair<dev_t, ino_t>> linked_;
};

// The application of one call's upper layer onto its real folder.
class Applier {
 public:
  Applier(OverlayApplied& out, int area_fd, std::int64_t start_ns) : out_(out), area_fd_(area_fd), start_ns_(start_ns) {}

  void merged(int upper_fd, int lower_fd, const std::string& shown, const std::set<std::string>* skip, int depth) {
    bool whole = true;
    bool more = false;
    std::vector<fs::FolderEntry> names = names_of(upper_fd, std::numeric_limits<std::size_t>::max(), whole, more);
    for (fs::FolderEntry& named : names) {
      fs::WalkEntry e;
      if (!stated(upper_fd, named, e, whole)) continue;
      if (skip != nullptr && skip->contains(e.name)) continue;
      const std::string path = shown + e.name;
      struct statx low {};
      const bool below = statx_at(lower_fd, e.name.c_str(), low);
      // Changed in the real folder while the call ran: another program's.
      if (below && stamp_ns(low.stx_ctime) > start_ns_ && !S_ISDIR(low.stx_mode)) {
        keep(path);
        continue;
      }
      if (is_whiteout(e.stx)) {
        if (below && !remove_below(lower_fd, e.name, low)) ++out_.failed;
        continue;
      }
      if (S_ISDIR(e.stx.stx_mode)) {
        const int fd = ::openat(upper_fd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          ++out_.failed;
          continue;
        }
        fs::UniqueFd up(fd);
        if (below && S_ISDIR(low.stx_mode) && !has_overlay_xattr(fd, "opaque")) {
          const int lfd = ::openat(lower_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (lfd < 0 || depth >= kMaxMergedDepth) {
            if (lfd >= 0) ::close(lfd);
            ++out_.failed;
            continue;
          }
          fs::UniqueFd down(lfd);
          merged(fd, lfd, path + "/", nullptr, depth + 1);
          // Its mode as the call left it (a chmod of an earlier folder).
          if ((e.stx.stx_mode & 07777) != (low.stx_mode & 07777)) ::fchmod(lfd, e.stx.stx_mode & 07777);
          continue;
        }
      }
      if (below && !remove_below(lower_fd, e.name, low)) {
        ++out_.failed;
        continue;
      }
      // A folder moved to another parent needs its owner's write right (its
      // ".." changes): one the command closed gets it for the move, on its
      // own descriptor, and its mode back after.
      std::optional<fs::UniqueFd> reopened;
      const bool closed = S_ISDIR(e.stx.stx_mode) && (e.stx.stx_mode & S_IWUSR) == 0 && ::geteuid() != 0 &&
                          e.stx.stx_uid == ::geteuid();
      if (closed) {
        const int fd = ::openat(upper_fd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && fs::chmod_descriptor(fd, (e.stx.stx_mode & 07777) | S_IWUSR)) reopened.emplace(fd);
        else if (fd >= 0) ::close(fd);
      }
      // In one rename, a new folder with all that is in it; a file of
      // before replaced at once.
      const bool moved = ::renameat(upper_fd, e.name.c_str(), lower_fd, e.name.c_str()) == 0;
      if (reopened) fs::chmod_descriptor(reopened->get(), e.stx.stx_mode & 07777);
      if (!moved) {
        ++out_.failed;
        continue;
      }
      strip_overlay_xattrs(lower_fd, e.name);
    }
    if (!whole) ++out_.failed;
  }

 private:
  void keep(const std::string& path) {
    if (out_.kept.size() < kOverlayShownNames) out_.kept.push_back(path);
    ++out_.kept_count;
  }
  // What the call removed or replaced: a file at once, a folder moved into
  // the trash (out of sight at once, removed after).
  bool remove_below(int lower_fd, const std::string& name, const struct statx& low) {
    if (!S_ISDIR(low.stx_mode)) return ::unlinkat(lower_fd, name.c_str(), 0) == 0 || errno == ENOENT;
    return to_trash(lower_fd, name, area_fd_).has_value();
  }

  OverlayApplied& out_;
  int area_fd_;
  std::int64_t start_ns_;
};

// The stamp of a new, nameless file in the folder open at `dir_fd`: the
// file system's clock now.
std::int64_t file_clock_now(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string name = fmt::format(".stamp-{}", g_call_counter.fetch_add(1));
    fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlinkat(dir_fd, name.c_str(), 0);
  }
  if (fd < 0) return 0;
  struct statx stx {};
  const bool stated = ::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME, &stx) == 0;
  ::close(fd);
  return stated ? stamp_ns(stx.stx_ctime) : 0;
}

// Names the conversation's upper layer never applies at its top: norva's
// records and its run folders (mounts of their own in the sandbox, so a
// command never reaches them through the overlay).
std::set<std::string> protected_names(const stdfs::path& conversation, const std::string& run_name) {
  std::set<std::string> names{run_name};
  for (const std::string_view record : kConversationRecords) names.emplace(record);
  try {
    for (const auto& [name, identity] : read_run_folder_identities(fs::Folder::open(conversation))) names.insert(name);
  } catch (const Error&) {
  }
  return names;
}

}  // namespace

const OverlayLayer* layer_for(const std::vector<OverlayLayer>& layers, const stdfs::path& folder) {
  for (const OverlayLayer& layer : layers) {
    if (layer.folder == folder) return &layer;
  }
  return nullptr;
}

stdfs::path overlay_area_of(const stdfs::path& top) { return top.parent_path() / kOverlayArea; }

void set_overlay_usable_for_testing(std::optional<bool> usable) {
  std::lock_guard lock(g_area_mutex);
  g_usable_for_testing = usable;
}

bool overlay_usable(const stdfs::path& area) {
  if (::mkdir(area.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(area.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  {
    std::lock_guard lock(g_area_mutex);
    if (g_usable_for_testing) return *g_usable_for_testing;
    if (const auto it = g_usable.find(st.st_dev); it != g_usable.end()) return it->second;
  }
  const std::optional<std::string> bwrap = bubblewrap_program();
  bool usable = false;
  const stdfs::path probe = area / fmt::format("{}-{}-probe{}", ::getpid(), own_start(), g_call_counter.fetch_add(1));
  std::error_code ec;
  const auto made = [&] {
    for (const stdfs::path& folder : {probe, probe / "lower", probe / "upper", probe / "work"}) {
      if (::mkdir(folder.c_str(), 0700) != 0) return false;
    }
    return true;
  };
  if (bwrap && made()) {
    platform::ProcessOptions options;
    const std::string lower = (probe / "lower").string();
    options.argv = {*bwrap,         "--ro-bind", "/", "/", "--overlay-src", lower, "--overlay", (probe / "upper").string(),
                    (probe / "work").string(), lower,     "--", "/bin/sh", "-c", "echo x > " + lower + "/x"};
    options.die_with_parent = true;
    try {
      usable = platform::run_process(options, std::chrono::seconds(10), kNoStop).exit_code == 0 &&
               stdfs::exists(probe / "upper" / "x", ec) && !stdfs::exists(probe / "lower" / "x", ec);
    } catch (const Error&) {
    }
  }
  const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    remove_until(fd, probe.filename().string(), until(Clock::now() + std::chrono::seconds(5)));
    ::close(fd);
  }
  if (!usable) {
    overlay_log()->warn("shell sandbox: no overlay could be mounted in {}; the cap walks what commands wrote instead",
                        area.string());
  }
  std::lock_guard lock(g_area_mutex);
  g_usable[st.st_dev] = usable;
  return usable;
}

std::optional<CallOverlay> CallOverlay::make(const stdfs::path& run, const stdfs::path& conversation) {
  const stdfs::path top = conversation.empty() ? run : conversation;
  CallOverlay out;
  out.area_ = overlay_area_of(top);
  if (!overlay_usable(out.area_)) return std::nullopt;
  const int area_fd = ::open(out.area_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (area_fd < 0) return std::nullopt;
  fs::UniqueFd area(area_fd);
  {
    bool sweep = false;
    {
      std::lock_guard lock(g_area_mutex);
      sweep = g_swept_areas.insert(out.area_.string()).second;
    }
    if (sweep) sweep_gone(area_fd);
  }
  // What an earlier call dropped and left.
  finish_removal(out.area_, area_fd);
  struct stat area_st {};
  if (::fstat(area_fd, &area_st) != 0) return std::nullopt;
  out.name_ = fmt::format("{}-{}-{}", ::getpid(), own_start(), g_call_counter.fetch_add(1));
  if (::mkdirat(area_fd, out.name_.c_str(), 0700) != 0) return std::nullopt;
  const auto layer = [&](const stdfs::path& folder, const char* name) {
    struct stat st {};
    // Moved in by rename: the same file system only.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != area_st.st_dev) return false;
    const stdfs::path base = out.area_ / out.name_ / name;
    if (::mkdir(base.c_str(), 0700) != 0 || ::mkdir((base / "upper").c_str(), 0700) != 0 ||
        ::mkdir((base / "work").c_str(), 0700) != 0) {
      return false;
    }
    // The overlay's root takes the upper layer's mode and owner.
    if (::geteuid() == 0) ::lchown((base / "upper").c_str(), st.st_uid, st.st_gid);
    ::chmod((base / "upper").c_str(), st.st_mode & 07777);
    out.layers_.push_back({folder, base / "upper", base / "work"});
    return true;
  };
  bool made = true;
  if (!conversation.empty()) {
    made = layer(conversation, "conversation");
    out.conversation_top_ = run.filename().string();
  }
  made = made && layer(run, "run");
  const int call_fd = ::openat(area_fd, out.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (call_fd >= 0) {
    out.start_ns_ = file_clock_now(call_fd);
    ::close(call_fd);
  }
  if (!made || out.start_ns_ == 0) return std::nullopt;  // dropped by the destructor
  return out;
}

CallOverlay::CallOverlay(CallOverlay&& other) noexcept
    : area_(std::move(other.area_)),
      name_(std::move(other.name_)),
      layers_(std::move(other.layers_)),
      conversation_top_(std::move(other.conversation_top_)),
      start_ns_(other.start_ns_),
      done_(other.done_) {
  other.done_ = true;
}

CallOverlay& CallOverlay::operator=(CallOverlay&& other) noexcept {
  if (this != &other) {
    if (!done_) drop(Clock::now() + std::chrono::seconds(1));
    area_ = std::move(other.area_);
    name_ = std::move(other.name_);
    layers_ = std::move(other.layers_);
    conversation_top_ = std::move(other.conversation_top_);
    start_ns_ = other.start_ns_;
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

CallOverlay::~CallOverlay() {
  if (!done_ && !name_.empty()) drop(Clock::now() + std::chrono::seconds(1));
}

OverlayCount CallOverlay::count(std::uint64_t max_entries) const {
  OverlayCount out;
  Counter counter(out, max_entries);
  try {
    for (const OverlayLayer& layer : layers_) {
      const int up = ::open(layer.upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int down = ::open(layer.folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      fs::UniqueFd up_fd(up), down_fd(down);
      const bool conversation = &layer != &layers_.back();
      if (up < 0 || down < 0) {
        out.unlistable.push_back(conversation ? ".." : ".");
        continue;
      }
      if (conversation) {
        const std::set<std::string> skip = protected_names(layer.folder, conversation_top_);
        counter.merged(up, down, "../", &skip, 0);
      } else {
        counter.merged(up, down, "", nullptr, 0);
      }
    }
  } catch (const PastBound&) {
  } catch (const Error& e) {
    out.unlistable.push_back(e.what());
  }
  return out;
}

OverlayApplied CallOverlay::apply(Clock::time_point deadline) {
  OverlayApplied out;
  const int area_fd = ::open(area_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  fs::UniqueFd area(area_fd);
  Applier applier(out, area_fd, start_ns_);
  for (const OverlayLayer& layer : layers_) {
    const int up = ::open(layer.upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int down = ::open(layer.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fs::UniqueFd up_fd(up), down_fd(down);
    if (up < 0 || down < 0 || area_fd < 0) {
      ++out.failed;
      continue;
    }
    const bool conversation = &layer != &layers_.back();
    if (conversation) {
      const std::set<std::string> skip = protected_names(layer.folder, conversation_top_);
      applier.merged(up, down, "../", &skip, 0);
    } else {
      applier.merged(up, down, "", nullptr, 0);
    }
    // The folder's own mode, as the call left it.
    struct stat up_st {}, down_st {};
    if (::fstat(up, &up_st) == 0 && ::fstat(down, &down_st) == 0 && (up_st.st_mode & 07777) != (down_st.st_mode & 07777)) {
      ::fchmod(down, up_st.st_mode & 07777);
    }
  }
  // What is left (the work folders, entries not applied) goes, and the
  // earlier folders the call removed or replaced.
  drop(deadline);
  return out;
}

void CallOverlay::drop(Clock::time_point deadline) {
  if (done_ || name_.empty()) return;
  done_ = true;
  const int fd = ::open(area_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fs::UniqueFd area(fd);
  // Out of the way in one rename; removed while the answer may wait for it,
  // the rest on the remover's thread.
  const auto stop = until(std::min(deadline, Clock::now() + kRemovalInCall));
  if (!to_trash(fd, name_, fd)) remove_until(fd, name_, stop);
  if (!empty_trash(fd, stop)) finish_removal(area_, fd);
}

void sweep_overlay_area(const stdfs::path& folder) {
  const stdfs::path area = folder / kOverlayArea;
  const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fs::UniqueFd area_fd(fd);
  {
    std::lock_guard lock(g_area_mutex);
    g_swept_areas.insert(area.string());
  }
  sweep_gone(fd);
  ::rmdir((area / kTrash).c_str());
  ::rmdir(area.c_str());  // when nothing is left in it
}

}  // namespace norva::agent
