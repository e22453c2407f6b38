// How the task commands open a task's conversation directory.
#include <gtest/gtest.h>

#include "agent/runs/conversation.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kRecord =
    R"({"model":"m","created_at_ms":1,"updated_at_ms":2,"runs":[{"user":"u","run_dir":"/r","status":"completed","timestamp_ms":3}]})";
constexpr const char* kOtherRecord = R"({"model":"legacy","created_at_ms":1,"updated_at_ms":2,"runs":[]})";

TEST(SessionPathString, NamesTheFinalComponent) {
  const std::pair<stdfs::path, const char*> cases[] = {
      {"/runs/conv-1", "conv-1"}, {"/runs/conv-1/", "conv-1"}, {"/runs/conv-1/.", "conv-1"},
      {"conv-2", "conv-2"},        {"/", "session"},            {"/runs/..", "session"},
      {".", "session"},            {"", "session"},             {"/runs/\xff\xfe", "session"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(session_path_string(path), id) << path;
}

TEST(ConversationLoading, PicksTheFileAndKeepsTheDirectory) {
  testing::TempDir dir;
  const stdfs::path legacy = dir.path() / "legacy";
  fs::write_file_atomic(legacy / "session.json", kOtherRecord);
  Conversation loaded = load_conversation_session(legacy);
  EXPECT_EQ(loaded.model, "legacy");
  EXPECT_EQ(loaded.id, "legacy");
  EXPECT_TRUE(stdfs::exists(legacy / "session.json"));  // renamed only by the next save
  EXPECT_FALSE(stdfs::exists(legacy / "conversation.json"));

  const stdfs::path both = dir.path() / "both";
  fs::write_file_atomic(both / "conversation.json", kRecord);
  fs::write_file_atomic(both / "session.json", kOtherRecord);
  loaded = load_conversation_session(both / "");
  EXPECT_EQ(loaded.model, "m");
  ASSERT_EQ(loaded.runs.size(), 1u);
  EXPECT_EQ(loaded.id, "both");
  EXPECT_EQ(loaded.dir, both / "");

  // A copied file describes the directory it was loaded from.
  const stdfs::path copy = dir.path() / "copy";
  fs::write_file_atomic(copy / "conversation.json", kRecord);
  EXPECT_EQ(load_conversation_session(copy).id, "copy");

  for (const char* broken : {"", R"({"model":"m","created_at_ms":1)"}) {
    const stdfs::path bad = dir.path() / "bad";
    fs::write_file_atomic(bad / "conversation.json", broken);
    fs::write_file_atomic(bad / "session.json", kOtherRecord);
    EXPECT_THROW(load_conversation_session(bad), Error) << "no fall-back after a parse failure: " << broken;
  }
  EXPECT_THROW(load_conversation_session(dir.path() / "missing"), Error);
}

TEST(ConversationLoading, CreatingReplacesAnEarlierConversation) {
  testing::TempDir dir;
  const stdfs::path session = dir.path() / "a" / "b" / "conv-3";
  fs::write_file_atomic(session / "conversation.json", kRecord);
  const Conversation created = create_conversation_session(session, std::string("kimi-k3"));
  EXPECT_EQ(created.id, "conv-3");
  EXPECT_TRUE(created.runs.empty());
  EXPECT_EQ(created.created_at_ms, created.updated_at_ms);
  const Conversation loaded = load_conversation_session(session);
  EXPECT_TRUE(loaded.runs.empty());
  EXPECT_EQ(loaded.model, "kimi-k3");

  fs::write_file_atomic(dir.path() / "file", "x");
  EXPECT_THROW(create_conversation_session(dir.path() / "file" / "conv", std::nullopt), Error);
}

}  // namespace
}  // namespace norva::agent
