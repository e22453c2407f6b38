#include "util/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/descriptor.h"
#include "util/error.h"

namespace norva::fs {
namespace {

constexpr unsigned kWalkFields = STATX_BASIC_STATS | STATX_BTIME;
// Levels whose descriptors stay open during a walk; deeper, a folder is left
// by its "..".
constexpr std::size_t kOpenLevels = 64;

bool stat_at(int dir_fd, const char* name, struct statx& out) {
  return ::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kWalkFields, &out) == 0;
}

bool is_dir(const struct statx& stx) { return S_ISDIR(stx.stx_mode); }

// The bytes of one read of a folder's entries.
constexpr std::size_t kListingChunk = 32 * 1024;

// One entry as getdents64 gives it.
struct Dirent64 {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// A mode given for a walk, and the folder's own descriptor (O_PATH) to give
// it back on.
struct ModeRestore {
  UniqueFd fd;
  std::optional<mode_t> mode;
  void give_back() {
    if (mode && fd.get() >= 0) chmod_descriptor(fd.get(), *mode);
    mode.reset();
    fd.reset();
  }
};

// A folder of the walk: its descriptor (or none, while a deeper one is open),
// its identity and the names of the subfolders still to enter.
struct Frame {
  UniqueFd fd;
  int borrowed = -1;  // the walk's root, not owned
  dev_t device = 0;
  ino_t inode = 0;
  WalkEntry self;
  std::string shown;  // its path below the walk's root
  std::vector<std::string> folders;
  std::size_t next = 0;
  ModeRestore restore;  // made listable for the walk
  int get() const { return borrowed >= 0 ? borrowed : fd.get(); }
};

// A folder of the user's own whose mode keeps the user from listing or
// searching it. Root passes every mode.
bool locked_to_owner(const struct statx& stx) {
  const uid_t self = ::geteuid();
  return self != 0 && stx.stx_uid == self && (stx.stx_mode & S_IRWXU) != S_IRWXU;
}

// Opens folder `entry` beneath `dir_fd` for a walk; a folder of the user's
// own that its mode keeps closed is given u+rwx first, through a descriptor
// of the folder stated (O_PATH, no link followed), never through its name,
// which a link swapped in could lead elsewhere a moment later; its mode is
// given back on that descriptor when the walk leaves it.
int open_for_walk(int dir_fd, const WalkEntry& entry, ModeRestore& restore) {
  if (!locked_to_owner(entry.stx)) {
    return ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  const int path_fd = ::openat(dir_fd, entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return -1;
  UniqueFd held(path_fd);
  struct stat st {};
  if (::fstat(path_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != entry.stx.stx_ino ||
      st.st_dev != makedev(entry.stx.stx_dev_major, entry.stx.stx_dev_minor)) {
    errno = ENOENT;
    return -1;
  }
  const mode_t mode = entry.stx.stx_mode & 07777;
  if (chmod_descriptor(path_fd, mode | S_IRWXU)) {
    restore.mode = mode;
    restore.fd = std::move(held);
  }
  return ::openat(restore.fd.get() >= 0 ? restore.fd.get() : path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Reads the folder open at `fd` (through a description of its own, so the
// caller's offset stays) in chunks, handing each entry but "." and ".." to
// `each` as it comes; false when the listing failed part way.
template <typename Each>
bool read_folder(int fd, Each&& each) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  UniqueFd listing(own);
  alignas(8) char buffer[kListingChunk];
  while (true) {
    const long got = ::syscall(SYS_getdents64, own, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
      at += entry->length;
      const std::string_view name = entry->name;
      if (name == "." || name == "..") continue;
      each(name);
    }
  }
}

}  // namespace

bool chmod_descriptor(int fd, mode_t mode) {
  // fchmodat2 with AT_EMPTY_PATH (Linux 6.6) changes the file the descriptor
  // holds, an O_PATH one too; before it, /proc's link to the descriptor
  // does, which leads to that file and no other.
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452;
#endif
  if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
  return ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode) == 0;
}

EntryType entry_type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

int list_entries(int dir_fd, std::vector<FolderEntry>& out, std::size_t max_entries) {
  // A description of its own: a listing moves the offset it reads from.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  std::size_t listed = 0;
  errno = 0;
  while (listed < max_entries) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::Other;
    switch (entry->d_type) {
      case DT_REG: type = EntryType::File; break;
      case DT_DIR: type = EntryType::Folder; break;
      case DT_LNK: type = EntryType::Link; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = entry_type_of(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back({std::string(name), type});
    ++listed;
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  return err;
}

void walk_beneath(int root_fd, const std::function<bool(const WalkEntry&)>& skip_at_root,
                  const WalkVisitor& visitor) {
  std::vector<Frame> frames;
  // Reads the frame's folder: its files visited, its subfolders noted.
  const auto enter = [&](Frame frame, int parent_fd) {
    bool whole = true;
    const bool at_root = frames.empty();
    const int fd = frame.get();
    const bool read = read_folder(fd, [&](std::string_view name) {
      WalkEntry entry;
      entry.name = std::string(name);
      if (!stat_at(fd, entry.name.c_str(), entry.stx)) {
        // Gone since it was listed is no fault; anything else hides it.
        if (errno != ENOENT) whole = false;
        return;
      }
      if (at_root && skip_at_root && skip_at_root(entry)) return;
      if (is_dir(entry.stx)) {
        frame.folders.push_back(std::move(entry.name));
      } else if (visitor.file) {
        visitor.file(fd, entry, frame.shown.empty() ? entry.name : frame.shown + "/" + entry.name);
      }
    });
    if ((!read || !whole) && visitor.unlistable) {
      visitor.unlistable(frame.shown.empty() ? "." : frame.shown, parent_fd, at_root ? nullptr : &frame.self);
    }
    frames.push_back(std::move(frame));
  };
  // The root too, when the user's own mode closes it.
  struct GiveBack {
    int fd = -1;
    std::optional<mode_t> mode;
    ~GiveBack() {
      if (mode) chmod_descriptor(fd, *mode);
    }
  } root_mode{root_fd, std::nullopt};
  if (struct statx stx {}; ::statx(root_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 && locked_to_owner(stx)) {
    if (chmod_descriptor(root_fd, (stx.stx_mode & 07777) | S_IRWXU)) root_mode.mode = stx.stx_mode & 07777;
  }
  Frame root;
  root.borrowed = root_fd;
  enter(std::move(root), -1);
  while (!frames.empty()) {
    Frame& current = frames.back();
    if (current.next < current.folders.size()) {
      WalkEntry entry;
      entry.name = std::move(current.folders[current.next++]);
      // Stated again: what the folder is as it is entered.
      if (!stat_at(current.get(), entry.name.c_str(), entry.stx) || !is_dir(entry.stx)) continue;
      const std::string shown = current.shown.empty() ? entry.name : current.shown + "/" + entry.name;
      if (visitor.folder && !visitor.folder(current.get(), entry, shown)) continue;
      ModeRestore restore;
      const int child = open_for_walk(current.get(), entry, restore);
      if (child < 0) {
        restore.give_back();
        if (visitor.unlistable) visitor.unlistable(shown, current.get(), &entry);
        continue;
      }
      Frame next;
      next.fd = UniqueFd(child);
      next.device = makedev(entry.stx.stx_dev_major, entry.stx.stx_dev_minor);
      next.inode = entry.stx.stx_ino;
      next.self = std::move(entry);
      next.shown = shown;
      next.restore = std::move(restore);
      // Deep down, only the innermost folders keep a descriptor.
      if (frames.size() > kOpenLevels && current.borrowed < 0) {
        const int parent_fd = current.get();
        enter(std::move(next), parent_fd);
        frames[frames.size() - 2].fd.reset();
      } else {
        enter(std::move(next), current.get());
      }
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
        throw Error(fmt::format("the folder {} changed while it was walked", done.shown));
      }
      parent.fd = UniqueFd(up);
    }
    done.fd.reset();
    done.restore.give_back();
    if (visitor.left) visitor.left(parent.get(), done.self);
  }
}

}  // namespace norva::fs
