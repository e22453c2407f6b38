#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/folder_walk.h"
#include "util/fs.h"

// Files beneath a folder norva made, reached without following a link.
//
// A run folder (and the conversation folder around it) is writable by the
// agent's sandboxed commands, while norva, unconfined, reads and writes its
// own records there. A command could plant a symbolic link, a FIFO or a hard
// link where norva is about to read or write, or swap the whole folder for
// a link, so that norva reads a key into a model request or appends to
// ~/.bashrc. Everything here resolves names beneath the folder's descriptor
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, else one O_NOFOLLOW component at a time) and refuses a link or
// anything but a regular file or folder at any component, with an error that
// names the path.
namespace norva::fs {

// A folder's identity: its device and inode, and its birth time where the
// file system keeps one (0 otherwise).
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t birth_ns = 0;

  // Whether `found` is this folder: the same inode, and the same birth time
  // where both have one (a device renumbered since, after a restart,
  // changes nothing then), else the same device.
  bool matches(const FolderIdentity& found) const;
};

// What a name beneath a folder is, not followed.
struct EntryStat {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

// An open folder and the path it was opened at.
class Folder {
 public:
  // Opens the folder at `path`; its last component must be a folder, not a
  // link. Throws Error "cannot open <path>: <reason>".
  static Folder open(const std::filesystem::path& path);
  // As open, and throws Error "<path> was moved or replaced since norva made
  // it; nothing is read or written through it" when the folder found there
  // is not `expected`.
  static Folder open_expecting(const std::filesystem::path& path, FolderIdentity expected);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::filesystem::path& path() const { return path_; }
  FolderIdentity identity() const { return identity_; }
  int fd() const { return fd_; }

  // The paths below are relative to the folder and hold no "..".
  //
  // The content of a regular file with one link; nothing when a component is
  // missing. Never waits on a FIFO. Throws Error "cannot read <path>:
  // <reason>" for a link, a non-regular file, a file with more than one hard
  // link (another name of it may lie anywhere, outside the folder too) or a
  // file over max_bytes.
  std::optional<std::string> read_if_exists(const std::filesystem::path& relative,
                                            std::size_t max_bytes = kDefaultMaxReadBytes) const;
  // Replaces the file as write_file_atomic does, the temporary file and the
  // rename beneath the descriptor of its folder: a name taken by a link is
  // replaced, never followed. Missing folders on the way are made.
  // Throws Error "cannot write <path>: <reason>".
  void write_atomic(const std::filesystem::path& relative, std::string_view data,
                    std::filesystem::perms mode = kDefaultFileMode,
                    Durability durability = Durability::PowerLoss) const;
  // Appends to a regular file with one link, creating it when missing; with
  // Durability::PowerLoss the file (and, for a new one, its folder) is
  // flushed after. Throws Error "cannot write <path>: <reason>".
  void append(const std::filesystem::path& relative, std::string_view data,
              std::filesystem::perms mode = kDefaultFileMode,
              Durability durability = Durability::ProgramCrash) const;
  // A new, empty file at `relative` (its folders must exist), open for writing, for data written in
  // pieces: whatever held the name (a file, a link, a FIFO) is removed
  // first, never followed. The caller owns the descriptor. Throws Error
  // "cannot write <path>: <reason>".
  int create_file(const std::filesystem::path& relative, std::filesystem::perms mode = kDefaultFileMode) const;
  // Creates the missing folders of `relative` (private inside a private
  // folder, as create_folders does). Throws Error "cannot create folder
  // <path>: <reason>".
  void make_folders(const std::filesystem::path& relative) const;
  // Renames `from` to `to` (their folders must exist), each name reached
  // beneath this folder: whatever held `to` is replaced, nothing followed.
  // Throws Error "cannot rename <from> to <to>: <reason>".
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // The folder at `relative`, no link followed on the way or at its end;
  // nothing when a component is missing. Throws Error "cannot open <path>:
  // <reason>" for a link or anything but a folder there.
  std::optional<Folder> open_folder_if_exists(const std::filesystem::path& relative) const;
  // What is at `relative` (a link not followed); nothing when it is missing.
  // Throws Error "cannot read <path>: <reason>" when a folder on the way is
  // a link or no folder.
  std::optional<EntryStat> stat_if_exists(const std::filesystem::path& relative) const;
  // The folder's entries ("." and ".." left out), in the order listed.
  // Throws Error "cannot read <path>: <reason>".
  std::vector<FolderEntry> list() const;
  // A regular file with one link at `relative`, open for reading (the
  // caller owns the descriptor); -ENOENT when a component is missing.
  // Opening never waits on a FIFO. Throws Error "cannot read <path>:
  // <reason>" as read_if_exists does.
  int open_regular(const std::filesystem::path& relative) const;

 private:
  friend class GuardedFolders;
  friend struct HeldFolderAccess;
  friend class FolderGuard;
  Folder(std::filesystem::path path, int fd, FolderIdentity identity);
  // open_regular, non-blocking still, with what fstat told of the file.
  int open_regular_at(const std::filesystem::path& relative, struct stat* st) const;
  // A descriptor `owner` keeps open (a guard's), not closed by this Folder.
  Folder(std::filesystem::path path, int fd, FolderIdentity identity, std::shared_ptr<const void> owner);
  std::filesystem::path path_;
  int fd_ = -1;
  FolderIdentity identity_;
  std::shared_ptr<const void> owner_;
};

// While a FolderGuard lives, its folder is guarded: write_file_atomic,
// append_file, create_file_for_writing, create_folders, rename_file and
// read_file(_if_exists) on a path inside it go beneath the folder's
// descriptor as Folder does, and fail once the folder at its path is no
// longer the one guarded (moved, or swapped for a link). The innermost
// guarded folder around a path is the one used; at equal depth the newest
// guard. Finding it costs the same however many guards the process made:
// a guard is dropped with its owner (a run, and the background work that
// still writes into its folder).
class FolderGuard {
 public:
  // Creates the folder when missing and takes its identity now. Throws
  // Error when it cannot be created or opened.
  explicit FolderGuard(const std::filesystem::path& folder);
  // Guards the folder norva made earlier, as `expected` recorded it then
  // (read back after a restart, say), at the path as given (not also where
  // links on the way lead). Nothing is created or opened now: a folder that
  // is missing or not the one expected fails every read and write beneath
  // it.
  FolderGuard(const std::filesystem::path& folder, FolderIdentity expected);
  // Guards the folder `opened` is (Folder::open found it at its path just
  // now), its descriptor held from now on rather than opened again. Made
  // inside a FolderCheckScope, that open is the scope's look at the path,
  // and the first check_guarded_folder after it does not look again.
  explicit FolderGuard(Folder&& opened);
  FolderGuard(FolderGuard&&) noexcept;
  FolderGuard& operator=(FolderGuard&&) noexcept;
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard();

  FolderIdentity identity() const;
  const std::filesystem::path& path() const;

  struct Entry;

 private:
  std::unique_ptr<Entry> entry_;
};

// While one lives on a thread, each guarded folder is looked up at its path
// once (by its first read or write beneath it there, or by
// check_guarded_folder): the thread's later reads and writes beneath it go
// beneath the descriptor held, as they always do, without asking again
// whether the path still leads to it. What they reach is the folder norva
// made either way; a folder moved or replaced meanwhile is found at the
// next check_guarded_folder, which always looks, or in the next scope. The
// folders that the thread's writes go into beneath a guarded folder are held
// open with its guard (the newest few) and reached from there by the writes
// of later scopes too; one found removed is reached anew. A step of the
// agent's loop is one scope. Scopes on one thread nest: the outermost one
// counts.
class FolderCheckScope {
 public:
  FolderCheckScope();
  ~FolderCheckScope();
  FolderCheckScope(const FolderCheckScope&) = delete;
  FolderCheckScope& operator=(const FolderCheckScope&) = delete;

  struct Checked;

 private:
  std::unique_ptr<Checked> checked_;
};

// The guarded folder around `path` opened, with the path relative to it;
// nothing when no guarded folder holds the path. Throws Error "<folder> was
// moved or replaced since norva made it; nothing is read or written through
// it" when the guarded folder's path no longer leads to it.
struct GuardedPath {
  Folder folder;
  std::filesystem::path relative;  // empty for the folder itself
};
std::optional<GuardedPath> guarded_path(const std::filesystem::path& path);

// Throws Error "<folder> was moved or replaced since norva made it" when
// `folder` is guarded and its path no longer leads to the folder guarded.
void check_guarded_folder(const std::filesystem::path& folder);

// What one statx of `path` finds, its last component not followed: a
// folder's identity; nothing when nothing is there; a FolderIdentity{} (no
// inode, so it matches no folder) for a link or anything but a folder, or
// when it cannot be read.
std::optional<FolderIdentity> folder_identity_at(const std::filesystem::path& path);
std::optional<FolderIdentity> folder_identity_at(const char* path);

// The identity a statx result names (its birth time when the mask holds one).
FolderIdentity identity_of_statx(const struct statx& stx);

// The identity of `folder` (by its path as guarded) when this process made
// it and guards it now (FolderGuard(folder), the newest such guard); nothing
// otherwise.
std::optional<FolderIdentity> made_folder_identity(const std::filesystem::path& folder);

// The entries of the folder at `path`: beneath its guarded folder when it
// has one (no link followed on the way), else opened by its path with no
// link at its end; nothing when it is missing. Throws Error for a link or
// anything but a folder there, or a guarded folder moved or replaced.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path);

// What is at `path`, a link not followed, reached as list_folder reaches a
// folder; nothing when it is missing. Throws Error as list_folder does.
std::optional<EntryStat> stat_entry(const std::filesystem::path& path);

namespace detail {
// false: names are walked one component at a time as on a kernel without
// openat2; true (the default): openat2 is tried first (until the kernel or a
// seccomp filter refuses it once).
void set_openat2_for_testing(bool use);
// How many guards the process holds now.
std::size_t guard_count_for_testing();
}  // namespace detail

}  // namespace norva::fs
