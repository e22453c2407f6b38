#include "agent/sandbox/write_bound.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/runs/run_folder.h"
#include "agent/runs/run_layout.h"
#include "agent/sandbox/sandbox_area.h"
#include "agent/sandbox/sandbox_bounds.h"
#include "agent/sandbox/shell_sandbox.h"
#include "util/descriptor.h"
#include "util/error.h"
#include "util/folder_walk.h"
#include "util/fs.h"
#include "util/log.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

auto bound_log() { return log::logger("norva_core::agent::shell"); }

// How often the counters are read while a command runs: a writer at 1 GB/s
// passes the bound by what it writes in that time and in the walk that
// confirms the bound (tens of megabytes where the task's folders are small;
// the benchmarks measure it).
constexpr auto kWatchEvery = 20ms;
// The runs whose figures are kept: the agent loop forgets its own when the
// run ends; runs called without it (tests, the command line) are dropped
// oldest first.
constexpr std::size_t kKeptRuns = 32;

// What a walk of the task's folders found.
struct Usage {
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
};

// The counters of one file system holding a writable folder.
struct Counters {
  std::int64_t free_bytes = 0;   // f_bfree: every write takes from it, root's too
  std::int64_t avail_bytes = 0;  // f_bavail: what an ordinary program may still take
  std::int64_t free_inodes = 0;
  std::int64_t total_bytes = 0;
  bool inodes = false;  // the file system counts inodes (btrfs does not)
};

std::optional<Counters> counters_of(const stdfs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const auto unit = static_cast<std::int64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  Counters out;
  out.free_bytes = static_cast<std::int64_t>(st.f_bfree) * unit;
  out.avail_bytes = static_cast<std::int64_t>(st.f_bavail) * unit;
  out.free_inodes = static_cast<std::int64_t>(st.f_ffree);
  out.total_bytes = static_cast<std::int64_t>(st.f_blocks) * unit;
  out.inodes = st.f_files != 0;
  return out;
}

// Counts what a walk visits: every name once, a file's blocks once whatever
// its names.
struct Tally {
  Usage usage;
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked;

  void add(const struct statx& stx) {
    ++usage.entries;
    if (!S_ISDIR(stx.stx_mode) && stx.stx_nlink > 1 &&
        !linked.insert({makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino}).second) {
      return;
    }
    usage.bytes += static_cast<std::int64_t>(stx.stx_blocks) * 512;
  }
};

void walk_counting(const stdfs::path& folder, const std::function<bool(const fs::WalkEntry&)>& skip, Tally& tally) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const fs::UniqueFd held(fd);
  fs::WalkVisitor visitor;
  visitor.file = [&](int, const fs::WalkEntry& entry, const std::string&) { tally.add(entry.stx); };
  visitor.folder = [&](int, const fs::WalkEntry& entry, const std::string&) {
    tally.add(entry.stx);
    return true;
  };
  try {
    fs::walk_beneath(fd, skip, visitor);
  } catch (const Error& e) {
    // A folder swapped while it was walked: what was counted stands.
    bound_log()->warn("the task's folders were not all counted: {}", e.what());
  }
}

// What commands can write in the task's folders, counted now.
Usage walk_task(const stdfs::path& run, const std::vector<stdfs::path>& writable) {
  Tally tally;
  if (writable.empty()) return tally.usage;
  const stdfs::path& top = writable.front();
  if (top != run) {
    // The conversation's records and its run folders are norva's (the
    // earlier turns are read-only to commands; this one is walked below).
    // As the view binds them (agent/sandbox/tool_view.cc): the folders the
    // conversation's record names, or every folder where it has none or
    // cannot be read.
    std::optional<std::set<std::string>> turns;
    struct stat record {};
    if (::lstat((top / kRunFoldersFile).c_str(), &record) == 0 && S_ISREG(record.st_mode)) {
      try {
        std::set<std::string> names;
        for (const auto& [name, identity] : read_run_folder_identities(fs::Folder::open(top))) names.insert(name);
        turns = std::move(names);
      } catch (const Error&) {
      }
    }
    const std::string own = run.filename().string();
    walk_counting(
        top,
        [&](const fs::WalkEntry& entry) {
          if (entry.name == own) return true;
          if (S_ISDIR(entry.stx.stx_mode)) return !turns || turns->contains(entry.name);
          return is_conversation_record(entry.name) && S_ISREG(entry.stx.stx_mode);
        },
        tally);
  }
  walk_counting(
      run,
      [](const fs::WalkEntry& entry) {
        const RunFolderEntry* record = run_folder_entry(entry.name);
        return record != nullptr && entry.name != "outputs";
      },
      tally);
  return tally.usage;
}

// What is known of one run.
struct RunLedger {
  std::vector<stdfs::path> writable;
  std::shared_future<Usage> figure;  // at the run's start
  // What the run's commands have taken since the figure, as far as known:
  // the last walk's, plus what the counters said of each call since (which
  // may be more than the commands took, never less).
  Usage taken;
};

std::mutex g_ledgers_mutex;
std::list<std::pair<std::string, std::shared_ptr<RunLedger>>> g_ledgers;  // guarded; newest first

std::shared_ptr<RunLedger> ledger_of(const stdfs::path& run, const std::vector<stdfs::path>& writable, bool make) {
  std::lock_guard lock(g_ledgers_mutex);
  for (auto it = g_ledgers.begin(); it != g_ledgers.end(); ++it) {
    if (it->first != run.native()) continue;
    g_ledgers.splice(g_ledgers.begin(), g_ledgers, it);
    return it->second;
  }
  if (!make) return nullptr;
  auto ledger = std::make_shared<RunLedger>();
  ledger->writable = writable;
  ledger->figure = std::async(std::launch::async, [run, writable] { return walk_task(run, writable); }).share();
  g_ledgers.emplace_front(run.native(), ledger);
  while (g_ledgers.size() > kKeptRuns) g_ledgers.pop_back();
  return ledger;
}

Usage operator-(const Usage& a, const Usage& b) { return {a.bytes - b.bytes, a.entries - b.entries}; }

std::string count_text(std::int64_t count) {
  std::string digits = std::to_string(count < 0 ? 0 : count);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

constexpr std::string_view kWhatToDo = "what it wrote stays in the task's folder; remove what is not needed";

// A note of the bound: its English, and its code of the shell family with
// sizes in bytes and counts as numbers, which the window says in its own
// units.
CodedText bound_note(std::string text, std::string_view code, nlohmann::ordered_json params) {
  return {std::move(text), Coded{std::string(code), std::move(params)}};
}

}  // namespace

std::uint64_t disk_reserve_bytes(std::uint64_t total_bytes) {
  return std::max<std::uint64_t>(sandbox_bound_values().disk_reserve_bytes, total_bytes / 100);
}

std::string disk_size_text(std::uint64_t bytes) {
  constexpr std::pair<std::uint64_t, const char*> kUnits[] = {{1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const auto& [size, unit] : kUnits) {
    if (bytes < size) continue;
    if (bytes % size == 0) return fmt::format("{} {}", bytes / size, unit);
    // One decimal, cut (not rounded up past a bound it did not reach).
    const std::uint64_t tenths = bytes * 10 / size;
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, unit);
  }
  return fmt::format("{} bytes", bytes);
}

std::uint64_t run_write_bound_bytes() { return sandbox_bound_values().writable_bytes; }
std::string run_write_bound_text() { return disk_size_text(run_write_bound_bytes()); }

RunWritesScope::RunWritesScope(const stdfs::path& run_dir) {
  std::error_code ec;
  run_dir_ = stdfs::canonical(run_dir, ec);
  if (ec) {
    run_dir_.clear();
    return;
  }
  ledger_of(run_dir_, sandbox_writable_dirs(run_dir_), true);
}

RunWritesScope::~RunWritesScope() {
  if (run_dir_.empty()) return;
  std::shared_ptr<RunLedger> gone;  // its figure is waited for outside the lock
  std::lock_guard lock(g_ledgers_mutex);
  for (auto it = g_ledgers.begin(); it != g_ledgers.end(); ++it) {
    if (it->first == run_dir_.native()) {
      gone = std::move(it->second);
      g_ledgers.erase(it);
      break;
    }
  }
}

struct WriteWatch::State {
  stdfs::path run;
  std::vector<stdfs::path> writable;
  std::shared_ptr<RunLedger> ledger;
  Usage figure;
  std::int64_t bound_bytes = 0;
  std::int64_t bound_entries = 0;

  // The file systems of the writable folders, by a folder on each.
  std::vector<stdfs::path> systems;
  std::vector<Counters> at_start;
  // From where the counters count what the call may have taken: the last
  // walk's, raised whenever free space comes back (another program's or the
  // command's own removal), so that room freed elsewhere never hides what
  // the command takes.
  std::vector<Counters> reference;
  Usage taken;  // the run's, as of the reference
  // Past which the command is ended: the run's bound, or what the run had
  // taken at the call's start where that was more (a command that writes
  // more is ended then; one that removes first may write what it freed).
  Usage limit;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mutex
  std::thread watcher;
  std::atomic<bool> ended{false};
  CodedText note;  // why it was ended; written by the watcher before `ended`

  Usage walk() { return walk_task(run, writable) - figure; }

  std::vector<Counters> read_counters() {
    std::vector<Counters> out;
    for (const stdfs::path& folder : systems) out.push_back(counters_of(folder).value_or(Counters{}));
    return out;
  }

  // What the counters say the call took since the reference, each raised
  // to where free space went back to.
  Usage taken_since_reference(const std::vector<Counters>& now) {
    Usage since;
    for (std::size_t i = 0; i < now.size() && i < reference.size(); ++i) {
      reference[i].free_bytes = std::max(reference[i].free_bytes, now[i].free_bytes);
      reference[i].free_inodes = std::max(reference[i].free_inodes, now[i].free_inodes);
      since.bytes += reference[i].free_bytes - now[i].free_bytes;
      if (now[i].inodes) since.entries += reference[i].free_inodes - now[i].free_inodes;
    }
    return since;
  }

  // The reserve's breach, if the disk has fallen below it while the call ran.
  std::optional<CodedText> below_reserve(const std::vector<Counters>& now) {
    for (std::size_t i = 0; i < now.size() && i < at_start.size(); ++i) {
      const auto reserve = disk_reserve_bytes(static_cast<std::uint64_t>(now[i].total_bytes));
      const auto free = static_cast<std::uint64_t>(std::max<std::int64_t>(now[i].avail_bytes, 0));
      if (now[i].avail_bytes < static_cast<std::int64_t>(reserve) && now[i].avail_bytes < at_start[i].avail_bytes) {
        return bound_note(
            fmt::format("the command was ended: the disk that holds the task's folder has {} free, less than the {} kept "
                        "free for the computer to work; {}",
                        disk_size_text(free), disk_size_text(reserve), kWhatToDo),
            "shell.ended_below_reserve", {{"free", free}, {"reserve", reserve}});
      }
    }
    return std::nullopt;
  }

  std::optional<CodedText> past_bound(const Usage& truth) const {
    if (truth.bytes > limit.bytes) {
      const auto taken = static_cast<std::uint64_t>(truth.bytes);
      const auto bound = static_cast<std::uint64_t>(bound_bytes);
      return bound_note(fmt::format("the command was ended: the run's commands have taken {} of the disk, more than "
                                    "the run's bound of {}; {}",
                                    disk_size_text(taken), disk_size_text(bound), kWhatToDo),
                        "shell.ended_past_bytes", {{"taken", taken}, {"bound", bound}});
    }
    if (truth.entries > limit.entries) {
      return bound_note(fmt::format("the command was ended: the run's commands have made {} files and folders, more "
                                    "than the run's bound of {}; {}",
                                    count_text(truth.entries), count_text(bound_entries), kWhatToDo),
                        "shell.ended_past_entries", {{"made", truth.entries}, {"bound", bound_entries}});
    }
    return std::nullopt;
  }

  void watch(const std::function<void()>& end) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, kWatchEvery, [&] { return stopping; });
      if (stopping) break;
      lock.unlock();
      const std::vector<Counters> now = read_counters();
      std::optional<CodedText> why = below_reserve(now);
      const Usage since = taken_since_reference(now);
      if (!why && (taken.bytes + since.bytes > limit.bytes || taken.entries + since.entries > limit.entries)) {
        // The counters say the bound may be passed: a walk says whether the
        // task's folders did grow by it.
        const std::vector<Counters> before = read_counters();
        const Usage truth = walk();
        why = past_bound(truth);
        taken = truth;
        reference = before;
      }
      lock.lock();
      if (why) {
        note = std::move(*why);
        ended = true;
        lock.unlock();
        end();
        return;
      }
    }
  }
};

WriteWatch::WriteWatch(const stdfs::path& run_dir, const std::vector<stdfs::path>& writable)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.run = run_dir;
  s.writable = writable;
  const SandboxBoundValues bounds = sandbox_bound_values();
  s.bound_bytes = static_cast<std::int64_t>(bounds.writable_bytes);
  s.bound_entries = static_cast<std::int64_t>(bounds.entries);
  std::set<dev_t> devices;
  for (const stdfs::path& folder : writable) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && devices.insert(st.st_dev).second) s.systems.push_back(folder);
  }
}

WriteWatch::~WriteWatch() {
  if (state_ && state_->watcher.joinable()) finish();
}

void WriteWatch::prepare() {
  State& s = *state_;
  if (s.writable.empty()) return;
  s.ledger = ledger_of(s.run, s.writable, true);
  s.figure = s.ledger->figure.get();
  {
    std::lock_guard lock(g_ledgers_mutex);
    s.taken = s.ledger->taken;
  }
  if (s.taken.bytes >= s.bound_bytes || s.taken.entries >= s.bound_entries) {
    // At the bound, as far as the counters told: what the run holds now
    // decides what this call may still write.
    s.taken = s.walk();
  }
  s.limit = {std::max(s.bound_bytes, s.taken.bytes), std::max(s.bound_entries, s.taken.entries)};
  s.at_start = s.read_counters();
  s.reference = s.at_start;
}

void WriteWatch::start(std::function<void()> end) {
  State& s = *state_;
  if (!s.ledger) return;
  s.watcher = std::thread([&s, end = std::move(end)] { s.watch(end); });
}

std::optional<CodedText> WriteWatch::finish() {
  State& s = *state_;
  if (!s.ledger) return std::nullopt;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.wake.notify_all();
  if (s.watcher.joinable()) s.watcher.join();
  Usage taken = s.taken;
  const Usage since = s.taken_since_reference(s.read_counters());
  taken.bytes += since.bytes;
  taken.entries += since.entries;
  if (s.ended) {
    std::lock_guard lock(g_ledgers_mutex);
    s.ledger->taken = taken;
    return s.note;
  }
  std::optional<CodedText> note;
  if (taken.bytes >= s.bound_bytes || taken.entries >= s.bound_entries) {
    // At the bound, as far as the counters tell: what is so decides what
    // the answer says.
    taken = s.walk();
    if (taken.bytes >= s.bound_bytes) {
      const auto bytes = static_cast<std::uint64_t>(taken.bytes);
      const auto bound = static_cast<std::uint64_t>(s.bound_bytes);
      note = bound_note(fmt::format("the run's commands have taken {} of the disk, its bound of {}: a command that "
                                    "writes more is ended; remove what is not needed",
                                    disk_size_text(bytes), disk_size_text(bound)),
                        "shell.bound_bytes_spent", {{"taken", bytes}, {"bound", bound}});
    } else if (taken.entries >= s.bound_entries) {
      note = bound_note(fmt::format("the run's commands have made {} files and folders, its bound of {}: a command "
                                    "that makes more is ended; remove what is not needed",
                                    count_text(taken.entries), count_text(s.bound_entries)),
                        "shell.bound_entries_spent", {{"made", taken.entries}, {"bound", s.bound_entries}});
    }
  }
  std::lock_guard lock(g_ledgers_mutex);
  s.ledger->taken = taken;
  return note;
}

bool WriteWatch::ended() const { return state_->ended; }

RunWrites run_writes_now(const stdfs::path& run_dir, const std::vector<stdfs::path>& writable) {
  std::error_code ec;
  const stdfs::path run = stdfs::canonical(run_dir, ec);
  if (ec) return {};
  const std::shared_ptr<RunLedger> ledger = ledger_of(run, writable, false);
  if (!ledger) return {};
  const Usage taken = walk_task(run, ledger->writable) - ledger->figure.get();
  return {taken.bytes, taken.entries};
}

namespace {

void sweep_area(const stdfs::path& area, bool started) {
  const int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const fs::UniqueFd held(fd);
  std::vector<fs::FolderEntry> entries;
  fs::list_entries(fd, entries);
  for (const fs::FolderEntry& entry : entries) {
    if (entry.name != "trash" && names_live_process(entry.name, started)) continue;
    remove_tree(fd, entry.name);
  }
  ::rmdir(area.c_str());  // when nothing is left in it
}

}  // namespace

void sweep_earlier_write_areas(const stdfs::path& runs_dir) {
  sweep_area(runs_dir / ".norva-set-aside", false);
  sweep_area(runs_dir / ".norva-overlay", true);
}

}  // namespace norva::agent
