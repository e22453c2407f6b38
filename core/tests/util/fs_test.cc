#include "util/fs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"

namespace norva::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, ReplacesContentWithExactModeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  stdfs::permissions(dir.path(), stdfs::perms(0755));  // an open folder: the mode is exactly the one asked
  const stdfs::path target = dir.path() / "nested" / "deeper" / "tasks.json";
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  write_file_atomic(target, "first");
  ::umask(old_umask);
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);

  write_file_atomic(target, std::string("second\0with nul", 15), kPrivateFileMode);
  EXPECT_EQ(read_file(target), std::string("second\0with nul", 15));
  EXPECT_EQ(mode_of(target), 0600u);
  write_file_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(entries(target.parent_path()), ::testing::ElementsAre("tasks.json"));
}

TEST(PrivateTreeTest, FoldersAndRecordsUnderAPrivateFolderStayPrivate) {
  testing::TempDir dir;
  stdfs::permissions(dir.path(), stdfs::perms(0755));
  const stdfs::path home = dir.path() / ".norva";
  // As an earlier version left it: everything readable by all.
  const mode_t old_umask = ::umask(022);
  stdfs::create_directories(home / "app" / "runs");
  write_file_atomic(home / "app" / "tasks.json", "[]");
  write_file_atomic(dir.path() / "elsewhere.txt", "not norva's");
  stdfs::create_symlink(dir.path() / "elsewhere.txt", home / "app" / "link.txt");
  ASSERT_EQ(mode_of(home), 0755u);
  ASSERT_EQ(mode_of(home / "app" / "tasks.json"), 0644u);

  make_private_tree(home);
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "app"), 0700u);
  EXPECT_EQ(mode_of(home / "app" / "runs"), 0700u);
  EXPECT_EQ(mode_of(home / "app" / "tasks.json"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "elsewhere.txt"), 0644u);  // links are not followed

  // Made afterwards, under the private home, whatever the umask.
  write_file_atomic(home / "runs" / "r1" / "record.json", "{}");
  create_folders(home / "app" / "new" / "deeper");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(home / "runs"), 0700u);
  EXPECT_EQ(mode_of(home / "runs" / "r1"), 0700u);
  EXPECT_EQ(mode_of(home / "runs" / "r1" / "record.json"), 0600u);
  EXPECT_EQ(mode_of(home / "app" / "new" / "deeper"), 0700u);

  // A home that does not exist yet is created private.
  make_private_tree(dir.path() / "fresh" / ".norva");
  EXPECT_EQ(mode_of(dir.path() / "fresh" / ".norva"), 0700u);
}

// A write that fails halfway (here: the file-size limit, which makes write()
// fail with EFBIG once 4 KiB are written) must leave the old content and no
// stray temporary file. It runs in a child process so the limit stays there.
TEST(WriteFileAtomicTest, FailureMidWriteKeepsTheOldFile) {
  testing::TempDir dir;
  const stdfs::path target = dir.path() / "auth.json";
  write_file_atomic(target, "old content");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 1;
    try {
      write_file_atomic(target, std::string(1 << 20, 'x'));
    } catch (const Error& e) {
      code = std::string(e.what()).starts_with("cannot write " + target.string() + ": ") ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail, 2: wrong error text";
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("auth.json"));
}

TEST(WriteFileAtomicTest, UnwritableFolderFailsAndKeepsTheOldFile) {
  // A name the folder takes, whose temporary sibling is longer than a name may
  // be: the write fails before it touches the file, for root too.
  testing::TempDir dir;
  const stdfs::path target = dir.path() / std::string(240, 'n');
  { std::ofstream(target) << "old"; }
  ASSERT_EQ(read_file(target), "old");
  EXPECT_THAT([&] { write_file_atomic(target, "new"); },
              ThrowsMessage<Error>(StrEq("cannot write " + target.string() + ": File name too long")));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre(target.filename().string()));
}

TEST(WriteFileAtomicTest, CrashOnlyDurabilityStillReplacesWhole) {
  testing::TempDir dir;
  const stdfs::path target = dir.path() / "step.json";
  write_file_atomic(target, "first", kDefaultFileMode, Durability::ProgramCrash);
  write_file_atomic(target, "second", kPrivateFileMode, Durability::ProgramCrash);
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("step.json"));
}

TEST(RemoveStaleTempFilesTest, RemovesOnlyLeftoversOfTheCrashSafeReplace) {
  testing::TempDir dir;
  // A real leftover: the write escapes between writing and renaming, as a
  // crash would leave it.
  detail::set_before_rename_hook_for_testing([] { throw std::runtime_error("cut off"); });
  EXPECT_THROW(write_file_atomic(dir.path() / "notes.json", "x"), std::runtime_error);
  detail::set_before_rename_hook_for_testing({});
  ASSERT_EQ(entries(dir.path()).size(), 1u);
  ASSERT_THAT(entries(dir.path())[0], ::testing::StartsWith(".notes.json.tmp-"));

  const std::vector<std::string> stale = {".run.json.tmp-0123456789abcdef", ".a.tmp-ffffffffffffffff"};
  const std::vector<std::string> kept = {"run.json",
                                         ".run.json.tmp-0123456789ABCDEF",
                                         ".run.json.tmp-0123456789abcde",
                                         ".tmp-0123456789abcdef",
                                         "run.json.tmp-0123456789abcdef",
                                         ".x.tmp-0123456789abcdefg"};
  for (const auto& name : stale) write_file_atomic(dir.path() / name, "");
  for (const auto& name : kept) write_file_atomic(dir.path() / name, "");
  stdfs::create_directory(dir.path() / ".d.tmp-0123456789abcdef");
  EXPECT_EQ(remove_stale_temp_files(dir.path()), stale.size() + 1);
  std::vector<std::string> expected = kept;
  expected.push_back(".d.tmp-0123456789abcdef");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir.path()), expected);
  EXPECT_EQ(remove_stale_temp_files(dir.path() / "missing"), 0u);
}

// A replacement's temporary file is norva's own while it is being written,
// by its name alone: a name shaped like it, or the same name once the
// replacement is done, is no one's.
TEST(FsTest, AReplacementsTemporaryIsKnownOnlyWhileItIsWritten) {
  testing::TempDir dir;
  std::vector<std::string> seen;
  detail::set_before_rename_hook_for_testing([&] {
    for (const std::string& name : entries(dir.path())) {
      if (name.starts_with(".notes.json.tmp-")) seen.push_back(name);
    }
    for (const std::string& name : seen) EXPECT_TRUE(is_temporary_in_writing(name)) << name;
  });
  write_file_atomic(dir.path() / "notes.json", "[]");
  detail::set_before_rename_hook_for_testing({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(is_temporary_in_writing(seen[0]));
  EXPECT_FALSE(is_temporary_in_writing(".notes.json.tmp-0123456789abcdef"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"notes.json"});
}

TEST(RemoveStaleTempFilesTest, AMinimumAgeKeepsAWriteThatMayStillBeInProgress) {
  testing::TempDir dir;
  const stdfs::path fresh = dir.path() / ".run.json.tmp-0123456789abcdef";
  const stdfs::path old = dir.path() / ".notes.json.tmp-0123456789abcdef";
  write_file_atomic(fresh, "");
  write_file_atomic(old, "");
  stdfs::last_write_time(old, stdfs::file_time_type::clock::now() - std::chrono::minutes(11));
  EXPECT_EQ(remove_stale_temp_files(dir.path(), std::chrono::minutes(10)), 1u);
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre(fresh.filename().string()));
}

TEST(ReadFileTest, LimitIsCheckedBeforeAndWhileReading) {
  testing::TempDir dir;
  const stdfs::path file = dir.path() / "data.txt";
  write_file_atomic(file, std::string(100, 'a'));
  EXPECT_EQ(read_file(file, 100).size(), 100u);
  EXPECT_THAT([&] { read_file(file, 99); },
              ThrowsMessage<Error>(StrEq("cannot read " + file.string() + ": file is larger than 99 bytes")));
  // /proc files report size 0; the limit must still hold.
  EXPECT_THAT([&] { read_file("/proc/self/maps", 10); }, ThrowsMessage<Error>(HasSubstr("larger than 10 bytes")));
  EXPECT_FALSE(read_file("/proc/self/maps").empty());
}

TEST(ReadFileTest, MissingFilesAndFolders) {
  testing::TempDir dir;
  const stdfs::path missing = dir.path() / "nope" / "x.json";
  EXPECT_EQ(read_file_if_exists(missing), std::nullopt);
  EXPECT_THAT([&] { read_file(missing); },
              ThrowsMessage<Error>(StrEq("cannot read " + missing.string() + ": No such file or directory")));
  EXPECT_THAT([&] { read_file_if_exists(dir.path()); }, ThrowsMessage<Error>(HasSubstr("is a directory")));
}

// Containment as every caller needs it: whole components, a trailing
// separator of the folder ignored, an empty folder holding nothing.
TEST(LiesWithinTest, ComparesWholeComponents) {
  const struct {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/c", "/a/b", true},  {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false},    {"/a", "/a/b", false},     {"/a/b", "", false},
      {"a/b", "a", true},          {"/x/a/b", "/a", false},   {"/a/b/", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace norva::fs
