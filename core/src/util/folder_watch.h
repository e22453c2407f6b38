#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

// Whether folders changed since something was made from them, as the kernel
// tells it (inotify): what a search, a copy or a listing found holds until a
// folder it read has a name made, removed or moved, a file written or its
// mode changed, or is itself removed or moved. Checking costs one read of
// the process's one inotify descriptor, whatever the folders hold.
namespace norva::fs {

class FolderWatch {
 public:
  // What counts as a change of a watched folder.
  enum Changes : std::uint32_t {
    Names = 1,     // an entry made, removed, renamed; the folder itself removed or moved
    Contents = 2,  // a file in it written
    Modes = 4,     // an entry's mode, owner, links or times changed
  };

  explicit FolderWatch(std::uint32_t changes = Names);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches the folder open at `dir_fd` (any descriptor of it, O_PATH too).
  // Call it before reading the folder, so that nothing made after the read
  // goes unseen. False when the kernel refuses (its watch limit): the watch
  // is then never quiet.
  bool add(int dir_fd);
  // Watches the folder at `path` (a link is followed); false as above, or
  // when there is no folder there.
  bool add(const std::filesystem::path& path);
  // Watches the file open at `fd` itself: written, its mode or links
  // changed, removed or renamed over (as git writes its configuration).
  bool add_file(int fd);

  // True while no watched folder changed since it was added, and every add
  // succeeded. Once false, false for good.
  bool quiet();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norva::fs
