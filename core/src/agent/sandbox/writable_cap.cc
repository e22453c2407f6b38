#include "agent/sandbox/writable_cap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "util/beneath.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto cap_log() { return log::logger("norva_core::agent::shell"); }

constexpr std::size_t kShownNames = 10;
// The folder beside the writable folders that holds what calls set aside.
constexpr std::string_view kSetAsideFolder = ".norva-set-aside";
// The longest folder path made again below it for a file set aside.
constexpr std::size_t kMirroredPathChars = 1024;

std::int64_t ns_of(const statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

using fs::WalkEntry;
using fs::WalkVisitor;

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

// Waits until the file system's clock has passed `start`, the birth time of
// a file made as the call started: files made before it have a birth time
// no later, one made in the same clock tick the same, so every file the
// command makes is born strictly after it. A wait of at most one tick of the
// kernel's coarse clock (the file times' own, or a finer one that never goes
// back), none when the sandbox's start took longer. False where the clock
// does not pass within a few ticks.
bool wait_past_on_file_clock(int dir_fd, std::int64_t start) {
  timespec tick {};
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  std::int64_t wait_until = start + std::int64_t{tick.tv_sec} * 1'000'000'000 + tick.tv_nsec + 1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec < wait_until) {
      const timespec until{static_cast<time_t>(wait_until / 1'000'000'000),
                           static_cast<long>(wait_until % 1'000'000'000)};
      while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
    // A file system whose times are coarser than the kernel's tick.
    const std::optional<std::int64_t> later = fresh_birth(dir_fd);
    if (!later) return false;
    if (*later > start) return true;
    wait_until += 1'000'000;
  }
  return false;
}

std::string shown_list(const std::vector<std::string>& names, std::size_t total) {
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < kShownNames; ++i) shown += (i == 0 ? "" : ", ") + names[i];
  if (total > kShownNames) shown += fmt::format(" and {} more", total - kShownNames);
  return shown;
}

// Names listed in a note: the first kShownNames of them, and how many.
struct ShownNames {
  std::vector<std::string> names;
  std::size_t count = 0;
  void add(const std::string& name) {
    if (names.size() < kShownNames) names.push_back(name);
    ++count;
  }
  std::string text() const { return shown_list(names, count); }
};

}  // namespace

// Out of the anonymous namespace: WritableCapCheck::State, which the header
// names, holds them.
namespace writable_cap_sizes {

// One entry of what the run's commands wrote, as a walk found it.
struct KnownEntry {
  std::string path;  // below the run folder ("../" for the conversation's)
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t counted = 0;
  bool folder = false;
  auto key() const { return std::pair(device, inode); }
};

// What a walk found of what the run's commands wrote, by identity and by
// name. Past the entry bound it is not kept: the next call lists again
// before it starts.
struct KnownSizes {
  std::vector<KnownEntry> entries;
  std::vector<std::uint32_t> by_identity;  // indices sorted by identity
  std::vector<std::uint32_t> by_path;      // indices sorted by path
  std::uint64_t bytes = 0;                 // each file once, and the folders
  bool complete = true;

  const KnownEntry* find(dev_t device, ino_t inode) const {
    const auto key = std::pair(device, inode);
    const auto it = std::lower_bound(by_identity.begin(), by_identity.end(), key,
                                     [&](std::uint32_t i, const auto& k) { return entries[i].key() < k; });
    return it != by_identity.end() && entries[*it].key() == key ? &entries[*it] : nullptr;
  }
  const KnownEntry* find(std::string_view path) const {
    const auto it = std::lower_bound(by_path.begin(), by_path.end(), path,
                                     [&](std::uint32_t i, std::string_view p) { return entries[i].path < p; });
    return it != by_path.end() && entries[*it].path == path ? &entries[*it] : nullptr;
  }
};

}  // namespace writable_cap_sizes

namespace {

using writable_cap_sizes::KnownEntry;
using writable_cap_sizes::KnownSizes;

// Indexed, and counted: each file once (a file with several names counts
// once), every folder.
std::shared_ptr<const KnownSizes> known_of(std::vector<KnownEntry> entries, bool complete) {
  auto out = std::make_shared<KnownSizes>();
  out->complete = complete;
  out->entries = std::move(entries);
  const auto count = static_cast<std::uint32_t>(out->entries.size());
  out->by_identity.resize(count);
  out->by_path.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) out->by_identity[i] = out->by_path[i] = i;
  const auto& e = out->entries;
  std::sort(out->by_identity.begin(), out->by_identity.end(),
            [&](std::uint32_t a, std::uint32_t b) { return e[a].key() < e[b].key(); });
  std::sort(out->by_path.begin(), out->by_path.end(),
            [&](std::uint32_t a, std::uint32_t b) { return e[a].path < e[b].path; });
  for (std::size_t i = 0; i < out->by_identity.size(); ++i) {
    const KnownEntry& entry = e[out->by_identity[i]];
    if (!entry.folder && i > 0 && e[out->by_identity[i - 1]].key() == entry.key()) continue;
    out->bytes += entry.counted;
  }
  return out;
}

// The names and sizes the walk after each run's last call found, for the
// runs that called last (a run folder's identity the key), at most
// kKnownEntries entries in all: what the next call's additions are taken
// back to. A run whose entries are not here is listed before its call.
using RunKey = std::tuple<dev_t, ino_t, std::int64_t>;
constexpr std::size_t kKnownRuns = 16;
constexpr std::size_t kKnownEntries = 1'000'000;
std::mutex g_known_mutex;
std::vector<std::pair<RunKey, std::shared_ptr<const KnownSizes>>> g_known;  // guarded; the last used last

std::shared_ptr<const KnownSizes> take_known(const RunKey& key) {
  std::lock_guard lock(g_known_mutex);
  for (auto it = g_known.begin(); it != g_known.end(); ++it) {
    if (it->first == key) {
      std::shared_ptr<const KnownSizes> known = std::move(it->second);
      g_known.erase(it);
      return known;
    }
  }
  return nullptr;
}

void keep_known(const RunKey& key, std::shared_ptr<const KnownSizes> known) {
  std::lock_guard lock(g_known_mutex);
  std::erase_if(g_known, [&](const auto& entry) { return entry.first == key; });
  if (!known->complete) return;
  g_known.emplace_back(key, std::move(known));
  const auto held = [] {
    std::size_t total = 0;
    for (const auto& [k, sizes] : g_known) total += sizes->entries.size();
    return total;
  };
  while (g_known.size() > 1 && (g_known.size() > kKnownRuns || held() > kKnownEntries)) g_known.erase(g_known.begin());
}

// What each run's commands hold by the cap's count, where they write
// through an overlay: counted once by a walk at the run's first call in this
// process, then kept up to date by what each call applied (its writes
// counted in its upper layer, its removals counted off), for the runs that
// called last.
struct Ledger {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};
std::mutex g_ledger_mutex;
std::vector<std::pair<RunKey, Ledger>> g_ledgers;  // guarded; the last used last

std::optional<Ledger> find_ledger(const RunKey& key) {
  std::lock_guard lock(g_ledger_mutex);
  for (const auto& [k, ledger] : g_ledgers) {
    if (k == key) return ledger;
  }
  return std::nullopt;
}

void keep_ledger(const RunKey& key, Ledger ledger) {
  std::lock_guard lock(g_ledger_mutex);
  std::erase_if(g_ledgers, [&](const auto& entry) { return entry.first == key; });
  g_ledgers.emplace_back(key, ledger);
  if (g_ledgers.size() > kKnownRuns) g_ledgers.erase(g_ledgers.begin());
}

dev_t device_of(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

KnownEntry entry_of(const struct statx& stx, std::string path) {
  return {std::move(path), device_of(stx), static_cast<ino_t>(stx.stx_ino), stx.stx_size,
          counted_file_bytes(stx.stx_size, stx.stx_blocks), S_ISDIR(stx.stx_mode)};
}

std::string bytes_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  return fmt::format("{} MiB", bytes >> 20);
}

// Removes the tree below the folder open at `fd` (what the walk can open,
// modes that close a folder to its owner opened), and `name` beneath
// `parent_fd` with it.
void remove_tree(int parent_fd, const std::string& name) {
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    fs::UniqueFd folder(fd);
    WalkVisitor remove;
    remove.file = [](int dir_fd, const WalkEntry& e, const std::string&) { ::unlinkat(dir_fd, e.name.c_str(), 0); };
    remove.left = [](int dir_fd, const WalkEntry& e) { ::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR); };
    try {
      fs::walk_beneath(fd, nullptr, remove);
    } catch (const Error& e) {
      cap_log()->warn("set-aside files not all removed: {}", e.what());
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && ::unlinkat(parent_fd, name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    cap_log()->warn("set-aside folder {} not removed: {}", name, std::generic_category().message(errno));
  }
}

// The folders calls set aside their files in, by run: each run's last one
// (a call past the cap sets aside what it made in one of its own, and the
// run's earlier one goes, so what is set aside stays within what one call
// wrote). Named "<pid>-<count>" in the set-aside folder beside the writable
// folders.
struct SetAsideFolder {
  std::string base;  // the set-aside folder's path
  std::string name;
};
std::mutex g_set_aside_mutex;
std::map<RunKey, SetAsideFolder> g_set_aside;  // guarded by g_set_aside_mutex
std::set<std::string> g_swept;                 // guarded: set-aside folders swept of a gone norva's
std::atomic<unsigned> g_set_aside_counter{0};

// Removes what a norva that is gone set aside in the folder at `base`: the
// folders named by a pid that no process has.
void sweep_gone(const std::string& base) {
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fs::UniqueFd folder(fd);
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries);
  for (const fs::FolderEntry& entry : entries) {
    const auto pid = static_cast<pid_t>(std::strtol(entry.name.c_str(), nullptr, 10));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    remove_tree(fd, entry.name);
  }
}

void remove_set_aside(const SetAsideFolder& folder) {
  const int fd = ::open(folder.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fs::UniqueFd base(fd);
  remove_tree(fd, folder.name);
}

// Where one call sets aside what it made: made on the first file, in the
// set-aside folder beside `top` (the conversation folder, or the run folder
// where there is none), which lies on the same file system, so a file is
// moved, never copied. Files keep their paths below a "run" and a
// "conversation" folder.
class SetAside {
 public:
  SetAside(const stdfs::path& top, RunKey run) : base_((top.parent_path() / kSetAsideFolder).string()), run_(run) {}

  // Moves `name` beneath `dir_fd`, shown as `shown`, aside; false when it
  // could not be (the caller removes it then).
  bool place(int dir_fd, const std::string& name, const std::string& shown) {
    if (!open_own()) return false;
    const bool up = shown.starts_with("../");
    const stdfs::path relative = stdfs::path(up ? "conversation" : "run") / (up ? shown.substr(3) : shown);
    std::string parent = relative.parent_path().string();
    std::string leaf = relative.filename().string();
    // A path too long to make again below the set-aside folder: kept flat,
    // numbered.
    if (parent.size() > kMirroredPathChars) {
      parent = up ? "conversation/deep" : "run/deep";
      leaf = fmt::format("{}-{}", ++flat_, leaf);
    }
    if (parent != parent_name_) {
      parent_.reset();
      parent_name_.clear();
      try {
        own_->make_folders(parent);
        std::optional<fs::Folder> made = own_->open_folder_if_exists(parent);
        if (!made) return false;
        parent_.emplace(std::move(*made));
        parent_name_ = parent;
      } catch (const Error&) {
        return false;
      }
    }
    return ::renameat(dir_fd, name.c_str(), parent_->fd(), leaf.c_str()) == 0;
  }

 private:
  bool open_own() {
    if (own_) return true;
    if (failed_) return false;
    failed_ = true;
    SetAsideFolder mine{base_, fmt::format("{}-{}", ::getpid(), g_set_aside_counter.fetch_add(1))};
    if (::mkdir(base_.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::mkdir((stdfs::path(base_) / mine.name).c_str(), 0700) != 0) return false;
    try {
      own_.emplace(fs::Folder::open(stdfs::path(base_) / mine.name));
    } catch (const Error&) {
      return false;
    }
    failed_ = false;
    std::optional<SetAsideFolder> earlier;
    bool sweep = false;
    {
      std::lock_guard lock(g_set_aside_mutex);
      if (const auto it = g_set_aside.find(run_); it != g_set_aside.end()) earlier = it->second;
      g_set_aside[run_] = mine;
      sweep = g_swept.insert(base_).second;
    }
    if (earlier) remove_set_aside(*earlier);
    if (sweep) sweep_gone(base_);
    return true;
  }

  std::string base_;
  RunKey run_;
  std::optional<fs::Folder> own_;
  bool failed_ = false;
  std::optional<fs::Folder> parent_;
  std::string parent_name_;
  std::size_t flat_ = 0;
};

}  // namespace

std::uint64_t counted_file_bytes(std::uint64_t size, std::uint64_t blocks) { return std::max(size, blocks * 512); }

std::uint64_t writable_cap_bytes() { return sandbox_bound_values().writable_bytes; }

std::string writable_cap_text() { return bytes_text(writable_cap_bytes()); }

struct WritableCapCheck::State {
  std::uint64_t cap = 0;
  std::uint64_t max_entries = 0;
  std::optional<fs::Folder> run;
  std::optional<fs::Folder> conversation;
  stdfs::path top;  // the conversation folder, else the run folder
  std::string run_name;
  std::int64_t run_birth_ns = 0;
  RunKey run_key;
  // The conversation's run folders, as its record names them.
  std::set<std::string> run_folders;
  // norva's records at the run folder's top level when the call started:
  // what the sandbox bound read-only.
  std::set<std::string> records;
  // The call's start on the clock file times are taken from.
  std::int64_t start_ns = 0;
  bool births = false;
  bool prepared = false;
  // What the run's commands had written when the call started; nothing
  // while it is being listed.
  std::shared_ptr<const KnownSizes> before;
  // The call's layers, where the commands write through an overlay.
  std::optional<CallOverlay> overlay;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
};

namespace {

using State = WritableCapCheck::State;

bool created_by_call(const State& state, const struct statx& stx) {
  if (state.births) return (stx.stx_mask & STATX_BTIME) && ns_of(stx.stx_btime) > state.start_ns;
  return !state.before || !state.before->find(device_of(stx), stx.stx_ino);
}

bool skip_in_run(const State& state, const WalkEntry& entry) {
  // norva's own writes of its records, in passing (a background save).
  return state.records.contains(entry.name) || fs::is_temporary_in_writing(entry.name);
}

// In the conversation folder: what the run's commands added there. Its
// records, the run folders (this one and the earlier turns) and what was
// there before the run are not the commands'.
bool skip_in_conversation(const State& state, const WalkEntry& entry) {
  if (entry.name == state.run_name || is_conversation_record(entry.name) || state.run_folders.contains(entry.name) ||
      fs::is_temporary_in_writing(entry.name)) {
    return true;
  }
  // Only what was born after the run folder is the run's.
  if (state.births) return !(entry.stx.stx_mask & STATX_BTIME) || ns_of(entry.stx.stx_btime) <= state.run_birth_ns;
  return !created_by_call(state, entry.stx);
}

// Both walks, over the run folder and the conversation's additions.
void walk_command_writes(const State& state, const WalkVisitor& visitor) {
  fs::walk_beneath(state.run->fd(), [&](const WalkEntry& e) { return skip_in_run(state, e); }, visitor);
  if (state.conversation) {
    WalkVisitor up;
    if (visitor.file) {
      up.file = [&](int fd, const WalkEntry& e, const std::string& shown) { visitor.file(fd, e, "../" + shown); };
    }
    if (visitor.folder) {
      up.folder = [&](int fd, const WalkEntry& e, const std::string& shown) {
        return visitor.folder(fd, e, "../" + shown);
      };
    }
    up.left = visitor.left;
    if (visitor.unlistable) {
      up.unlistable = [&](const std::string& shown, int fd, const WalkEntry* e) {
        visitor.unlistable(shown == "." ? std::string("..") : "../" + shown, fd, e);
      };
    }
    fs::walk_beneath(state.conversation->fd(), [&](const WalkEntry& e) { return skip_in_conversation(state, e); }, up);
  }
}

// Every entry of what the run's commands wrote, up to `max_entries` (past
// them only counted in `seen`).
struct Listing {
  std::vector<KnownEntry> entries;
  std::uint64_t seen = 0;
  std::vector<std::string> unlistable;
};

WalkVisitor listing_visitor(Listing& out, std::uint64_t max_entries) {
  WalkVisitor visitor;
  const auto add = [&out, max_entries](const struct statx& stx, const std::string& shown) {
    if (++out.seen <= max_entries) out.entries.push_back(entry_of(stx, shown));
  };
  visitor.file = [add](int, const WalkEntry& e, const std::string& shown) { add(e.stx, shown); };
  visitor.folder = [add](int, const WalkEntry& e, const std::string& shown) {
    add(e.stx, shown);
    return true;
  };
  visitor.unlistable = [&out](const std::string& shown, int, const WalkEntry*) { out.unlistable.push_back(shown); };
  return visitor;
}

std::shared_ptr<const KnownSizes> list_command_writes(const State& state, Listing* into = nullptr) {
  Listing own;
  Listing& listing = into != nullptr ? *into : own;
  walk_command_writes(state, listing_visitor(listing, state.max_entries));
  const bool complete = listing.seen <= state.max_entries;
  return known_of(std::move(listing.entries), complete);
}

// What was published of the run (outputs/, norva's record: counted, never
// taken back).
std::uint64_t published_bytes(const State& state, std::vector<std::string>* unlistable = nullptr) {
  if (!state.records.contains("outputs")) return 0;
  std::optional<fs::Folder> outputs;
  try {
    outputs = state.run->open_folder_if_exists("outputs");
  } catch (const Error&) {
  }
  if (!outputs) return 0;
  std::vector<KnownEntry> files;
  WalkVisitor count;
  count.file = [&](int, const WalkEntry& e, const std::string& shown) { files.push_back(entry_of(e.stx, shown)); };
  if (unlistable) {
    count.unlistable = [&](const std::string& shown, int, const WalkEntry*) {
      unlistable->push_back("outputs/" + shown);
    };
  }
  fs::walk_beneath(outputs->fd(), nullptr, count);
  return known_of(std::move(files), true)->bytes;
}

// Opens the run folder (through the run's guard where it has one: the
// folder norva made) and the conversation folder, and notes norva's records
// in them. Throws Error when a folder cannot be opened.
void open_writable_folders(State& state, const stdfs::path& run_dir, const stdfs::path& conversation_dir) {
  const SandboxBoundValues bounds = sandbox_bound_values();
  state.cap = bounds.writable_bytes;
  state.max_entries = bounds.entries;
  if (auto guarded = fs::guarded_path(run_dir); guarded && guarded->relative.empty()) {
    state.run.emplace(std::move(guarded->folder));
  } else {
    state.run.emplace(fs::Folder::open(run_dir));
  }
  state.top = run_dir;
  if (!conversation_dir.empty() && conversation_dir != run_dir) {
    state.conversation.emplace(fs::Folder::open(conversation_dir));
    state.top = conversation_dir;
    for (const auto& [name, identity] : read_run_folder_identities(*state.conversation)) {
      state.run_folders.insert(name);
    }
  }
  state.run_name = run_dir.filename().string();
  const fs::FolderIdentity identity = state.run->identity();
  state.run_key = {identity.device, identity.inode, identity.birth_ns};
  state.births = identity.birth_ns != 0;
  state.run_birth_ns = identity.birth_ns;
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
}

// Cuts the file `entry` beneath `dir_fd` back to `size`, when it is still the
// regular file the walk found.
bool cut_back(int dir_fd, const WalkEntry& entry, std::uint64_t size) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir_fd, entry.name.c_str(), flags);
  if (fd < 0 && errno == EACCES && entry.stx.stx_uid == ::geteuid() && S_ISREG(entry.stx.stx_mode)) {
    // A file of the user's own made read-only (chmod 444) is cut back too.
    // On the file stated (O_PATH, no link followed), never through its name.
    const mode_t mode = entry.stx.stx_mode & 07777;
    const int path_fd = ::openat(dir_fd, entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    fs::UniqueFd held(path_fd);
    struct stat st {};
    if (path_fd >= 0 && ::fstat(path_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == entry.stx.stx_ino &&
        fs::chmod_descriptor(path_fd, mode | S_IWUSR)) {
      fd = ::open(fmt::format("/proc/self/fd/{}", path_fd).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      fs::chmod_descriptor(path_fd, mode);
    }
  }
  if (fd < 0) return false;
  fs::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != entry.stx.stx_ino) return false;
  // To the same size too: that gives back what was reserved past the end.
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

WritableCapCheck::WritableCapCheck(const stdfs::path& run_dir, const stdfs::path& conversation_dir)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  try {
    open_writable_folders(state, run_dir, conversation_dir);
  } catch (const Error& e) {
    cap_log()->warn("writable folder cap not prepared: {}", e.what());
    state.run.reset();
    return;
  }
  // Through an overlay where one can be had: the call's writes are then
  // exactly its upper layers.
  state.overlay = CallOverlay::make(run_dir, state.conversation ? conversation_dir : stdfs::path());
  if (state.overlay) return;
  if (state.births) {
    const std::optional<std::int64_t> start = fresh_birth(state.run->fd());
    state.births = start.has_value();
    if (start) state.start_ns = *start;
  }
}

const std::vector<OverlayLayer>& WritableCapCheck::layers() const {
  static const std::vector<OverlayLayer> none;
  return state_->overlay ? state_->overlay->layers() : none;
}

bool WritableCapCheck::needs_prepare() const { return state_->run && !state_->overlay; }

void WritableCapCheck::set_deadline(std::chrono::steady_clock::time_point deadline) { state_->deadline = deadline; }

void WritableCapCheck::prepare() {
  State& state = *state_;
  if (!state.run || state.prepared || state.overlay) return;
  state.prepared = true;
  if (state.births) state.births = wait_past_on_file_clock(state.run->fd(), state.start_ns);
  // Taken out while the call runs: a call whose walk after it fails leaves
  // the next one to list first.
  state.before = take_known(state.run_key);
  if (!state.births || !state.before || !state.before->complete) {
    state.before.reset();
    try {
      state.before = list_command_writes(state);
    } catch (const Error& e) {
      cap_log()->warn("writable folder listing before a command: {}", e.what());
    }
  }
}

WritableCapCheck::~WritableCapCheck() = default;

namespace {

// The cap held where the call wrote through an overlay: what its upper
// layers hold counts, on top of what the run held before it; within the cap
// it is applied, past it dropped whole.
std::optional<std::string> hold_overlay(State& state) {
  CallOverlay& overlay = *state.overlay;
  std::optional<Ledger> ledger = find_ledger(state.run_key);
  if (!ledger) {
    // The run's first call in this process: what its commands hold now.
    ledger.emplace();
    try {
      State before;
      open_writable_folders(before, state.run->path(),
                            state.conversation ? state.conversation->path() : stdfs::path());
      if (!before.births) before.conversation.reset();
      before.max_entries = std::numeric_limits<std::uint64_t>::max();
      Listing listing;
      const std::shared_ptr<const KnownSizes> files = list_command_writes(before, &listing);
      ledger->bytes = files->bytes;
      ledger->entries = files->entries.size();
    } catch (const Error& e) {
      cap_log()->warn("writable folder count before a command: {}", e.what());
    }
  }
  const OverlayCount count = overlay.count(state.max_entries);
  std::vector<std::string> unlistable = count.unlistable;
  const std::uint64_t published = published_bytes(state, &unlistable);
  const auto net = [](std::uint64_t held, std::uint64_t added, std::uint64_t freed) {
    const std::uint64_t grown = held + added;
    return grown > freed ? grown - freed : 0;
  };
  Ledger after{net(ledger->bytes, count.added_bytes, count.freed_bytes),
               net(ledger->entries, count.added_entries, count.removed_entries)};
  const std::uint64_t total = after.bytes + published;
  const bool over_bytes = total > state.cap;
  const bool over_entries = count.past_entries || after.entries > state.max_entries;
  if (!over_bytes && !over_entries && unlistable.empty()) {
    const OverlayApplied applied = overlay.apply(state.deadline);
    keep_ledger(state.run_key, after);
    if (applied.kept_count == 0 && applied.failed == 0) return std::nullopt;
    cap_log()->warn("shell command's writes not all applied: kept={} ({}) failed={}", applied.kept_count,
                    shown_list(applied.kept, applied.kept_count), applied.failed);
    // Told: the command's writes did not all land.
    std::string note = "[";
    if (applied.kept_count > 0) {
      note += fmt::format("another program changed {} of the files this command wrote while it ran: theirs were "
                          "kept and this command's dropped: {}",
                          applied.kept_count, shown_list(applied.kept, applied.kept_count));
    }
    if (applied.failed > 0) {
      note += fmt::format("{}{} of the entries this command wrote could not be put in place and were dropped",
                          applied.kept_count > 0 ? "; " : "", applied.failed);
    }
    return note + "]";
  }
  overlay.drop(state.deadline);
  keep_ledger(state.run_key, *ledger);
  cap_log()->warn("shell command passed the writable folder cap bytes={} entries={} dropped={} unlistable={}", total,
                  after.entries, count.named, unlistable.size());
  std::string note;
  if (over_bytes) {
    note = fmt::format("[the run folder held {} bytes after this command, more than its {} cap", total,
                       bytes_text(state.cap));
    if (over_entries) {
      note += fmt::format(", and {} files and folders, more than its bound of {}", after.entries, state.max_entries);
    }
  } else if (count.past_entries) {
    // Counted no further than past the bound.
    note = fmt::format("[the run folder held more files and folders after this command than its bound of {}",
                       state.max_entries);
  } else if (over_entries) {
    note = fmt::format("[the run folder held {} files and folders after this command, more than its bound of {}",
                       after.entries, state.max_entries);
  } else {
    note = fmt::format("[a folder this command wrote could not be listed, so what it wrote could not be counted: {}",
                       shown_list(unlistable, unlistable.size()));
  }
  note += "; all it wrote in the task's folders was dropped, and the space it took is free again";
  if (count.named > 0) note += ": " + shown_list(count.names, count.named);
  if ((over_bytes || over_entries) && !unlistable.empty()) {
    note += fmt::format("; a folder that cannot be listed counts as over the cap: {}",
                        shown_list(unlistable, unlistable.size()));
  }
  return note + "]";
}

}  // namespace

std::optional<std::string> WritableCapCheck::hold() {
  State& state = *state_;
  if (!state.run) throw Error("the run folder could not be opened to hold its cap");
  if (state.overlay) return hold_overlay(state);
  // The command never started: nothing of it to hold.
  if (!state.prepared) return std::nullopt;
  Listing listing;
  std::shared_ptr<const KnownSizes> after = list_command_writes(state, &listing);
  std::vector<std::string>& unlistable = listing.unlistable;
  const std::uint64_t total = after->bytes + published_bytes(state, &unlistable);
  const bool over_bytes = total > state.cap;
  const bool over_entries = !after->complete;
  if (!over_bytes && !over_entries && unlistable.empty()) {
    keep_known(state.run_key, std::move(after));
    return std::nullopt;
  }
  after.reset();

  // What held data before the call at a name, as the run last knew it.
  const auto held_at = [&](const std::string& shown) -> const KnownEntry* {
    const KnownEntry* was = state.before ? state.before->find(shown) : nullptr;
    return was != nullptr && !was->folder && was->size > 0 ? was : nullptr;
  };
  const auto folder_before = [&](const std::string& shown) {
    const KnownEntry* was = state.before ? state.before->find(shown) : nullptr;
    return was != nullptr && was->folder;
  };
  SetAside aside(state.top, state.run_key);
  ShownNames set_aside, removed, cut, changed;
  std::size_t removed_folders = 0;
  std::set<std::pair<dev_t, ino_t>> cut_files;
  const auto take = [&](int dir_fd, const WalkEntry& e, const std::string& shown) {
    if (aside.place(dir_fd, e.name, shown)) {
      set_aside.add(shown);
    } else if (::unlinkat(dir_fd, e.name.c_str(), S_ISDIR(e.stx.stx_mode) ? AT_REMOVEDIR : 0) == 0) {
      removed.add(shown);
    }
  };
  WalkVisitor take_back;
  take_back.file = [&](int dir_fd, const WalkEntry& e, const std::string& shown) {
    const bool made = created_by_call(state, e.stx);
    const KnownEntry* named = held_at(shown);
    if (made && named == nullptr) return take(dir_fd, e, shown);
    // A file of before, or a name that held data before: its data stays.
    const KnownEntry* was =
        made ? named : (state.before ? state.before->find(device_of(e.stx), e.stx.stx_ino) : nullptr);
    const auto identity = std::pair(device_of(e.stx), static_cast<ino_t>(e.stx.stx_ino));
    // Grown by its size or by its blocks: a file's blocks right after it was
    // written can hold a preallocation the file system trims later, so a
    // longer file can count fewer blocks than it did.
    if (was != nullptr && (e.stx.stx_size > was->size ||
                           counted_file_bytes(e.stx.stx_size, e.stx.stx_blocks) > was->counted)) {
      if (cut_back(dir_fd, e, was->size)) {
        cut.add(shown);
        cut_files.insert(identity);
      }
      return;
    }
    // A file of several names is told once.
    if (cut_files.contains(identity)) return;
    if (made || ns_of(e.stx.stx_ctime) > state.start_ns) changed.add(shown);
  };
  take_back.left = [&](int dir_fd, const WalkEntry& e) {
    // A folder the call made goes with its content, when nothing older is
    // left in it.
    if (created_by_call(state, e.stx) && ::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR) == 0) ++removed_folders;
  };
  std::vector<std::string> still_unlistable;
  take_back.unlistable = [&](const std::string& shown, int dir_fd, const WalkEntry* e) {
    // A folder the call made that cannot be listed goes whole.
    if (e != nullptr && created_by_call(state, e->stx) && !folder_before(shown)) {
      take(dir_fd, *e, shown);
      return;
    }
    still_unlistable.push_back(shown);
  };
  walk_command_writes(state, take_back);
  keep_known(state.run_key, list_command_writes(state));

  cap_log()->warn(
      "shell command passed the writable folder cap bytes={} entries={} set_aside={} removed={} cut={} unlistable={}",
      total, listing.seen, set_aside.count, removed.count, cut.count, unlistable.size());
  std::string note;
  if (over_entries && !over_bytes) {
    note = fmt::format("[the run folder held {} files and folders after this command, more than its bound of {}",
                       listing.seen, state.max_entries);
  } else if (over_bytes) {
    note = fmt::format("[the run folder held {} bytes after this command, more than its {} cap", total,
                       bytes_text(state.cap));
    if (over_entries) {
      note += fmt::format(", and {} files and folders, more than its bound of {}", listing.seen, state.max_entries);
    }
  } else {
    // Neither bound passed: a folder that could not be listed alone.
    note = fmt::format("[a folder this command wrote could not be listed, so what it wrote could not be counted: {}",
                       shown_list(unlistable, unlistable.size()));
  }
  if (set_aside.count > 0 || (removed.count == 0 && removed_folders == 0)) {
    note += fmt::format(
        "; the {} files it made were set aside where commands cannot reach them (removed when the task ends) and "
        "cannot be published{}",
        set_aside.count, set_aside.count == 0 ? "" : ": " + set_aside.text());
  }
  if (removed.count > 0) {
    note += fmt::format("; the {} files it wrote were removed and cannot be published: {}", removed.count,
                        removed.text());
  }
  if (removed_folders > 0) note += fmt::format("; the {} folders it made were removed", removed_folders);
  if (cut.count > 0) {
    note += fmt::format("; the {} files it grew were cut back to the size they had before it: {}", cut.count,
                        cut.text());
  }
  if (changed.count > 0) {
    note += fmt::format("; the {} files it changed that held data before it were kept: {}", changed.count,
                        changed.text());
  }
  if (!still_unlistable.empty() && (over_bytes || over_entries)) {
    note += fmt::format("; a folder that cannot be listed counts as over the cap: {}",
                        shown_list(still_unlistable, still_unlistable.size()));
  }
  return note + "]";
}

void discard_set_aside_files(const stdfs::path& run_dir) {
  fs::FolderIdentity identity;
  try {
    identity = fs::Folder::open(run_dir).identity();
  } catch (const Error&) {
    return;
  }
  std::optional<SetAsideFolder> folder;
  {
    std::lock_guard lock(g_set_aside_mutex);
    const auto it = g_set_aside.find({identity.device, identity.inode, identity.birth_ns});
    if (it == g_set_aside.end()) return;
    folder = it->second;
    g_set_aside.erase(it);
  }
  remove_set_aside(*folder);
  ::rmdir(folder->base.c_str());  // when no other run's is left in it
}

void discard_stale_set_aside_files(const stdfs::path& folder) {
  const std::string base = (folder / kSetAsideFolder).string();
  {
    std::lock_guard lock(g_set_aside_mutex);
    g_swept.insert(base);
  }
  sweep_gone(base);
  ::rmdir(base.c_str());  // when nothing is left in it
  // And the overlay layers of calls of a norva that is gone.
  sweep_overlay_area(folder);
}

std::uint64_t counted_writable_bytes(const stdfs::path& run_dir, const stdfs::path& conversation_dir) {
  State state;
  open_writable_folders(state, run_dir, conversation_dir);
  // What the run's calls through an overlay hold, as they were counted.
  if (const std::optional<Ledger> ledger = find_ledger(state.run_key)) {
    std::vector<std::string> unlistable;
    const std::uint64_t published = published_bytes(state, &unlistable);
    if (!unlistable.empty()) throw Error(fmt::format("{} cannot be listed", unlistable.front()));
    return ledger->bytes + published;
  }
  // Without birth times nothing tells the conversation's additions from what
  // was there before the run: only the run folder counts then.
  if (!state.births) state.conversation.reset();
  state.max_entries = std::numeric_limits<std::uint64_t>::max();
  Listing listing;
  const std::shared_ptr<const KnownSizes> files = list_command_writes(state, &listing);
  const std::uint64_t total = files->bytes + published_bytes(state, &listing.unlistable);
  if (!listing.unlistable.empty()) throw Error(fmt::format("{} cannot be listed", listing.unlistable.front()));
  return total;
}

}  // namespace norva::agent
