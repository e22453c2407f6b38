#include "agent/runs/conversation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runs/record_json.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class ConversationTest : public ::testing::Test {
 protected:
  norva::testing::TempDir dir_;
  stdfs::path session_ = dir_.path() / "20250314_093005_xhs_Find";
};

TEST_F(ConversationTest, NewConversationIsWrittenInItsFixedForm) {
  const Conversation conversation = create_conversation_session(session_, std::nullopt);
  EXPECT_EQ(conversation.id, "20250314_093005_xhs_Find");
  EXPECT_EQ(conversation.created_at_ms, conversation.updated_at_ms);
  EXPECT_EQ(fs::read_file(session_ / "conversation.json"),
            fmt::format("{{\n  \"model\": null,\n  \"created_at_ms\": {0},\n"
                        "  \"updated_at_ms\": {0},\n  \"runs\": []\n}}",
                        conversation.created_at_ms));
}

TEST_F(ConversationTest, NextRunDirNumbersTurnsAndSlugsTheMessage) {
  Conversation conversation = create_conversation_session(session_, std::string("m"));
  std::string long_message(39, 'a');
  long_message.append(" b");
  const std::string long_slug = "turn-01_" + std::string(39, 'a') + "_";
  const struct {
    const char* name;
    std::size_t recorded_runs;
    std::string message;
    std::string expected;
  } kCases[] = {
      {"first run", 0, "Find coffee shops in Shanghai", "turn-01_Find_coffee_shops_in_Shanghai"},
      {"third run", 2, "thanks!", "turn-03_thanks"},
      {"punctuation only", 0, " ?! ", "turn-01_message"},
      {"other scripts, blanks not merged", 0, "上海  咖啡", "turn-01_上海__咖啡"},
      {"cut at 40 may end in _", 0, long_message, long_slug},
      {"hundredth run", 99, "x", "turn-100_x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    conversation.runs.assign(c.recorded_runs, agent::Run{});
    EXPECT_EQ(conversation.next_run_dir(c.message), session_ / c.expected);
  }
  conversation.runs.assign(1, agent::Run{});
  stdfs::create_directories(session_ / "turn-02_hello");
  std::ofstream(session_ / "turn-02_hello_2") << "a file counts as taken";
  EXPECT_EQ(conversation.next_run_dir("hello"), session_ / "turn-02_hello_3");
  EXPECT_FALSE(stdfs::exists(session_ / "turn-02_hello_3"));
}

TEST_F(ConversationTest, FinishRunStoresTheFallbackOnlyWhenNeeded) {
  Conversation conversation = create_conversation_session(session_, std::nullopt);
  const auto with_report = session_ / "turn-01_a";
  stdfs::create_directories(with_report);
  std::ofstream(with_report / "report.md") << "# Report";
  const auto without_report = session_ / "turn-02_b";
  // The empty report a run makes at its start, never filled by its end.
  const auto empty_report = session_ / "turn-03_f";
  stdfs::create_directories(empty_report);
  std::ofstream(empty_report / "report.md").flush();

  conversation.finish_run("a", "final answer", with_report, "completed");
  conversation.finish_run("b", "final answer", without_report, "completed");
  conversation.finish_run("c", "", without_report, "failed");
  conversation.finish_run("d", "[cancelled by user]", with_report, "cancelled");
  conversation.finish_run("e", "   ", without_report, "interrupted");
  conversation.finish_run("f", "final answer", empty_report, "completed");

  const Conversation loaded = load_conversation_session(session_);
  ASSERT_EQ(loaded.runs.size(), 6u);
  EXPECT_EQ(loaded.runs[5].assistant_fallback, "final answer");
  EXPECT_EQ(loaded.runs[0].assistant_fallback, std::nullopt);
  EXPECT_EQ(loaded.runs[1].assistant_fallback, "final answer");
  EXPECT_EQ(loaded.runs[2].assistant_fallback, std::nullopt);
  EXPECT_EQ(loaded.runs[3].assistant_fallback, "[cancelled by user]");
  EXPECT_EQ(loaded.runs[4].assistant_fallback, "   ");
  EXPECT_EQ(loaded.runs[1].run_dir, without_report.string());
  EXPECT_GE(loaded.updated_at_ms, loaded.runs[5].timestamp_ms);

  const std::string text = fs::read_file(session_ / "conversation.json");
  EXPECT_NE(text.find("\"user\": \"a\",\n      \"run_dir\""), std::string::npos);
  EXPECT_EQ(text.find("assistant_fallback\": null"), std::string::npos);
}

TEST_F(ConversationTest, LegacySessionJsonLoadsAndIsMigratedByTheNextSave) {
  stdfs::create_directories(session_);
  std::ofstream(session_ / "session.json")
      << R"({"runs":[],"updated_at_ms":2,"created_at_ms":1,"extra":true})";
  Conversation conversation = load_conversation_session(session_);
  EXPECT_EQ(conversation.model, std::nullopt);
  EXPECT_EQ(conversation.created_at_ms, 1u);
  conversation.finish_run("hi", "answer", session_ / "turn-01_hi", "completed");
  EXPECT_TRUE(stdfs::exists(session_ / "conversation.json"));
  EXPECT_FALSE(stdfs::exists(session_ / "session.json"));
  EXPECT_EQ(fs::read_file(session_ / "conversation.json").find("extra"), std::string::npos);
}

TEST_F(ConversationTest, InvalidRecordsFailWithoutFallingBackToSessionJson) {
  stdfs::create_directories(session_);
  std::ofstream(session_ / "session.json") << R"({"created_at_ms":1,"updated_at_ms":1,"runs":[]})";
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"no runs key", R"({"created_at_ms":1,"updated_at_ms":1})"},
      {"run without timestamp", R"({"created_at_ms":1,"updated_at_ms":1,"runs":[{"user":"u","run_dir":"d","status":"completed"}]})"},
      {"negative millis", R"({"created_at_ms":-1,"updated_at_ms":1,"runs":[]})"},
      {"fractional millis", R"({"created_at_ms":1.5,"updated_at_ms":1,"runs":[]})"},
      {"duplicate key", R"({"created_at_ms":1,"created_at_ms":1,"updated_at_ms":1,"runs":[]})"},
      {"trailing text", R"({"created_at_ms":1,"updated_at_ms":1,"runs":[]} x)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(session_ / "conversation.json", std::ios::trunc) << c.text;
    EXPECT_THROW(load_conversation_session(session_), Error);
  }
  // Bytes that are not UTF-8 count as unreadable: session.json is used.
  std::ofstream(session_ / "conversation.json", std::ios::trunc) << "\xff\xfe";
  EXPECT_EQ(load_conversation_session(session_).created_at_ms, 1u);
  stdfs::remove(session_ / "session.json");
  EXPECT_THROW(load_conversation_session(session_), Error);
}

// The process dies after the new record is completely written to its
// temporary file but before the rename: the old record must still be whole.
TEST_F(ConversationTest, SurvivesACrashBetweenWriteAndRename) {
  Conversation conversation = create_conversation_session(session_, std::string("model-a"));
  conversation.finish_run("first", "answer one", session_ / "turn-01_first", "completed");
  const std::string before = fs::read_file(session_ / "conversation.json");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::set_before_rename_hook_for_testing([] { ::_exit(0); });
    conversation.finish_run("second", "answer two", session_ / "turn-02_second", "completed");
    ::_exit(1);  // not reached when the hook ran
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the save never reached the rename";

  EXPECT_EQ(fs::read_file(session_ / "conversation.json"), before);
  // The complete new record is left beside it in its temporary file...
  const auto temporaries = [&] {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(session_)) {
      if (entry.path().filename().string().starts_with(".conversation.json.tmp")) found.push_back(entry.path());
    }
    return found;
  };
  ASSERT_EQ(temporaries().size(), 1u);
  EXPECT_EQ(parse_conversation(fs::read_file(temporaries()[0])).runs.size(), 2u);

  // ...while it is young enough to be a save still in progress: readers load
  // the conversation while its writer saves it...
  Conversation loaded = load_conversation_session(session_);
  ASSERT_EQ(loaded.runs.size(), 1u);
  EXPECT_EQ(loaded.runs[0].user, "first");
  ASSERT_EQ(temporaries().size(), 1u);
  // ...and is cleared by a load once it is old.
  stdfs::last_write_time(temporaries()[0], stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  loaded = load_conversation_session(session_);
  EXPECT_EQ(loaded.runs.size(), 1u);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ConversationTest, SaveFailureKeepsTheRunInMemory) {
  Conversation conversation = create_conversation_session(session_, std::nullopt);
  conversation.dir = dir_.path() / "file-not-dir";
  std::ofstream(conversation.dir) << "x";
  conversation.finish_run("u", "f", session_ / "turn-01_u", "failed");  // logs, never throws
  EXPECT_EQ(conversation.runs.size(), 1u);
}

}  // namespace
}  // namespace norva::agent
