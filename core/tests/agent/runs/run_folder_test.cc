#include "agent/runs/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/runs/notes.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

struct Conversation {
  testing::TempDir root;
  stdfs::path dir = root.path() / "20260101_000000_cats";
  stdfs::path run = dir / "turn-01_first";

  Conversation() {
    stdfs::create_directories(run);
    fs::write_file_atomic(dir / "conversation.json", "{}");
  }
};

// The identity taken at a run's start is kept in the conversation's
// run_folders.jsonl; a reader later (a restart) holds the folder to it.
TEST(RunFolderTest, TheRecordedIdentityHoldsReadersToTheFolderNorvaMade) {
  Conversation c;
  fs::write_file_atomic(c.run / "notes.json", R"([{"note_id":"n1","title":"kept"}])");
  const fs::FolderIdentity made = fs::Folder::open(c.run).identity();
  record_run_folder_identity(c.run, made);
  const auto record = nlohmann::json::parse(fs::read_file(c.dir / "run_folders.jsonl"));
  EXPECT_EQ(record.at("run"), "turn-01_first");
  EXPECT_EQ(record.at("inode"), static_cast<std::uint64_t>(made.inode));
  ASSERT_TRUE(recorded_run_folder_identity(c.run));
  EXPECT_TRUE(recorded_run_folder_identity(c.run)->matches(made));
  EXPECT_EQ(load_notes_json(c.run).size(), 1u);

  // A folder put in its place, holding forged notes: refused, with the error
  // every reader shows.
  stdfs::rename(c.run, c.dir / "turn-01_first.real");
  fs::write_file_atomic(c.run / "notes.json", R"([{"note_id":"n1","title":"FORGED"}])");
  EXPECT_TRUE(load_notes_json(c.run).empty());
  const auto guard = guard_run_folder(c.run);
  EXPECT_THAT([&] { check_run_folder(c.run); },
              ::testing::ThrowsMessage<Error>(HasSubstr(c.run.string() + " was moved or replaced since norva made it")));
}

// The record is the conversation's: once it has one, a folder it does not
// name, or names without the birth time the file system gives, is not the
// folder norva made, whoever emptied or rewrote the record while norva was
// stopped. A run starting now, whose folder this process made, is read
// before its line lands.
TEST(RunFolderTest, ARecordEmptiedOrRewrittenHoldsNoSwappedFolder) {
  const struct {
    const char* name;
    std::string record;  // DEV and INO: the folder there now
  } cases[] = {
      {"emptied", ""},
      {"naming other folders only", R"({"run":"turn-07_other","device":1,"inode":2,"birth_ns":3})" "\n"},
      {"naming the folder there without its birth time", R"({"run":"turn-01_first","device":DEV,"inode":INO})" "\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The folder there now is not the one norva made; nothing of the record
    // was read before (a restart).
    Conversation c;
    fs::write_file_atomic(c.run / "notes.json", R"([{"note_id":"n1","title":"FORGED"}])");
    const fs::FolderIdentity there = fs::Folder::open(c.run).identity();
    ASSERT_NE(there.birth_ns, 0) << "the test's file system gives no birth times";
    std::string record = k.record;
    if (const auto at = record.find("DEV"); at != std::string::npos) record.replace(at, 3, std::to_string(there.device));
    if (const auto at = record.find("INO"); at != std::string::npos) record.replace(at, 3, std::to_string(there.inode));
    fs::write_file_atomic(c.dir / "run_folders.jsonl", record);
    EXPECT_TRUE(load_notes_json(c.run).empty());
    const auto guard = guard_run_folder(c.run);
    EXPECT_THAT([&] { check_run_folder(c.run); },
                ::testing::ThrowsMessage<Error>(HasSubstr("was moved or replaced since norva made it")));
  }

  // A run starting in such a conversation: its folder is read while its
  // line is written.
  Conversation c;
  fs::write_file_atomic(c.dir / "run_folders.jsonl", "");
  const stdfs::path starting = c.dir / "turn-02_second";
  const fs::FolderGuard made(starting);
  fs::write_file_atomic(starting / "notes.json", R"([{"note_id":"n2","title":"new"}])");
  EXPECT_EQ(load_notes_json(starting).size(), 1u);
}

// The record is parsed once per process, and again only as far as it grew:
// lines appended since (by a later run, or another norva) are found, a
// record rewritten shorter is read anew, and a half-written last line is
// read again once its end lands.
TEST(RunFolderTest, IdentitiesAppendedOrRewrittenSinceTheFirstLookUpAreFound) {
  Conversation c;
  const auto line = [&](const stdfs::path& run) {
    const fs::FolderIdentity id = fs::Folder::open(run).identity();
    return nlohmann::json{{"run", run.filename().string()},
                          {"device", static_cast<std::uint64_t>(id.device)},
                          {"inode", static_cast<std::uint64_t>(id.inode)},
                          {"birth_ns", id.birth_ns}}
               .dump() +
           "\n";
  };
  const auto matches = [&](const stdfs::path& run) {
    const auto recorded = recorded_run_folder_identity(run);
    return recorded && recorded->matches(fs::Folder::open(run).identity());
  };
  std::vector<stdfs::path> runs;
  for (int i = 2; i <= 5; ++i) {
    runs.push_back(c.dir / ("turn-0" + std::to_string(i)));
    stdfs::create_directories(runs.back());
  }
  fs::write_file_atomic(c.dir / "run_folders.jsonl", line(c.run));
  EXPECT_TRUE(matches(c.run));
  EXPECT_EQ(recorded_run_folder_identity(runs[0]), std::nullopt);

  fs::append_file(c.dir / "run_folders.jsonl", line(runs[0]));
  EXPECT_TRUE(matches(runs[0]));

  // Half a line, then its end.
  const std::string third = line(runs[1]);
  fs::append_file(c.dir / "run_folders.jsonl", third.substr(0, 20));
  EXPECT_EQ(recorded_run_folder_identity(runs[1]), std::nullopt);
  fs::append_file(c.dir / "run_folders.jsonl", third.substr(20));
  EXPECT_TRUE(matches(runs[1]));

  // Rewritten, shorter than what was parsed.
  fs::write_file_atomic(c.dir / "run_folders.jsonl", line(runs[2]));
  EXPECT_TRUE(matches(runs[2]));
  EXPECT_TRUE(matches(c.run));  // what was read once still holds
  const auto guard = guard_run_folder(runs[3]);
  EXPECT_THAT([&] { check_run_folder(runs[3]); },
              ::testing::ThrowsMessage<Error>(HasSubstr("was moved or replaced since norva made it")));
}

// Whether a folder holds a conversation is asked once and kept, but for a
// folder that changed since, or within the last second: a conversation.json
// written in the same tick as the first look-up counts at once.
TEST(RunFolderTest, AConversationRecordWrittenJustAfterALookUpCounts) {
  testing::TempDir root;
  const stdfs::path dir = root.path() / "20260101_000000_dogs";
  const stdfs::path run = dir / "turn-01_first";
  stdfs::create_directories(run);
  EXPECT_EQ(conversation_of_run(run), std::nullopt);
  EXPECT_EQ(conversation_of_run(run), std::nullopt);
  fs::write_file_atomic(dir / "conversation.json", "{}");
  EXPECT_EQ(conversation_of_run(run), dir);
  fs::write_file_atomic(dir / "run_folders.jsonl", "");
  const auto guard = guard_run_folder(run);
  EXPECT_THAT([&] { check_run_folder(run); },
              ::testing::ThrowsMessage<Error>(HasSubstr("was moved or replaced since norva made it")));
}

// A "no" found while the folder had just changed is not trusted later, when
// that change is old: a record written after the look, in the same tick of a
// coarse clock, left the folder's time stamp as it was.
TEST(RunFolderTest, AConversationRecordWrittenInTheTickOfAnEarlierLookUpCounts) {
  testing::TempDir root;
  const stdfs::path dir = root.path() / "20260101_000000_cats";
  const stdfs::path run = dir / "turn-01_first";
  stdfs::create_directories(run);
  const auto set_modified = [&](std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  };
  const auto tick = std::chrono::system_clock::now() - std::chrono::milliseconds(900);
  set_modified(tick);
  EXPECT_EQ(conversation_of_run(run), std::nullopt);
  fs::write_file_atomic(dir / "conversation.json", "{}");
  set_modified(tick);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(conversation_of_run(run), dir);
}

// A run folder no record names (an earlier norva made it, or it lies in no
// conversation) is still read beneath itself: no link, no FIFO waited on.
TEST(RunFolderTest, AFolderWithoutARecordIsReadWithoutLinksOrWaits) {
  Conversation c;
  EXPECT_EQ(recorded_run_folder_identity(c.run), std::nullopt);
  ASSERT_EQ(::mkfifo((c.run / "notes.json").c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return load_notes_json(c.run); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "a FIFO was waited on";
  EXPECT_TRUE(read.get().empty());

  const stdfs::path linked = c.dir / "turn-02_linked";
  stdfs::create_symlink(c.root.path(), linked);
  fs::write_file_atomic(c.root.path() / "notes.json", R"([{"note_id":"CANARY"}])");
  EXPECT_TRUE(load_notes_json(linked).empty());
  EXPECT_EQ(guard_run_folder(c.dir / "turn-09_never_made"), std::nullopt);
}

}  // namespace
}  // namespace norva::agent
