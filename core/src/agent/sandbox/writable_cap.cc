#include "agent/sandbox/writable_cap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <algorithm>
#include <functional>
#include <mutex>
#include <tuple>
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
#include "util/folder_walk.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

auto cap_log() { return log::logger("norva_core::agent::shell"); }

constexpr std::size_t kShownNames = 10;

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

// Out of the anonymous namespace: WritableCapCheck::State, which the header
// names, holds them.
namespace writable_cap_sizes {

// One file the run's commands wrote, as a walk found it.
struct FileSize {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t counted = 0;
  auto key() const { return std::pair(device, inode); }
};

// What a walk found of what the run's commands wrote: one entry a file,
// sorted by identity. Past kMaxKnownFiles files it is not kept: the next
// call lists again before it starts.
struct KnownSizes {
  std::vector<FileSize> files;
  bool complete = true;

  const FileSize* find(dev_t device, ino_t inode) const {
    const auto it = std::lower_bound(files.begin(), files.end(), std::pair(device, inode),
                                     [](const FileSize& f, const std::pair<dev_t, ino_t>& k) { return f.key() < k; });
    return it != files.end() && it->key() == std::pair(device, inode) ? &*it : nullptr;
  }
};

}  // namespace writable_cap_sizes

namespace {

using writable_cap_sizes::FileSize;
using writable_cap_sizes::KnownSizes;

constexpr std::size_t kMaxKnownFiles = 1'000'000;

// The sizes the walk after each run's last call found, for the runs that
// called last (a run folder's identity the key): what the next call's
// additions are taken back to. A run whose sizes are not here is listed
// before its call.
using RunKey = std::tuple<dev_t, ino_t, std::int64_t>;
constexpr std::size_t kKnownRuns = 16;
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
  if (g_known.size() >= kKnownRuns) g_known.erase(g_known.begin());
  g_known.emplace_back(key, std::move(known));
}

dev_t device_of(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

FileSize file_size_of(const struct statx& stx) {
  return {device_of(stx), static_cast<ino_t>(stx.stx_ino), stx.stx_size, counted_file_bytes(stx.stx_size, stx.stx_blocks)};
}

// Sorted by identity, each file once (a file with several names counts
// once).
KnownSizes known_of(std::vector<FileSize> files) {
  KnownSizes out;
  std::sort(files.begin(), files.end(), [](const FileSize& a, const FileSize& b) { return a.key() < b.key(); });
  files.erase(std::unique(files.begin(), files.end(), [](const FileSize& a, const FileSize& b) { return a.key() == b.key(); }),
              files.end());
  out.complete = files.size() <= kMaxKnownFiles;
  out.files = std::move(files);
  return out;
}

std::uint64_t total_of(const KnownSizes& known, std::uint64_t published) {
  std::uint64_t total = published;
  for (const FileSize& file : known.files) total += file.counted;
  return total;
}

std::string bytes_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  return fmt::format("{} MiB", bytes >> 20);
}

}  // namespace

std::uint64_t counted_file_bytes(std::uint64_t size, std::uint64_t blocks) { return std::max(size, blocks * 512); }

std::uint64_t writable_cap_bytes() { return sandbox_bound_values().writable_bytes; }

std::string writable_cap_text() { return bytes_text(writable_cap_bytes()); }

struct WritableCapCheck::State {
  std::uint64_t cap = 0;
  std::optional<fs::Folder> run;
  std::optional<fs::Folder> conversation;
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
  // What the run's commands had written when the call started; nothing
  // while it is being listed.
  std::shared_ptr<const KnownSizes> before;
};

namespace {

using State = WritableCapCheck::State;

bool created_by_call(const State& state, const struct statx& stx) {
  if (state.births) return (stx.stx_mask & STATX_BTIME) && ns_of(stx.stx_btime) > state.start_ns;
  return !state.before || !state.before->find(device_of(stx), stx.stx_ino);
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
  fs::walk_beneath(state.run->fd(), [&](const WalkEntry& e) { return skip_in_run(state, e); }, visitor);
  if (state.conversation) {
    WalkVisitor up = visitor;
    if (visitor.file) {
      up.file = [&](int fd, const WalkEntry& e, const std::string& shown) { visitor.file(fd, e, "../" + shown); };
    }
    if (visitor.unlistable) up.unlistable = [&](const std::string& shown) { visitor.unlistable("../" + shown); };
    fs::walk_beneath(state.conversation->fd(), [&](const WalkEntry& e) { return skip_in_conversation(state, e); }, up);
  }
}

// The files of what the run's commands wrote, each once.
KnownSizes list_command_writes(const State& state, std::vector<std::string>* unlistable = nullptr) {
  std::vector<FileSize> files;
  WalkVisitor listing;
  listing.file = [&](int, const WalkEntry& e, const std::string&) { files.push_back(file_size_of(e.stx)); };
  if (unlistable) listing.unlistable = [&](const std::string& shown) { unlistable->push_back(shown); };
  walk_command_writes(state, listing);
  return known_of(std::move(files));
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
  std::vector<FileSize> files;
  WalkVisitor count;
  count.file = [&](int, const WalkEntry& e, const std::string&) { files.push_back(file_size_of(e.stx)); };
  if (unlistable) count.unlistable = [&](const std::string& shown) { unlistable->push_back("outputs/" + shown); };
  fs::walk_beneath(outputs->fd(), nullptr, count);
  return total_of(known_of(std::move(files)), 0);
}

// Opens the run folder (through the run's guard where it has one: the
// folder norva made) and the conversation folder, and notes norva's records
// in them. Throws Error when a folder cannot be opened.
void open_writable_folders(State& state, const stdfs::path& run_dir, const stdfs::path& conversation_dir) {
  state.cap = writable_cap_bytes();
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

// Cuts the file `name` beneath `dir_fd` back to `size`, when it is still the
// regular file `stx` found.
bool cut_back(int dir_fd, const WalkEntry& entry, std::uint64_t size) {
  const int fd = ::openat(dir_fd, entry.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  if (state.births) {
    const std::optional<std::int64_t> start = call_start_on_file_clock(state.run->fd());
    state.births = start.has_value();
    if (start) state.start_ns = *start;
  }
  // Taken out while the call runs: a call whose walk after it fails leaves
  // the next one to list first.
  state.before = take_known(state.run_key);
  if (!state.births || !state.before || !state.before->complete) {
    state.before.reset();
    try {
      state.before = std::make_shared<const KnownSizes>(list_command_writes(state));
    } catch (const Error& e) {
      cap_log()->warn("writable folder listing before a command: {}", e.what());
    }
  }
}

WritableCapCheck::~WritableCapCheck() = default;

std::optional<std::string> WritableCapCheck::hold() {
  State& state = *state_;
  if (!state.run) throw Error("the run folder could not be opened to hold its cap");
  std::vector<std::string> unlistable;
  std::vector<std::string> changed;
  std::size_t changed_count = 0;
  std::vector<FileSize> files;
  WalkVisitor count;
  count.file = [&](int, const WalkEntry& e, const std::string& shown) {
    const FileSize now = file_size_of(e.stx);
    files.push_back(now);
    if (created_by_call(state, e.stx) || ns_of(e.stx.stx_ctime) <= state.start_ns) return;
    const FileSize* was = state.before ? state.before->find(now.device, now.inode) : nullptr;
    if (was != nullptr && now.counted > was->counted) return;  // grown: cut back past the cap
    if (changed.size() < kShownNames) changed.push_back(shown);
    ++changed_count;
  };
  count.unlistable = [&](const std::string& shown) { unlistable.push_back(shown); };
  walk_command_writes(state, count);
  KnownSizes after = known_of(std::move(files));
  const std::uint64_t total = total_of(after, published_bytes(state, &unlistable));
  if (total <= state.cap && unlistable.empty()) {
    keep_known(state.run_key, std::make_shared<const KnownSizes>(std::move(after)));
    return std::nullopt;
  }

  std::vector<std::string> removed;
  std::size_t removed_count = 0;
  std::vector<std::string> cut;
  std::size_t cut_count = 0;
  WalkVisitor take_back;
  take_back.file = [&](int dir_fd, const WalkEntry& e, const std::string& shown) {
    if (created_by_call(state, e.stx)) {
      if (::unlinkat(dir_fd, e.name.c_str(), 0) != 0) return;
      if (removed.size() < kShownNames) removed.push_back(shown);
      ++removed_count;
      return;
    }
    const FileSize* was = state.before ? state.before->find(device_of(e.stx), e.stx.stx_ino) : nullptr;
    if (was == nullptr || file_size_of(e.stx).counted <= was->counted) return;
    if (!cut_back(dir_fd, e, was->size)) return;
    if (cut.size() < kShownNames) cut.push_back(shown);
    ++cut_count;
  };
  take_back.left = [&](int dir_fd, const WalkEntry& e) {
    // A folder the call made goes with its content, when nothing older is
    // left in it.
    if (created_by_call(state, e.stx)) ::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR);
  };
  walk_command_writes(state, take_back);
  keep_known(state.run_key, std::make_shared<const KnownSizes>(list_command_writes(state)));

  cap_log()->warn("shell command passed the writable folder cap bytes={} removed={} cut={} unlistable={}", total,
                  removed_count, cut_count, unlistable.size());
  std::string note = fmt::format(
      "[the run folder held {} bytes after this command, more than its {} cap; the {} files it wrote were "
      "removed and cannot be published{}",
      total, bytes_text(state.cap), removed_count, removed.empty() ? "" : ": " + shown_list(removed, removed_count));
  if (cut_count > 0) {
    note += fmt::format("; the {} files it grew were cut back to the size they had before it: {}", cut_count,
                        shown_list(cut, cut_count));
  }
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

std::uint64_t counted_writable_bytes(const stdfs::path& run_dir, const stdfs::path& conversation_dir) {
  State state;
  open_writable_folders(state, run_dir, conversation_dir);
  // Without birth times nothing tells the conversation's additions from what
  // was there before the run: only the run folder counts then.
  if (!state.births) state.conversation.reset();
  std::vector<std::string> unlistable;
  const KnownSizes files = list_command_writes(state, &unlistable);
  const std::uint64_t total = total_of(files, published_bytes(state, &unlistable));
  if (!unlistable.empty()) throw Error(fmt::format("{} cannot be listed", unlistable.front()));
  return total;
}

}  // namespace norva::agent
