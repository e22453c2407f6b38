#include "util/beneath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

void write_plain(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string read_plain(const stdfs::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// A run folder inside a conversation folder, and a folder outside both
// holding a secret and a file that must stay as it is.
struct Layout {
  testing::TempDir root;
  stdfs::path conversation = root.path() / "conversation";
  stdfs::path run = conversation / "turn-02";
  stdfs::path outside = root.path() / "outside";
  stdfs::path secret = outside / "auth.json";
  stdfs::path profile = outside / "bashrc";

  Layout() {
    stdfs::create_directories(run / "tools" / "step-001-call-01-search");
    stdfs::create_directories(conversation / "turn-01");
    write_plain(secret, "CANARY-KEY");
    write_plain(profile, "# profile\n");
  }
};

// What a sandboxed command could have planted, and the path norva then
// reaches.
struct PlantCase {
  const char* name;
  std::function<void(const Layout&)> plant;
  stdfs::path (*target)(const Layout&);
  const char* reason;  // in the refusal's message
};

std::vector<PlantCase> plant_cases() {
  return {
      {"link at the last component",
       [](const Layout& l) { stdfs::create_symlink(l.secret, l.conversation / "turn-01" / "report.md"); },
       [](const Layout& l) { return l.conversation / "turn-01" / "report.md"; }, "is a symbolic link"},
      {"link at a folder component",
       [](const Layout& l) { stdfs::create_symlink(l.outside, l.run / "tools" / "step-001-call-01-search" / "stats"); },
       [](const Layout& l) { return l.run / "tools" / "step-001-call-01-search" / "stats" / "auth.json"; },
       "is a symbolic link"},
      {"FIFO", [](const Layout& l) { ASSERT_EQ(::mkfifo((l.run / "run.json").c_str(), 0644), 0); },
       [](const Layout& l) { return l.run / "run.json"; }, "not a regular file"},
      {"hard-linked file",
       [](const Layout& l) {
         // A second name in the same folder tree stands for one elsewhere.
         write_plain(l.run / "elsewhere.txt", "CANARY-KEY");
         stdfs::create_hard_link(l.run / "elsewhere.txt", l.run / "report.md");
       },
       [](const Layout& l) { return l.run / "report.md"; }, "more than one hard link"},
      {"swapped folder",
       [](const Layout& l) {
         stdfs::rename(l.run, l.conversation / "turn-02.moved");
         stdfs::create_symlink(l.outside, l.run);
       },
       [](const Layout& l) { return l.run / "auth.json"; }, "was moved or replaced"},
  };
}

class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_openat2_for_testing(GetParam()); }
  void TearDown() override { detail::set_openat2_for_testing(true); }
};

TEST_P(BeneathTest, PlantedNamesAreRefusedForReadingAndWritingWithThePathNamed) {
  for (const PlantCase& c : plant_cases()) {
    SCOPED_TRACE(c.name);
    Layout l;
    FolderGuard conversation(l.conversation);
    FolderGuard run(l.run);
    c.plant(l);
    const stdfs::path target = c.target(l);
    const auto message = [](const std::function<void()>& action) {
      try {
        action();
      } catch (const Error& e) {
        return std::string(e.what());
      }
      return std::string("(no error)");
    };
    const std::string read = message([&] { (void)read_file_if_exists(target); });
    EXPECT_THAT(read, HasSubstr("cannot read " + target.string()));
    EXPECT_THAT(read, HasSubstr(c.reason));
    const std::string appended = message([&] { append_file(target, "RAN-OUTSIDE\n"); });
    const std::string replaced = message([&] { write_file_atomic(target, "forged"); });
    EXPECT_THAT(appended, HasSubstr("cannot write " + target.string()));
    EXPECT_THAT(appended, HasSubstr(c.reason));
    if (std::string_view(c.name) == "link at the last component" || std::string_view(c.name) == "FIFO" ||
        std::string_view(c.name) == "hard-linked file") {
      // A replacing write takes the name over and follows nothing.
      EXPECT_EQ(replaced, "(no error)");
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    } else {
      EXPECT_THAT(replaced, HasSubstr("cannot write " + target.string()));
      EXPECT_THAT(replaced, HasSubstr(c.reason));
    }
    // Nothing outside was read, changed or added to.
    EXPECT_EQ(read_plain(l.secret), "CANARY-KEY");
    EXPECT_EQ(read_plain(l.profile), "# profile\n");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(l.outside), stdfs::directory_iterator()), 2);
  }
}

TEST_P(BeneathTest, PlainRecordsAreReadWrittenAndAppendedBeneathTheGuard) {
  Layout l;
  FolderGuard run(l.run);
  write_file_atomic(l.run / "llm" / "001.request.json", "{}");
  EXPECT_EQ(read_file_if_exists(l.run / "llm" / "001.request.json"), "{}");
  append_file(l.run / "tools" / "step-001-call-01-search" / "stats" / "search.jsonl", "a\n");
  append_file(l.run / "tools" / "step-001-call-01-search" / "stats" / "search.jsonl", "b\n");
  EXPECT_EQ(read_file(l.run / "tools" / "step-001-call-01-search" / "stats" / "search.jsonl"), "a\nb\n");
  EXPECT_EQ(read_file_if_exists(l.run / "missing" / "report.md"), std::nullopt);
  create_folders(l.run / "site_media" / "image");
  EXPECT_TRUE(stdfs::is_directory(l.run / "site_media" / "image"));
  check_guarded_folder(l.run);
}

// Moves the guarded run folder away and puts a new one at its path: the
// check names it moved or replaced, and no write reaches either folder.
void expect_a_swap_refused(const Layout& l) {
  stdfs::rename(l.run, l.conversation / "turn-02.moved");
  stdfs::create_directories(l.run);
  EXPECT_THAT([&] { check_guarded_folder(l.run); },
              ::testing::ThrowsMessage<Error>(HasSubstr(l.run.string() + " was moved or replaced")));
  EXPECT_THROW(write_file_atomic(l.run / "run.json", "{}"), Error);
  EXPECT_FALSE(stdfs::exists(l.run / "run.json"));
  EXPECT_FALSE(stdfs::exists(l.conversation / "turn-02.moved" / "run.json"));
}

TEST_P(BeneathTest, AFolderSwappedForAnotherRealFolderStopsTheRun) {
  Layout l;
  FolderGuard run(l.run);
  expect_a_swap_refused(l);
}

// A guard of a folder just opened at its path takes that open as its
// scope's one look there; every check after it looks again, and outside a
// scope the first one does.
TEST_P(BeneathTest, AGuardOfAFolderJustOpenedTakesTheOpenAsItsScopesOneLook) {
  for (const bool in_scope : {true, false}) {
    SCOPED_TRACE(in_scope ? "in a scope" : "outside a scope");
    Layout l;
    std::optional<FolderCheckScope> scope;
    if (in_scope) scope.emplace();
    FolderGuard run(Folder::open(l.run));
    if (in_scope) {
      EXPECT_NO_THROW(check_guarded_folder(l.run));
    }
    expect_a_swap_refused(l);
  }
}

// A step of the loop (a FolderCheckScope) finds the run folder at its path
// once and holds the folders its records go into: what it writes after a
// swap lands in the folders norva made or nowhere, never through a link,
// and the check after a tool call still sees the swap.
TEST_P(BeneathTest, AStepWritesBeneathTheFoldersItHoldsAndFollowsNothingPlantedSince) {
  const struct {
    const char* name;
    void (*change)(const Layout&);
    bool written_at_path;  // the second record is at its path afterwards
    const char* refusal;   // of the second write, when refused
    bool swapped;          // check_guarded_folder then fails
  } cases[] = {
      {"nothing changed", [](const Layout&) {}, true, nullptr, false},
      {"a held folder removed",
       [](const Layout& l) { stdfs::remove_all(l.run / "tools" / "step-001-call-01-search" / "stats"); }, true,
       nullptr, false},
      {"a held folder removed and a link put in its place",
       [](const Layout& l) {
         stdfs::remove_all(l.run / "tools" / "step-001-call-01-search" / "stats");
         stdfs::create_symlink(l.outside, l.run / "tools" / "step-001-call-01-search" / "stats");
       },
       false, "is a symbolic link", false},
      {"the run folder moved and a link put in its place",
       [](const Layout& l) {
         stdfs::rename(l.run, l.conversation / "turn-02.moved");
         stdfs::create_symlink(l.outside, l.run);
       },
       false, nullptr, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Layout l;
    FolderGuard run(l.run);
    const stdfs::path stats = l.run / "tools" / "step-001-call-01-search" / "stats";
    {
      const FolderCheckScope step;
      write_file_atomic(stats / "first.json", "1");
      k.change(l);
      if (k.refusal != nullptr) {
        EXPECT_THAT([&] { write_file_atomic(stats / "auth.json", "FORGED"); },
                    ::testing::ThrowsMessage<Error>(HasSubstr(k.refusal)));
      } else {
        write_file_atomic(stats / "auth.json", "2");
      }
      if (k.swapped) {
        EXPECT_THAT([&] { check_guarded_folder(l.run); },
                    ::testing::ThrowsMessage<Error>(HasSubstr(l.run.string() + " was moved or replaced")));
      } else {
        check_guarded_folder(l.run);
      }
    }
    EXPECT_EQ(read_plain(l.secret), "CANARY-KEY");  // outside/auth.json
    EXPECT_FALSE(stdfs::exists(l.outside / "first.json"));
    if (k.written_at_path) {
      EXPECT_EQ(read_plain(stats / "auth.json"), "2");
    }
    if (k.swapped) {
      // Written into the folder norva made, where it went.
      EXPECT_EQ(read_plain(l.conversation / "turn-02.moved" / "tools" / "step-001-call-01-search" / "stats" /
                           "auth.json"),
                "2");
      // The next step finds the swap at its first record.
      const FolderCheckScope next;
      EXPECT_THROW(write_file_atomic(stats / "auth.json", "3"), Error);
    }
  }
}

TEST_P(BeneathTest, AFolderHandleRefusesNamesLeavingIt) {
  Layout l;
  const Folder run = Folder::open(l.run);
  EXPECT_THAT([&] { (void)run.read_if_exists("../turn-01/report.md"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("leaves " + l.run.string())));
  EXPECT_THAT([&] { run.write_atomic("/etc/passwd", "x"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("is not a path inside")));
  stdfs::create_symlink(l.outside, l.root.path() / "link");
  EXPECT_THAT([&] { (void)Folder::open(l.root.path() / "link"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("is a symbolic link")));
}

// A guard of an identity norva recorded earlier (read back after a restart)
// holds the folder to it: the folder itself passes, one put in its place, a
// link or nothing at the path fails every read and write.
TEST_P(BeneathTest, AGuardOfARecordedIdentityRefusesWhatWasPutInItsPlace) {
  Layout l;
  write_plain(l.run / "report.md", "the answer");
  const FolderIdentity recorded = Folder::open(l.run).identity();
  {
    FolderGuard guard(l.run, recorded);
    EXPECT_EQ(read_file(l.run / "report.md"), "the answer");
  }
  stdfs::rename(l.run, l.conversation / "turn-02.real");
  const struct {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"another real folder", [&] { write_plain(l.run / "report.md", "CANARY-KEY"); }},
      {"a link to the real one", [&] { stdfs::create_symlink(l.conversation / "turn-02.real", l.run); }},
      {"nothing", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(l.run, ec);
    c.put();
    FolderGuard guard(l.run, recorded);
    EXPECT_THAT([&] { (void)read_file_if_exists(l.run / "report.md"); },
                ::testing::ThrowsMessage<Error>(HasSubstr(l.run.string() + " was moved or replaced")));
    EXPECT_THAT([&] { (void)list_folder(l.run / "llm"); },
                ::testing::ThrowsMessage<Error>(HasSubstr("was moved or replaced")));
    EXPECT_THROW(write_file_atomic(l.run / "run.json", "{}"), Error);
  }
  EXPECT_EQ(read_plain(l.conversation / "turn-02.real" / "report.md"), "the answer");
}

// Renames, listings and looks at a name beneath a guarded folder follow no
// link on the way: a `.part` file's folder swapped for a link outside stays
// out of reach.
TEST_P(BeneathTest, RenamesListingsAndLooksFollowNoFolderOnTheWay) {
  Layout l;
  FolderGuard run(l.run);
  write_file_atomic(l.run / "site_media" / "v" / "video.mp4.part", "mp4");
  rename_file(l.run / "site_media" / "v" / "video.mp4.part", l.run / "site_media" / "v" / "video.mp4");
  EXPECT_EQ(read_file(l.run / "site_media" / "v" / "video.mp4"), "mp4");
  const auto listed = list_folder(l.run / "site_media" / "v");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "video.mp4");
  EXPECT_EQ(stat_entry(l.run / "site_media" / "v" / "video.mp4")->size, 3u);
  EXPECT_EQ(list_folder(l.run / "missing"), std::nullopt);

  write_plain(l.outside / "video.mp4.part", "outside");
  stdfs::create_symlink(l.outside, l.run / "site_media" / "w");
  EXPECT_THAT([&] { rename_file(l.run / "site_media" / "w" / "video.mp4.part", l.run / "site_media" / "w" / "x.mp4"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("is a symbolic link")));
  EXPECT_THAT([&] { (void)list_folder(l.run / "site_media" / "w"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("is a symbolic link")));
  EXPECT_THAT([&] { (void)stat_entry(l.run / "site_media" / "w" / "video.mp4.part"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("is a symbolic link")));
  EXPECT_EQ(stat_entry(l.run / "site_media" / "w")->type, EntryType::Link);
  EXPECT_EQ(read_plain(l.outside / "video.mp4.part"), "outside");
  EXPECT_FALSE(stdfs::exists(l.outside / "x.mp4"));
}

// Guards end with their owners, and the one around a path is found however
// many the process made: the innermost, at one path the newest.
TEST(BeneathGuardTest, GuardsEndWithTheirOwnersAndTheInnermostNewestHolds) {
  Layout l;
  const std::size_t before = detail::guard_count_for_testing();
  {
    std::vector<FolderGuard> runs;
    for (int i = 0; i < 1000; ++i) runs.emplace_back(l.root.path() / fmt::format("run-{}", i), FolderIdentity{});
    EXPECT_EQ(detail::guard_count_for_testing(), before + 1000);
  }
  EXPECT_EQ(detail::guard_count_for_testing(), before);

  FolderGuard conversation(l.conversation);
  const FolderIdentity run_identity = Folder::open(l.run).identity();
  std::optional<FolderGuard> stale(std::in_place, l.run, FolderIdentity{});  // matches nothing
  EXPECT_THROW(check_guarded_folder(l.run), Error);
  {
    FolderGuard newer(l.run, run_identity);
    check_guarded_folder(l.run);
    write_file_atomic(l.run / "report.md", "answer");
    EXPECT_EQ(guarded_path(l.run / "report.md")->relative, "report.md");
  }
  EXPECT_THROW(check_guarded_folder(l.run), Error);
  stale.reset();
  // The conversation's guard holds the run folder's paths now.
  EXPECT_EQ(guarded_path(l.run / "report.md")->relative, stdfs::path("turn-02") / "report.md");
}

// Identities recorded before a restart: the same inode and birth time hold
// also when the device was numbered anew; without birth times the device
// must match.
TEST(BeneathGuardTest, AnIdentityMatchesByInodeAndBirthTime) {
  const FolderIdentity recorded{.device = 2049, .inode = 42, .birth_ns = 7};
  const struct {
    FolderIdentity found;
    bool matches;
  } cases[] = {
      {{2049, 42, 7}, true},  {{2050, 42, 7}, true},  {{2049, 43, 7}, false},
      {{2049, 42, 8}, false}, {{2049, 42, 0}, true},  {{2050, 42, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorded.matches(c.found), c.matches) << c.found.device << ":" << c.found.inode << ":" << c.found.birth_ns;
  }
}

TEST(BeneathGuardTest, WithoutAGuardNothingChangesButAppendsFollowNoFinalLink) {
  Layout l;
  stdfs::create_symlink(l.profile, l.run / "search.jsonl");
  EXPECT_THAT([&] { append_file(l.run / "search.jsonl", "x\n"); },
              ::testing::ThrowsMessage<Error>(HasSubstr("symbolic link")));
  EXPECT_EQ(read_plain(l.profile), "# profile\n");
}

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "ComponentWalk"; });

}  // namespace
}  // namespace norva::fs
