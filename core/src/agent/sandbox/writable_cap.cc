#include "agent/sandbox/writable_cap.h"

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
