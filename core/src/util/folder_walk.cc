#include "util/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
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

// The entries of the folder open at `fd`, each stated beneath it; false when
// the listing failed part way (what was read is kept).
bool stated_entries(int fd, std::vector<WalkEntry>& out) {
  std::vector<FolderEntry> names;
  const int err = list_entries(fd, names);
  for (FolderEntry& name : names) {
    WalkEntry item;
    item.name = std::move(name.name);
    if (stat_at(fd, item.name.c_str(), item.stx)) out.push_back(std::move(item));
  }
  return err == 0;
}

// A folder of the walk: its descriptor (or none, while a deeper one is open),
// its identity and the subfolders still to visit.
struct Frame {
  UniqueFd fd;
  int borrowed = -1;  // the walk's root, not owned
  dev_t device = 0;
  ino_t inode = 0;
  WalkEntry self;
  std::string shown;  // its path below the walk's root
  std::vector<WalkEntry> folders;
  std::size_t next = 0;
  std::optional<mode_t> restore_mode;  // made listable for the walk
  int get() const { return borrowed >= 0 ? borrowed : fd.get(); }
};

// Opens folder `entry` beneath `dir_fd` for a walk; a folder of the user's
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

}  // namespace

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
  const auto enter = [&](Frame frame) {
    std::vector<WalkEntry> entries;
    if (!stated_entries(frame.get(), entries)) {
      if (visitor.unlistable) visitor.unlistable(frame.shown.empty() ? "." : frame.shown);
    }
    for (WalkEntry& entry : entries) {
      if (frames.empty() && skip_at_root && skip_at_root(entry)) continue;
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
      next.fd = UniqueFd(child);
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
        throw Error(fmt::format("the folder {} changed while it was walked", done.shown));
      }
      parent.fd = UniqueFd(up);
    }
    done.fd.reset();
    if (done.restore_mode) ::fchmodat(parent.get(), done.self.name.c_str(), *done.restore_mode, 0);
    if (visitor.left) visitor.left(parent.get(), done.self);
  }
}

}  // namespace norva::fs
