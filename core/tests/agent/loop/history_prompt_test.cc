#include "agent/loop/history_prompt.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/secrets.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using llm::ChatMessage;
using llm::ContentBlock;

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void write_reply(const stdfs::path& run_dir, int step, const llm::LLMResponse& reply) {
  char name[32];
  std::snprintf(name, sizeof name, "%03d.response.json", step);
  write(run_dir / "llm" / name, reply.serialize().dump(2));
}

class HistoryPromptTest : public ::testing::Test {
 protected:
  agent::Run add_run(const std::string& name, std::string user, std::string status,
              std::optional<std::string> fallback = std::nullopt) {
    agent::Run run{std::move(user), (dir_.path() / name).string(), std::move(status), 1, std::move(fallback)};
    stdfs::create_directories(run.run_dir);
    conversation_.runs.push_back(run);
    return run;
  }

  testing::TempDir dir_;
  Conversation conversation_{std::nullopt, 1, 1, {}, "conv", dir_.path()};
};

TEST_F(HistoryPromptTest, FirstRunGetsTheFirstLineAlone) {
  EXPECT_EQ(build_conversation_history_prompt(conversation_),
            "This is an ongoing chat conversation (conversation dir: " + dir_.path().string() +
                "). Earlier runs have their full records in these run dirs:");
  EXPECT_TRUE(restore_conversation_messages(conversation_).empty());
}

TEST_F(HistoryPromptTest, ListsRunsWithTheirNotes) {
  const agent::Run first = add_run("turn-01", "  Find coffee shops in Shanghai and rank them by price, ambience and reviews\nsecond line",
                            "completed");
  nlohmann::json notes = nlohmann::json::array();
  for (int i = 1; i <= 15; ++i) {
    nlohmann::json note = {{"note_id", "n" + std::to_string(i)}};
    if (i == 2) note["title"] = "  Best latte\nin town ";
    if (i == 3) note["title"] = "   ";
    if (i == 4) note["note_id"] = 4;
    notes.push_back(note);
  }
  write(stdfs::path(first.run_dir) / "notes.json", notes.dump());
  const agent::Run second = add_run("turn-02", "thanks!", "failed", "[task failed: boom]");

  std::string expected = "This is an ongoing chat conversation (conversation dir: " + dir_.path().string() +
                         "). Earlier runs have their full records in these run dirs:\n";
  expected += "  1. " + first.run_dir +
              " [completed] — Find coffee shops in Shanghai and rank them by price, ambien…\n";
  expected += "     notes read: n1; n2 «Best latte»; n3; n5; n6; n7; n8; n9; n10; n11; n12; … and 3 more in notes.json\n";
  expected += "  2. " + second.run_dir + " [failed] — thanks!\n";
  expected +=
      "Completed run dirs contain report.md (that run's final answer). Run dirs can also contain notes.json (full "
      "data for every note listed above) and tools/*/ raw tool outputs (full note text, comments, and per-image OCR "
      "text where captured). These local files can often answer follow-ups about already-gathered content without "
      "re-fetching from the site.";
  EXPECT_EQ(build_conversation_history_prompt(conversation_), expected);
}

TEST_F(HistoryPromptTest, RestoresEachRunByItsStatus) {
  const agent::Run completed = add_run("turn-01", "first", "completed");
  write(stdfs::path(completed.run_dir) / "report.md", "  The report.\n");
  llm::LLMResponse early;
  early.reasoning_content = "old thought";
  llm::LLMResponse last;
  last.text_blocks = {"The report."};
  last.reasoning_content = "final thought";
  write_reply(completed.run_dir, 1, early);
  write_reply(completed.run_dir, 2, last);

  add_run("turn-02", "second", "failed", "[task failed: boom]");
  add_run("turn-03", "third", "cancelled", "[cancelled by user]");

  const agent::Run interrupted = add_run("turn-04", "fourth", "interrupted", "[task interrupted: app closed]");
  llm::LLMResponse step1;
  step1.text_blocks = {"[Thinking] look first", "Looking."};
  step1.tool_calls = {{"c1", "shell", {{"command", "ls"}}}};
  llm::LLMResponse step2;
  step2.tool_calls = {{"c2", "read_file", {{"path", "a"}}}, {"c3", "shell", {{"command", "pwd"}}}};
  write_reply(interrupted.run_dir, 1, step1);
  write_reply(interrupted.run_dir, 2, step2);
  write_reply(interrupted.run_dir, 4, step1);  // after a gap: never read
  const stdfs::path tools = stdfs::path(interrupted.run_dir) / "tools";
  write(tools / "step-001-call-01-shell" / "output.json",
        R"([{"type":"text","text":"Screenshot saved to s.png"},{"type":"image","data":"aGk=","media_type":"image/png"}])");
  write(tools / "step-002-call-01-read_file" / "output.json", R"([{"type":"text","text":"file body"}])");
  stdfs::create_directories(tools / "step-002-call-02-shell");  // started, never finished

  add_run("turn-05", "fifth", "completed");  // blank report, no fallback
  write(dir_.path() / "turn-05" / "report.md", " \n ");

  const auto messages = restore_conversation_messages(conversation_);
  const std::vector<ChatMessage> expected = {
      ChatMessage::user("first"),
      ChatMessage::assistant({ContentBlock::Reasoning{"final thought"}, ContentBlock::Text{"  The report.\n"}}),
      ChatMessage::user("second"),
      ChatMessage::assistant({ContentBlock::Text{"[task failed: boom]"}}),
      ChatMessage::user("third"),
      ChatMessage::assistant({ContentBlock::Text{"[cancelled by user]"}}),
      ChatMessage::user("fourth"),
      ChatMessage::assistant({ContentBlock::Text{"Looking."}, ContentBlock::ToolUse{"c1", "shell", {{"command", "ls"}}}}),
      ChatMessage::user({ContentBlock::ToolResult{
          "c1", {text_block("Screenshot saved to s.png\n\n[Image omitted from history. Screenshot file: s.png.]")}}}),
      ChatMessage::assistant({ContentBlock::ToolUse{"c2", "read_file", {{"path", "a"}}},
                              ContentBlock::ToolUse{"c3", "shell", {{"command", "pwd"}}}}),
      ChatMessage::user({ContentBlock::ToolResult{"c2", {text_block("file body")}},
                         ContentBlock::ToolResult{
                             "c3", {text_block("[This tool call was interrupted before a result was recorded.]")}}}),
      ChatMessage::user("fifth"),
      ChatMessage::assistant({ContentBlock::Text{"(no answer was recorded for this run)"}}),
  };
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i], expected[i]);
  }
}

// What a command could have left in earlier turns' folders: a report linked
// to a key file, a replayed tool output hard-linked to one, a FIFO for a
// reply, and a report holding a known key. None of it reaches the history.
TEST_F(HistoryPromptTest, PlantedRecordsAreNotFollowedAndKeysAreRedacted) {
  testing::TempDir outside;
  const stdfs::path key_file = outside.path() / "auth.json";
  write(key_file, "canary-key-in-a-file");
  const std::string known = "sk-history-known-4d2b8f6a1c3e";
  secrets::remember(known);

  const agent::Run linked = add_run("turn-01", "first", "completed");
  stdfs::create_symlink(key_file, stdfs::path(linked.run_dir) / "report.md");

  const agent::Run hard = add_run("turn-02", "second", "interrupted", "[task interrupted]");
  llm::LLMResponse step;
  step.tool_calls = {{"c1", "shell", {{"command", "ls"}}}};
  write_reply(hard.run_dir, 1, step);
  const stdfs::path output = stdfs::path(hard.run_dir) / "tools" / "step-001-call-01-shell" / "output.json";
  stdfs::create_directories(output.parent_path());
  write(outside.path() / "output.json", R"([{"type":"text","text":"canary-key-in-a-file"}])");
  stdfs::create_hard_link(outside.path() / "output.json", output);

  const agent::Run fifo = add_run("turn-03", "third", "interrupted", "[task interrupted]");
  stdfs::create_directories(stdfs::path(fifo.run_dir) / "llm");
  ASSERT_EQ(::mkfifo((stdfs::path(fifo.run_dir) / "llm" / "001.response.json").c_str(), 0644), 0);

  const agent::Run keyed = add_run("turn-04", "fourth", "completed");
  write(stdfs::path(keyed.run_dir) / "report.md", "The key is " + known + ".");
  llm::LLMResponse escaped;
  escaped.text_blocks = {"done"};
  escaped.reasoning_content = "thinking about " + known;
  write_reply(keyed.run_dir, 1, escaped);

  const auto messages = restore_conversation_messages(conversation_);
  const std::vector<ChatMessage> expected = {
      ChatMessage::user("first"),
      ChatMessage::assistant({ContentBlock::Text{"(no answer was recorded for this run)"}}),
      ChatMessage::user("second"),
      ChatMessage::assistant({ContentBlock::ToolUse{"c1", "shell", {{"command", "ls"}}}}),
      ChatMessage::user({ContentBlock::ToolResult{
          "c1", {text_block("[This tool call was interrupted before a result was recorded.]")}}}),
      ChatMessage::user("third"),
      ChatMessage::assistant({ContentBlock::Text{"[task interrupted]"}}),
      ChatMessage::user("fourth"),
      ChatMessage::assistant({ContentBlock::Reasoning{"thinking about [redacted]"},
                              ContentBlock::Text{"The key is [redacted]."}}),
  };
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i], expected[i]);
  }
}

// A run cut off before its end never wrote report.md: what lies there is a
// command's, so only a finished run's report is taken for its answer.
TEST_F(HistoryPromptTest, OnlyAFinishedRunsReportIsItsAnswer) {
  for (const std::string status : {"completed", "failed", "cancelled", "interrupted"}) {
    const agent::Run run = add_run("turn-" + status, status, status);
    write(stdfs::path(run.run_dir) / "report.md", "the report of the " + status + " run");
  }
  const std::string none = "(no answer was recorded for this run)";
  const auto messages = restore_conversation_messages(conversation_);
  const std::vector<ChatMessage> expected = {
      ChatMessage::user("completed"),   ChatMessage::assistant({ContentBlock::Text{"the report of the completed run"}}),
      ChatMessage::user("failed"),      ChatMessage::assistant({ContentBlock::Text{"the report of the failed run"}}),
      ChatMessage::user("cancelled"),   ChatMessage::assistant({ContentBlock::Text{none}}),
      ChatMessage::user("interrupted"), ChatMessage::assistant({ContentBlock::Text{none}}),
  };
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i], expected[i]);
  }
}

}  // namespace
}  // namespace norva::agent
