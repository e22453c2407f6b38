#include "util/folder_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::fs {
namespace {

namespace stdfs = std::filesystem;

void touch(const stdfs::path& path) { std::ofstream(path) << "x"; }

TEST(FolderWatchTest, EachKindOfChangeEndsTheQuietOfWhoeverAskedForIt) {
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / "a");
  touch(dir.path() / "a" / "file");
  const struct {
    const char* name;
    std::uint32_t changes;
    void (*change)(const stdfs::path&);
    bool seen;
  } kCases[] = {
      {"a name made", FolderWatch::Names, [](const stdfs::path& a) { touch(a / "new"); }, true},
      {"a name removed", FolderWatch::Names, [](const stdfs::path& a) { stdfs::remove(a / "file"); }, true},
      {"the folder renamed", FolderWatch::Names,
       [](const stdfs::path& a) { stdfs::rename(a, a.parent_path() / "moved"); }, true},
      {"a file written, names only", FolderWatch::Names,
       [](const stdfs::path& a) { std::ofstream(a / "file", std::ios::app) << "more"; }, false},
      {"a file written, contents too", FolderWatch::Names | FolderWatch::Contents,
       [](const stdfs::path& a) { std::ofstream(a / "file", std::ios::app) << "more"; }, true},
      {"a mode changed, names only", FolderWatch::Names,
       [](const stdfs::path& a) { stdfs::permissions(a / "file", stdfs::perms::owner_read); }, false},
      {"a mode changed, modes too", FolderWatch::Names | FolderWatch::Modes,
       [](const stdfs::path& a) { stdfs::permissions(a / "file", stdfs::perms::owner_read); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir round;
    const stdfs::path folder = round.path() / "a";
    stdfs::create_directories(folder);
    touch(folder / "file");
    FolderWatch watch(c.changes);
    ASSERT_TRUE(watch.add(folder));
    EXPECT_TRUE(watch.quiet());
    c.change(folder);
    EXPECT_EQ(watch.quiet(), !c.seen);
  }
}

TEST(FolderWatchTest, AWatchedFileRenamedOverIsSeenAndAMissingFolderIsNeverQuiet) {
  testing::TempDir dir;
  touch(dir.path() / "config");
  const int fd = ::open((dir.path() / "config").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FolderWatch file;
  ASSERT_TRUE(file.add_file(fd));
  ::close(fd);
  EXPECT_TRUE(file.quiet());
  touch(dir.path() / "config.new");
  stdfs::rename(dir.path() / "config.new", dir.path() / "config");  // as git writes it
  EXPECT_FALSE(file.quiet());

  FolderWatch missing;
  EXPECT_FALSE(missing.add(dir.path() / "nothing-here"));
  EXPECT_FALSE(missing.quiet());
}

// Removing a big watched tree floods the kernel's queue, which then says
// only that events were lost: that concerns the watches of that time, not a
// watch made after it.
TEST(FolderWatchTest, EventsLostBeforeAWatchWasMadeDoNotEndItsQuiet) {
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  testing::TempDir dir;
  const stdfs::path busy = dir.path() / "busy";
  const stdfs::path calm = dir.path() / "calm";
  stdfs::create_directories(busy);
  stdfs::create_directories(calm);
  FolderWatch earlier;
  ASSERT_TRUE(earlier.add(busy));
  for (int i = 0; i <= queued; ++i) touch(busy / std::to_string(i));

  FolderWatch later;
  ASSERT_TRUE(later.add(calm));
  EXPECT_TRUE(later.quiet());
  EXPECT_FALSE(earlier.quiet());
  touch(calm / "new");
  EXPECT_FALSE(later.quiet());
}

}  // namespace
}  // namespace norva::fs
