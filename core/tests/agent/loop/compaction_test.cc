#include "agent/loop/compaction.h"

#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using llm::ChatMessage;
using llm::ContentBlock;

ChatMessage tool_call_message(const std::string& id, const std::string& name) {
  return ChatMessage::assistant(std::vector<ContentBlock>{ContentBlock::ToolUse{id, name, nlohmann::json::object()}});
}
ChatMessage tool_result_message(const std::string& id, const std::string& text) {
  return ChatMessage::user(std::vector<ContentBlock>{ContentBlock::ToolResult{id, {text_block(text)}}});
}
ChatMessage answer(const std::string& text) {
  return ChatMessage::assistant(std::vector<ContentBlock>{ContentBlock::Text{text}});
}
const std::string& text_of(const ChatMessage& message) { return std::get<std::string>(message.content.value); }

// task, then pairs of tool call and tool result up to `size` messages.
std::vector<ChatMessage> working_history(std::size_t size) {
  std::vector<ChatMessage> history{ChatMessage::user("find coffee shops")};
  for (std::size_t i = 1; history.size() < size; ++i) {
    history.push_back(tool_call_message("c" + std::to_string(i), "shell"));
    if (history.size() < size) history.push_back(tool_result_message("c" + std::to_string(i), "out"));
  }
  return history;
}

TEST(CompactHistoryTest, RefusesShortHistoriesAndBadSettings) {
  const struct {
    const char* name;
    std::size_t size, threshold, keep;
  } kCases[] = {
      {"at the threshold", 20, 20, 10},
      {"keep zero", 30, 20, 0},
      {"keep not below the threshold", 30, 20, 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto history = working_history(c.size);
    const auto before = history;
    std::size_t index = 0;
    EXPECT_FALSE(compact_history(history, c.threshold, c.keep, index, EarlierHistory::No));
    EXPECT_EQ(history, before);
  }
}

TEST(CompactHistoryTest, FoldsAllButTheTailWithoutSplittingACallFromItsResult) {
  auto history = working_history(22);  // the last 10 would start at 12, a tool result
  const auto original = history;
  std::size_t index = 0;
  ASSERT_TRUE(compact_history(history, 20, 10, index, EarlierHistory::No));
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(history.size(), 2u + 11u);  // the split moved back to the call at position 11
  EXPECT_EQ(history[0], original[0]);
  EXPECT_EQ(text_of(history[1]), "# Earlier compacted context");
  EXPECT_EQ(history[2], original[11]);
  EXPECT_EQ(history.back(), original.back());
}

TEST(CompactHistoryTest, KeepsTurnsArtifactsAndWebPages) {
  const std::string note_result =
      R"({"artifact":{"path":"artifacts/001_search.json"},"author_id":"u1","profile":{"nickname":"Ann"},)"
      R"("notes":[{"entity":{"note_id":"n2","title":"Latte"}},{"id":"n1"}]})";
  std::vector<ChatMessage> history = {
      ChatMessage::user("first question"),
      ChatMessage::user("second question"),
      answer("Answer one with [Latte](note: n2 ) and [file](C:\\Users\\me\\.norva\\runs\\r\\tools\\x.json)."),
      tool_call_message("w1", "web_read"),
      tool_result_message("w1", R"({"url":" https://example.com/a ","title":"Page  A","text":"short"})"),
      tool_call_message("w2", "web_read"),
      tool_result_message("w2", R"({"url":"https://example.com/a","title":"Page A","text":"much   longer text"})"),
      tool_call_message("w3", "web_read"),
      tool_result_message("w3", R"({"url":"file:///etc/passwd","title":"local","text":"x"})"),
      tool_call_message("s1", "search"),
      tool_result_message("s1", note_result),
      tool_result_message("s1", "not json"),
      ChatMessage::user("current task"),
  };
  for (int i = 0; i < 4; ++i) history.push_back(answer("tail " + std::to_string(i)));
  std::size_t index = 12;
  ASSERT_TRUE(compact_history(history, 10, 4, index, EarlierHistory::Yes));
  ASSERT_EQ(history.size(), 7u);
  EXPECT_EQ(text_of(history[0]), "current task");
  EXPECT_EQ(text_of(history[1]),
            "# Earlier compacted context\n\n## Earlier conversation turns\n\n### Turn 1\n"
            "User request:\nsecond question\n\nAssistant report excerpt:\n"
            "Answer one with [Latte](note: n2 ) and [file](C:\\Users\\me\\.norva\\runs\\r\\tools\\x.json).\n\n"
            "Extracted evidence:\n- note_id: n2; title: Latte\n- artifact: C:\\Users\\me\\.norva\\runs\\r\\tools\\x.json\n"
            "\n\n## Earlier tool evidence\nFull data is available in the listed artifacts.\n"
            "\n## Artifact: artifacts/001_search.json\n- author:u1 \u2014 Ann\n- n1\n- n2 \u2014 Latte\n"
            "\n\n## Earlier web source evidence\nThese pages were opened and read directly. Preserve their URLs and "
            "excerpts when producing the final report.\n"
            "\n- URL: https://example.com/a\n  Title: Page A\n  Evidence excerpt: much longer text\n");
  EXPECT_EQ(history[2], answer("tail 0"));
  // The tail ends with an assistant message, so the reminder comes last.
  EXPECT_EQ(text_of(history.back()), "Current task (do not confuse with earlier turns): current task");
}

TEST(CompactHistoryTest, CarriesEarlierCompactionsForwardAndRecordsUnansweredRequests) {
  auto history = working_history(25);
  std::size_t index = 0;
  ASSERT_TRUE(compact_history(history, 20, 10, index, EarlierHistory::No));
  const std::string first = text_of(history[1]);
  history.push_back(ChatMessage::user("what about tea?"));
  while (history.size() <= 20) {
    history.push_back(tool_call_message("t", "shell"));
    history.push_back(tool_result_message("t", "out"));
  }
  ASSERT_TRUE(compact_history(history, 20, 2, index, EarlierHistory::No));
  const std::string& second = text_of(history[1]);
  EXPECT_TRUE(second.starts_with(first + "\n\n## Earlier conversation turns\n")) << second;
  EXPECT_NE(second.find("User request:\nwhat about tea?\n\nAssistant report excerpt:\n(no assistant report was "
                        "recorded before compaction)"),
            std::string::npos);
}

TEST(CompactHistoryTest, TaskIndexBeyondTheEndLeavesAnEmptyTail) {
  auto history = working_history(22);
  history.back() = ChatMessage::user("latest task");
  std::size_t index = 99;
  ASSERT_TRUE(compact_history(history, 20, 10, index, EarlierHistory::Yes));
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(text_of(history[0]), "latest task");
  EXPECT_EQ(text_of(history[2]), "Current task (do not confuse with earlier turns): latest task");
}

TEST(CompactedTurnExcerptTest, CutsLongTextsByCharacters) {
  const std::string report(2001, 'r');
  const std::string excerpt = compacted_turn_excerpt(std::string("  "), report);
  EXPECT_EQ(excerpt, "Assistant report excerpt:\n" + std::string(2000, 'r') +
                         "\n\n[truncated; full report remains in the run artifact]");
  EXPECT_EQ(cut_with_ellipsis("茶茶茶", 2), "茶茶…");
}

}  // namespace
}  // namespace norva::agent
