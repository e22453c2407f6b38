#include "agent/tools/writable_cap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "util/beneath.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto cap_log() { return log::logger("norva_core::agent::shell"); }

constexpr unsigned kStatxFields = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_CTIME |
                                  STATX_BTIME;
// Levels whose descriptors stay open during a walk; deeper, a folder is left
// by its ".." (checked to be the folder it came from), so a tree of any depth
// is walked with a bounded count of descriptors.
constexpr std::size_t kOpenLevels = 64;
constexpr std::size_t kShownNames = 10;

std::int64_t ns_of(const statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool is_dir(const struct statx& stx) { return S_ISDIR(stx.stx_mode); }

bool stat_at(int dir_fd, const char* name, struct statx& out) {
  return ::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kStatxFields, &out) == 0;
}

struct WalkEntry {
  std::string name;
  struct statx stx {};
};

// What a walk is told of each entry.
struct WalkVisitor {
  // A file, link or anything but a folder, in the folder open at `dir_fd`.
  std::function<void(int dir_fd, const WalkEntry&, const std::string& shown)> file;
  // Leaving a folder (its content visited), from the folder around it.
  std::function<void(int dir_fd, const WalkEntry&)> left;
  // A folder that could not be listed.
  std::function<void(const std::string& shown)> unlistable;
};

// The entries of the folder open at `fd`, each stated beneath it.
bool list_entries(int fd, std::vector<WalkEntry>& out) {
  const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return false;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry item;
    item.name = std::string(name);
    if (stat_at(fd, entry->d_name, item.stx)) out.push_back(std::move(item));
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  return ok;
}

// A folder of the walk: its descriptor (or none, while a deeper one is open),
// its identity and the subfolders still to visit.
struct Frame {
  fs::UniqueFd fd;
  int borrowed = -1;  // the walk's root, not owned
  dev_t device = 0;
  ino_t inode = 0;
  WalkEntry self;
  std::string shown;  // its path below the walk's root, for the result
  std::vector<WalkEntry> folders;
  std::size_t next = 0;
  std::optional<mode_t> restore_mode;  // made listable for the walk
  int get() const { return borrowed >= 0 ? borrowed : fd.get(); }
};

// Opens folder `name` beneath `dir_fd` for a walk; a folder of the user's
// own that its mode keeps closed is opened for the walk (and its mode given
// back when the walk leaves it).
int open_for_walk(int dir_fd, const WalkEntry& entry, std::optional<mode_t>& restore) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, entry.name.c_str(), flags);
  if (fd < 0 && errno == EACCES && entry.stx.stx_uid == ::geteuid()) {
    const mode_t mode = entry.stx.stx_mode & 07777;
    if (::fchmodat(dir_fd, entry.name.c_str(), mode | S_IRWXU, 0) == 0) {
      restore = mode;
      fd = ::openat(dir_fd, entry.name.c_str(), flags);
    }
  }
  return fd;
}

// Walks the tree below the folder open at `root_fd` (not owned), skipping
// the entries of the root itself that `skip` names. Files are visited in
// each folder before its subfolders; a folder is left after its content.
void walk(int root_fd, const std::function<bool(const WalkEntry&)>& skip, const WalkVisitor& visitor) {
  std::vector<Frame> frames;
  const auto enter = [&](Frame frame) {
    std::vector<WalkEntry> entries;
    if (!list_entries(frame.get(), entries)) {
      if (visitor.unlistable) visitor.unlistable(frame.shown.empty() ? "." : frame.shown);
    }
    for (WalkEntry& entry : entries) {
      if (frames.empty() && skip(entry)) continue;
      const std::string shown = frame.shown.empty() ? entry.name : frame.shown + "/" + entry.name;
      if (is_dir(entry.stx)) {
        frame.folders.push_back(std::move(entry));
      } else if (visitor.file) {
        visitor.file(frame.get(), entry, shown);
      }
    }
    frames.push_back(std::move(frame));
  };
  Frame root;
  root.borrowed = root_fd;
  enter(std::move(root));
  while (!frames.empty()) {
    Frame& current = frames.back();
    if (current.next < current.folders.size()) {
      const WalkEntry& entry = current.folders[current.next++];
      std::optional<mode_t> restore;
      const int child = open_for_walk(current.get(), entry, restore);
      const std::string shown = current.shown.empty() ? entry.name : current.shown + "/" + entry.name;
      if (child < 0) {
        if (visitor.unlistable) visitor.unlistable(shown);
        continue;
      }
      Frame next;
      next.fd = fs::UniqueFd(child);
      next.device = makedev(entry.stx.stx_dev_major, entry.stx.stx_dev_minor);
      next.inode = entry.stx.stx_ino;
      next.self = entry;
      next.shown = shown;
      next.restore_mode = restore;
      // Deep down, only the innermost folders keep a descriptor.
      if (frames.size() > kOpenLevels && current.borrowed < 0) current.fd.reset();
      enter(std::move(next));
      continue;
    }
    Frame done = std::move(frames.back());
    frames.pop_back();
    if (frames.empty()) break;
    Frame& parent = frames.back();
    if (parent.get() < 0) {
      const int up = ::openat(done.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != parent.device || st.st_ino != parent.inode) {
        if (up >= 0) ::close(up);
        throw Error(fmt::format("the folder {} changed while it was counted", done.shown));
      }
      parent.fd = fs::UniqueFd(up);
    }
    done.fd.reset();
    if (done.restore_mode) ::fchmodat(parent.get(), done.self.name.c_str(), *done.restore_mode, 0);
    if (visitor.left) visitor.left(parent.get(), done.self);
  }
}

// The birth time of a new, nameless file in the folder open at `dir_fd`.
std::optional<std::int64_t> fresh_birth(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without nameless files: a named one, gone at once.
    for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
      const std::string name = fmt::format(".norva-cap-stamp-{}-{}", ::getpid(), attempt);
      fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::unlinkat(dir_fd, name.c_str(), 0);
    }
    if (fd < 0) return std::nullopt;
  }
  struct statx stx {};
  const bool born = ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0;
  ::close(fd);
  if (!born) return std::nullopt;
  return ns_of(stx.stx_btime);
}

// The call's start on the clock the file system stamps files with: the
// birth time of a file made now. Files made before it have a birth time no
// later; one made in the same clock tick, the same. So that every file the
// call makes is born strictly after it, the command starts only once the
// file system's clock has passed it: a wait of at most one tick of the
// kernel's coarse clock (the file times' own, or a finer one that never
// goes back). Nothing where the file system gives no birth times, or its
// clock does not pass within a few ticks.
std::optional<std::int64_t> call_start_on_file_clock(int dir_fd) {
  const std::optional<std::int64_t> start = fresh_birth(dir_fd);
  if (!start) return std::nullopt;
  timespec tick {};
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  std::int64_t wait_until = *start + std::int64_t{tick.tv_sec} * 1'000'000'000 + tick.tv_nsec + 1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const timespec until{static_cast<time_t>(wait_until / 1'000'000'000), static_cast<long>(wait_until % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    // A file system whose times are coarser than the kernel's tick.
    const std::optional<std::int64_t> now = fresh_birth(dir_fd);
    if (!now) return std::nullopt;
    if (*now > *start) return start;
    wait_until += 1'000'000;
  }
  return std::nullopt;
}

bool is_temporary_of(std::string_view name, std::string_view record) {
  return name.size() > record.size() + 2 && name.front() == '.' && name.substr(1).starts_with(record) &&
         name.substr(1 + record.size()).starts_with(".tmp-");
}

std::string shown_list(const std::vector<std::string>& names, std::size_t total) {
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < kShownNames; ++i) shown += (i == 0 ? "" : ", ") + names[i];
  if (total > kShownNames) shown += fmt::format(" and {} more", total - kShownNames);
  return shown;
}

}  // namespace

struct WritableCapCheck::State {
  std::uint64_t cap = 0;
  std::optional<fs::Folder> run;
  std::optional<fs::Folder> conversation;
  std::string run_name;
  std::int64_t run_birth_ns = 0;
  // The conversation's run folders, as its record names them.
  std::set<std::string> run_folders;
  // norva's records at the run folder's top level when the call started:
  // what the sandbox bound read-only.
  std::set<std::string> records;
  // The call's start on the clock file times are taken from.
  std::int64_t start_ns = 0;
  bool births = false;
  // Without birth times: the files there before the call (device, inode).
  std::set<std::pair<dev_t, ino_t>> before;
};

namespace {

using State = WritableCapCheck::State;

dev_t device_of(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

bool created_by_call(const State& state, const struct statx& stx) {
  if (state.births) return (stx.stx_mask & STATX_BTIME) && ns_of(stx.stx_btime) > state.start_ns;
  return !state.before.contains({device_of(stx), stx.stx_ino});
}

bool skip_in_run(const State& state, const WalkEntry& entry) {
  if (state.records.contains(entry.name)) return true;
  // norva's own writes of its records, in passing (a background save).
  for (const RunFolderEntry& record : kRunFolderLayout) {
    if (is_temporary_of(entry.name, record.name)) return true;
  }
  return false;
}

// In the conversation folder: what the run's commands added there. Its
// records, the run folders (this one and the earlier turns) and what was
// there before the run are not the commands'.
bool skip_in_conversation(const State& state, const WalkEntry& entry) {
  if (entry.name == state.run_name || is_conversation_record(entry.name) || state.run_folders.contains(entry.name)) {
    return true;
  }
  for (std::string_view record : kConversationRecords) {
    if (is_temporary_of(entry.name, record)) return true;
  }
  // Only what was born after the run folder is the run's.
  if (state.births) return !(entry.stx.stx_mask & STATX_BTIME) || ns_of(entry.stx.stx_btime) <= state.run_birth_ns;
  return !created_by_call(state, entry.stx);
}

// Both walks, over the run folder and the conversation's additions.
void walk_command_writes(const State& state, const WalkVisitor& visitor) {
  walk(state.run->fd(), [&](const WalkEntry& e) { return skip_in_run(state, e); }, visitor);
  if (state.conversation) {
    WalkVisitor up = visitor;
    if (visitor.file) {
      up.file = [&](int fd, const WalkEntry& e, const std::string& shown) { visitor.file(fd, e, "../" + shown); };
    }
    if (visitor.unlistable) up.unlistable = [&](const std::string& shown) { visitor.unlistable("../" + shown); };
    walk(state.conversation->fd(), [&](const WalkEntry& e) { return skip_in_conversation(state, e); }, up);
  }
}

}  // namespace

WritableCapCheck::WritableCapCheck(const stdfs::path& run_dir, const stdfs::path& conversation_dir)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.cap = kSandboxMaxWritableBytes;
  try {
    // Through the run's guard where it has one: the folder norva made.
    if (auto guarded = fs::guarded_path(run_dir); guarded && guarded->relative.empty()) {
      state.run.emplace(std::move(guarded->folder));
    } else {
      state.run.emplace(fs::Folder::open(run_dir));
    }
    if (!conversation_dir.empty() && conversation_dir != run_dir) {
      state.conversation.emplace(fs::Folder::open(conversation_dir));
      for (const auto& [name, identity] : read_run_folder_identities(*state.conversation)) {
        state.run_folders.insert(name);
      }
    }
  } catch (const Error& e) {
    cap_log()->warn("writable folder cap not prepared: {}", e.what());
    state.run.reset();
    return;
  }
  state.run_name = run_dir.filename().string();
  struct statx self {};
  state.births =
      ::statx(state.run->fd(), "", AT_EMPTY_PATH, STATX_BTIME, &self) == 0 && (self.stx_mask & STATX_BTIME) != 0;
  if (state.births) state.run_birth_ns = ns_of(self.stx_btime);
  if (state.births) {
    const std::optional<std::int64_t> start = call_start_on_file_clock(state.run->fd());
    state.births = start.has_value();
    if (start) state.start_ns = *start;
  }
  for (const RunFolderEntry& record : kRunFolderLayout) {
    const auto found = [&]() -> std::optional<fs::EntryStat> {
      try {
        return state.run->stat_if_exists(std::string(record.name));
      } catch (const Error&) {
        return std::nullopt;
      }
    }();
    const fs::EntryType wanted = record.kind == RunEntryKind::Folder ? fs::EntryType::Folder : fs::EntryType::File;
    if (found && found->type == wanted) state.records.insert(std::string(record.name));
  }
  if (!state.births) {
    WalkVisitor listing;
    listing.file = [&](int, const WalkEntry& e, const std::string&) {
      state.before.insert({device_of(e.stx), e.stx.stx_ino});
    };
    listing.left = [&](int, const WalkEntry& e) { state.before.insert({device_of(e.stx), e.stx.stx_ino}); };
    try {
      walk_command_writes(state, listing);
    } catch (const Error& e) {
      cap_log()->warn("writable folder listing before a command: {}", e.what());
    }
  }
}

WritableCapCheck::~WritableCapCheck() = default;

std::optional<std::string> WritableCapCheck::hold() {
  State& state = *state_;
  if (!state.run) throw Error("the run folder could not be opened to hold its cap");
  std::uint64_t total = 0;
  std::vector<std::string> changed;
  std::size_t changed_count = 0;
  std::vector<std::string> unlistable;
  WalkVisitor count;
  count.file = [&](int, const WalkEntry& e, const std::string& shown) {
    total += e.stx.stx_size;
    if (!created_by_call(state, e.stx) && ns_of(e.stx.stx_ctime) > state.start_ns) {
      if (changed.size() < kShownNames) changed.push_back(shown);
      ++changed_count;
    }
  };
  count.unlistable = [&](const std::string& shown) { unlistable.push_back(shown); };
  walk_command_writes(state, count);
  if (total <= state.cap && unlistable.empty()) return std::nullopt;

  std::vector<std::string> removed;
  std::size_t removed_count = 0;
  WalkVisitor remove;
  remove.file = [&](int dir_fd, const WalkEntry& e, const std::string& shown) {
    if (!created_by_call(state, e.stx)) return;
    if (::unlinkat(dir_fd, e.name.c_str(), 0) != 0) return;
    if (removed.size() < kShownNames) removed.push_back(shown);
    ++removed_count;
  };
  remove.left = [&](int dir_fd, const WalkEntry& e) {
    // A folder the call made goes with its content, when nothing older is
    // left in it.
    if (created_by_call(state, e.stx)) ::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR);
  };
  walk_command_writes(state, remove);

  cap_log()->warn("shell command passed the writable folder cap bytes={} removed={} unlistable={}", total,
                  removed_count, unlistable.size());
  std::string note = fmt::format(
      "[the run folder held {} bytes after this command, more than its {} GiB cap; the {} files it wrote were "
      "removed and cannot be published{}",
      total, state.cap >> 30, removed_count, removed.empty() ? "" : ": " + shown_list(removed, removed_count));
  if (changed_count > 0) {
    note += fmt::format("; the {} files it changed that held data before it were kept: {}", changed_count,
                        shown_list(changed, changed_count));
  }
  if (!unlistable.empty()) {
    note += fmt::format("; a folder that cannot be listed counts as over the cap: {}",
                        shown_list(unlistable, unlistable.size()));
  }
  return note + "]";
}

}  // namespace norva::agent
