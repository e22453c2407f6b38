#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::fs {

inline constexpr std::size_t kDefaultMaxReadBytes = std::size_t{64} << 20;

inline constexpr std::filesystem::perms kDefaultFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;
// For credentials and anything else only the user may read.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// What a replaced file survives.
enum class Durability {
  // A crash of the program and a loss of power: the data and the folder entry
  // are flushed to disk (fsync) before and after the rename.
  PowerLoss,
  // A crash of the program only: write-then-rename without any fsync, so the
  // file is whole or absent in the page cache, but a power cut may lose it.
  // For records written once and cheap to lose, where the flushes would
  // dominate the cost.
  ProgramCrash,
};

// Replaces the file at `path` so that a crash at any moment leaves either the
// old or the new content, never a mix or an empty file: the data goes to a
// fresh temporary file ".<name>.tmp-<16 hex digits>" in the same folder (so
// the rename stays on one file system) and is renamed over the target; with
// Durability::PowerLoss the file is flushed to disk before the rename and the
// folder entry after it. The old file is never deleted first. Missing parent
// folders are created (see create_folders). The new file gets exactly `mode`
// (the umask does not apply), less group and other access when its folder is
// private, and the temporary file is created with it, so a secret is never
// readable by others even for a moment. On failure the temporary file is
// removed, the old file is untouched, and Error "cannot write <path>:
// <reason>" is thrown.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms mode = kDefaultFileMode,
                       Durability durability = Durability::PowerLoss);

// The temporary file of a replacement this process is writing at this moment
// (write_file_atomic, Folder::write_atomic), by its name: held from before the
// file is made until its name is gone (renamed over the target, or removed on
// failure), so a listing that meets the name while it is held knows it is
// norva's own, and one that meets it later finds it gone. Its names are
// random, so a name seen while held is no one else's.
class TemporaryInWriting {
 public:
  explicit TemporaryInWriting(std::string name);
  ~TemporaryInWriting();
  TemporaryInWriting(const TemporaryInWriting&) = delete;
  TemporaryInWriting& operator=(const TemporaryInWriting&) = delete;
  // Holds `name` in place of the one held before.
  void rename(std::string name);

 private:
  std::string name_;
};

// Whether `name` is the temporary file of a replacement this process is
// writing now.
bool is_temporary_in_writing(std::string_view name);

// Whether a write's error text says the disk (or the user's quota on it) is
// full: it carries the system's text for ENOSPC or EDQUOT.
bool is_disk_full_error(std::string_view error_text);

// Appends `data` to the file at `path`, creating it (and its missing
// folders) when missing. A link at the last component is not followed, and
// anything but a regular file with one link is refused. Throws Error
// "cannot write <path>: <reason>".
void append_file(const std::filesystem::path& path, std::string_view data,
                 std::filesystem::perms mode = kDefaultFileMode);

// Creates (or truncates) the file at `path` in an existing folder, for data
// written in pieces, and returns its descriptor, which the caller owns. A
// link at the last component is not followed. Throws Error "cannot write
// <path>: <reason>".
int create_file_for_writing(const std::filesystem::path& path, std::filesystem::perms mode = kDefaultFileMode);

// Inside a folder a FolderGuard guards (util/beneath.h), write_file_atomic,
// append_file, create_folders, read_file and read_file_if_exists follow no
// link and reach nothing but regular files and folders beneath it;
// create_file_for_writing replaces what held the name instead of truncating.

// Creates `folder` and its missing parents. A folder made inside a private
// folder (one without group or other access) is private too (0700), so what
// norva keeps under its home stays the user's own. Throws std::filesystem's
// error on failure.
void create_folders(const std::filesystem::path& folder);
// The same, with the failure's code in `ec` (cleared on success) instead of
// thrown: the drop-in for std::filesystem::create_directories(folder, ec).
void create_folders(const std::filesystem::path& folder, std::error_code& ec) noexcept;

// Makes `root` private to the user: created 0700 when missing; it and every
// folder below lose group and other access, and so do the files below.
// Symbolic links are neither followed nor changed. Problems are logged,
// never thrown.
void make_private_tree(const std::filesystem::path& root);

// Removes the temporary files a write_file_atomic into `folder` left behind
// when the program died between creating and renaming them. Without a
// `min_age`, only call it on a folder no other writer is using at the moment;
// with one, a temporary file modified more recently than that is kept, as it
// may belong to a write still in progress. Returns how many were removed;
// problems are logged, never thrown.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::chrono::seconds min_age = std::chrono::seconds(0));

// Reads a whole file. The size is checked before anything is read, and again
// while reading (for files that grow or report no size), so a huge file can't
// exhaust memory. Throws Error "cannot read <path>: <reason>", or
// "cannot read <path>: file is larger than <max_bytes> bytes".
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kDefaultMaxReadBytes);

// As read_file, but a missing file (or a missing folder on the way) gives
// nothing instead of an error.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes = kDefaultMaxReadBytes);

// Renames `from` to `to`, replacing what holds `to`. Inside a guarded folder
// that holds both, beneath its descriptor: neither folder on the way is
// followed. Throws Error "cannot rename <from> to <to>: <reason>".
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `path` is `folder` or lies below it, compared component by
// component as written ("/a/bc" does not lie within "/a/b"; a trailing
// separator of `folder` counts for nothing). Nothing is resolved: give
// both in the same form (absolute and normal, or canonical). An empty
// folder holds nothing.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);
// Whether `path` lies within any of `folders`.
bool lies_within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

namespace detail {
// Runs between the complete, flushed write of the temporary file and the
// rename, so a test can end the process there and prove that nothing is lost.
void set_before_rename_hook_for_testing(std::function<void()> hook);
// Has every write to a path for which `failure` gives an errno (0: none)
// fail with it, as a full disk would: write_file_atomic, append_file,
// create_file_for_writing, and create_folders for a folder not made yet.
// An empty function ends it.
void set_write_failure_for_testing(std::function<int(const std::filesystem::path&)> failure);
// Runs as read_file(_if_exists) starts, with the path, so a test can hold a
// read where a slow disk would.
void set_before_read_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace norva::fs
