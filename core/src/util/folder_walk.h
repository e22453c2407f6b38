#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// Folders read by their descriptors: the entries of one folder, and the tree
// beneath one. The file layer's Folder (util/beneath.h), the shell sandbox's
// cap on what commands wrote and its search for credential stores all list
// folders through here.
namespace norva::fs {

enum class EntryType { File, Folder, Link, Other };

// What a file of mode `mode` is.
EntryType entry_type_of(mode_t mode);

struct FolderEntry {
  std::string name;
  EntryType type = EntryType::Other;
};

// The entries of the folder open at `dir_fd` ("." and ".." left out), in the
// order listed, at most `max_entries` of them, appended to `out`. Read
// through a description of their own, so the caller's offset in the folder
// stays where it was; the types come from the listing, or from fstatat (no
// link followed) where the file system gives none. 0, or the errno of the
// open or read that failed (what was read before it stays in `out`).
int list_entries(int dir_fd, std::vector<FolderEntry>& out,
                 std::size_t max_entries = std::numeric_limits<std::size_t>::max());

// Changes the mode of the file open at `fd` (an O_PATH descriptor too),
// never through a name; false when it could not.
bool chmod_descriptor(int fd, mode_t mode);

// An entry of a walk, stated beneath its folder (statx, no link followed:
// the basic fields and the birth time where the file system has one).
struct WalkEntry {
  std::string name;
  struct statx stx {};
};

// What a walk tells of each entry.
struct WalkVisitor {
  // A file, link or anything but a folder, in the folder open at `dir_fd`;
  // `shown` is its path below the walk's root.
  std::function<void(int dir_fd, const WalkEntry& entry, const std::string& shown)> file;
  // A folder, in the folder open at `dir_fd`, before it is entered: false
  // leaves it out of the walk (nothing in it is visited, nor is it left).
  std::function<bool(int dir_fd, const WalkEntry& entry, const std::string& shown)> folder;
  // Leaving a folder (its content visited), from the folder around it.
  std::function<void(int dir_fd, const WalkEntry& entry)> left;
  // A folder that could not be listed (or not whole), by its path below the
  // walk's root ("." for the root), with the folder around it open at
  // `dir_fd` and its entry there (-1 and nothing for the root). A folder
  // listed part way is still left.
  std::function<void(const std::string& shown, int dir_fd, const WalkEntry* entry)> unlistable;
};

// Walks the tree below the folder open at `root_fd` (not owned; an O_PATH
// descriptor does), following
// no link, skipping the entries of the root itself that `skip_at_root`
// names. Each folder is read in chunks and its files visited as they come,
// so a walk holds the names of the subfolders still to enter, never a
// folder's whole listing; subfolders are entered once their folder has been
// read. A folder is left after its content. A folder of the user's own whose
// mode keeps the user from listing or searching it (u+rwx lacking) is given
// u+rwx for the walk (its mode given back when the walk leaves it); an entry
// that cannot be stated but is there makes its folder unlistable. Past 64
// levels only the innermost folders keep a descriptor: a folder is left by
// its "..", checked to be the folder it came from, so a tree of any depth
// (deeper than PATH_MAX too) is walked with a bounded count of descriptors.
// Throws Error "the folder <shown> changed while it was walked" when that
// check fails.
void walk_beneath(int root_fd, const std::function<bool(const WalkEntry&)>& skip_at_root,
                  const WalkVisitor& visitor);

}  // namespace norva::fs
