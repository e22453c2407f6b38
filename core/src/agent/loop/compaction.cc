#include "agent/loop/compaction.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "util/json.h"
#include "util/json_member.h"
#include "util/unicode.h"

namespace norva::agent {
namespace {

using llm::ChatMessage;
using llm::ContentBlock;
using llm::MessageRole;

constexpr std::string_view kCompactedHeading = "# Earlier compacted context";
constexpr std::string_view kEvidenceHeading = "# Earlier tool evidence";
constexpr std::size_t kMaxWebSources = 24;

const std::string* plain_text(const ChatMessage& message) {
  return std::get_if<std::string>(&message.content.value);
}
const std::vector<ContentBlock>* blocks_of(const ChatMessage& message) {
  return std::get_if<std::vector<ContentBlock>>(&message.content.value);
}

bool has_tool_result(const ChatMessage& message) {
  const auto* blocks = blocks_of(message);
  if (blocks == nullptr) return false;
  return std::any_of(blocks->begin(), blocks->end(),
                     [](const ContentBlock& b) { return b.get_if<ContentBlock::ToolResult>() != nullptr; });
}

const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  if (!value.contains(p)) return nullptr;
  return &value.at(p);
}

struct WebEntry {
  std::string title;
  std::string excerpt;
};

class Fold {
 public:
  void add(const ChatMessage& message) {
    if (const auto* text = plain_text(message)) {
      if (message.role == MessageRole::User) add_user_text(*text);
      return;
    }
    const auto& blocks = *blocks_of(message);
    if (message.role == MessageRole::Assistant) add_assistant_blocks(blocks);
    for (const auto& block : blocks) {
      if (const auto* result = block.get_if<ContentBlock::ToolResult>()) scan_result(*result);
    }
  }

  std::string compacted_text() {
    if (pending_ && !utf8::trim(*pending_).empty()) {
      turns_.push_back(compacted_turn_excerpt(pending_, "(no assistant report was recorded before compaction)"));
    }
    std::string text;
    if (earlier_.empty()) {
      text = kCompactedHeading;
    } else {
      for (std::size_t i = 0; i < earlier_.size(); ++i) {
        if (i > 0) text += "\n\n";
        text += earlier_[i];
      }
    }
    if (!turns_.empty()) {
      text += "\n\n## Earlier conversation turns\n";
      for (std::size_t i = 0; i < turns_.size(); ++i) {
        text += fmt::format("\n### Turn {}\n{}", i + 1, turns_[i]);
      }
    }
    if (!tool_evidence_.empty()) {
      text += "\n\n## Earlier tool evidence\nFull data is available in the listed artifacts.\n";
      for (const auto& [path, pairs] : tool_evidence_) {
        text += fmt::format("\n## Artifact: {}\n", path);
        for (const auto& [label, detail] : pairs) {
          text += "- " + label;
          if (!detail.empty()) text += " \u2014 " + detail;
          text += '\n';
        }
      }
    }
    if (!web_evidence_.empty()) {
      text +=
          "\n\n## Earlier web source evidence\nThese pages were opened and read directly. Preserve their URLs "
          "and excerpts when producing the final report.\n";
      std::size_t listed = 0;
      for (const auto& [url, entry] : web_evidence_) {
        if (listed++ == kMaxWebSources) break;
        text += fmt::format("\n- URL: {}\n", url);
        if (!entry.title.empty()) text += fmt::format("  Title: {}\n", entry.title);
        if (!entry.excerpt.empty()) text += fmt::format("  Evidence excerpt: {}\n", entry.excerpt);
      }
    }
    return text;
  }

 private:
  void add_user_text(const std::string& text) {
    if (text.starts_with(kCompactedHeading) || text.starts_with(kEvidenceHeading)) {
      earlier_.emplace_back(utf8::trim(text));
    } else {
      pending_ = std::string(utf8::trim(text));
    }
  }

  void add_assistant_blocks(const std::vector<ContentBlock>& blocks) {
    for (const auto& block : blocks) {
      if (const auto* call = block.get_if<ContentBlock::ToolUse>(); call && call->name == "web_read") {
        web_read_ids_.insert(call->id);
      }
    }
    std::string joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto* text = blocks[i].get_if<ContentBlock::Text>();
      if (text == nullptr) return;  // a turn with tool calls or reasoning is not a report
      if (i > 0) joined += "\n\n";
      joined += text->text;
    }
    if (joined.empty()) return;
    turns_.push_back(compacted_turn_excerpt(pending_, joined));
    pending_.reset();
  }

  void scan_result(const ContentBlock::ToolResult& result) {
    const bool from_web_read = web_read_ids_.contains(result.tool_use_id);
    for (const auto& item : result.content) {
      const auto* text = std::get_if<TextBlock>(&item);
      if (text == nullptr) continue;
      nlohmann::json value;
      try {
        value = json::parse_strict(text->text);
      } catch (const std::exception&) {
        continue;  // most tool output is not JSON
      }
      add_artifact_evidence(value);
      if (from_web_read) add_web_evidence(value);
    }
  }

  void add_artifact_evidence(const nlohmann::json& value) {
    const auto* path = at_pointer(value, "/artifact/path");
    if (path == nullptr || !path->is_string()) return;
    const auto key = path->get<std::string>();
    if (utf8::trim(key).empty()) return;
    auto& pairs = tool_evidence_[key];
    if (const auto* author = value.is_object() ? &value : nullptr;
        author != nullptr && author->contains("author_id") && (*author)["author_id"].is_string()) {
      std::string name;
      for (const char* pointer : {"/profile/nickname", "/profile/display_name", "/profile/name"}) {
        if (const auto* found = at_pointer(value, pointer)) {
          if (found->is_string()) name = found->get<std::string>();
          break;
        }
      }
      pairs.emplace("author:" + value["author_id"].get<std::string>(), name);
    }
    for (const char* list : {"notes", "cards"}) {
      if (!value.contains(list) || !value[list].is_array()) continue;
      for (const auto& item : value[list]) {
        const nlohmann::json& entity = item.is_object() && item.contains("entity") ? item["entity"] : item;
        std::string id;
        if (entity.is_object()) {
          const auto it = entity.contains("note_id") ? entity.find("note_id") : entity.find("id");
          if (it != entity.end() && it->is_string()) id = it->get<std::string>();
        }
        std::string title = norva::json::text(entity, "title");
        if (!id.empty() || !title.empty()) pairs.emplace(std::move(id), std::move(title));
      }
    }
  }

  void add_web_evidence(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return;
    const std::string url(utf8::trim(value["url"].get<std::string>()));
    if (!url.starts_with("https://") && !url.starts_with("http://")) return;
    WebEntry entry;
    if (value.contains("title") && value["title"].is_string()) {
      entry.title = cut_with_ellipsis(unicode::collapse_white_space(value["title"].get<std::string>()), 240);
    }
    if (value.contains("text") && value["text"].is_string()) {
      entry.excerpt = cut_with_ellipsis(unicode::collapse_white_space(value["text"].get<std::string>()), 1200);
    }
    if (entry.title.empty() && entry.excerpt.empty()) return;
    const auto size = [](const WebEntry& e) { return utf8::char_count(e.title) + utf8::char_count(e.excerpt); };
    const auto it = web_evidence_.find(url);
    if (it == web_evidence_.end()) {
      web_evidence_.emplace(url, std::move(entry));
    } else if (size(entry) > size(it->second)) {
      it->second = std::move(entry);
    }
  }

  std::vector<std::string> earlier_;
  std::optional<std::string> pending_;
  std::set<std::string> web_read_ids_;
  std::vector<std::string> turns_;
  std::map<std::string, std::set<std::pair<std::string, std::string>>> tool_evidence_;
  std::map<std::string, WebEntry> web_evidence_;
};

bool names_artifact(const std::string& target) {
  std::string slashed = target;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string_view t = slashed;
  if (t.find("/.norva/runs/") != std::string_view::npos) return true;
  for (std::string_view dir : {"artifacts/", "tools/", "snapshots/", "site_media/"}) {
    if (t.starts_with(dir) || t.find("/" + std::string(dir)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string truncate_report_text(std::string_view text, std::size_t n) {
  const std::string_view trimmed = utf8::trim(text);
  if (utf8::char_count(trimmed) <= n) return std::string(trimmed);
  return std::string(utf8::take_chars(trimmed, n)) + "\n\n[truncated; full report remains in the run artifact]";
}

std::string cut_with_ellipsis(std::string_view text, std::size_t n) {
  if (utf8::char_count(text) <= n) return std::string(text);
  return std::string(utf8::take_chars(text, n)) + "…";
}

std::string compacted_turn_excerpt(const std::optional<std::string>& request, std::string_view report) {
  std::string text;
  if (request && !utf8::trim(*request).empty()) {
    text += "User request:\n" + truncate_report_text(*request, 500) + "\n\n";
  }
  text += "Assistant report excerpt:\n" + truncate_report_text(report, 2000);

  std::set<std::pair<std::string, std::string>> notes;
  std::set<std::string> artifacts;
  std::size_t pos = 0;
  while (true) {
    const auto open = report.find('[', pos);
    if (open == std::string_view::npos) break;
    const auto close = report.find(']', open + 1);
    if (close == std::string_view::npos) break;
    if (close + 1 >= report.size() || report[close + 1] != '(') {
      pos = close + 1;
      continue;
    }
    const auto end = report.find(')', close + 2);
    if (end == std::string_view::npos) break;
    const std::string label(utf8::trim(report.substr(open + 1, close - open - 1)));
    const std::string target(utf8::trim(report.substr(close + 2, end - close - 2)));
    pos = end + 1;
    if (target.starts_with("note:")) {
      std::string id(utf8::trim(std::string_view(target).substr(5)));
      if (!id.empty()) notes.emplace(std::move(id), label);
    } else if (names_artifact(target)) {
      artifacts.insert(target);
    }
  }
  if (!notes.empty() || !artifacts.empty()) {
    text += "\n\nExtracted evidence:\n";
    for (const auto& [id, label] : notes) {
      text += "- note_id: " + id;
      if (!label.empty()) text += "; title: " + label;
      text += '\n';
    }
    for (const auto& target : artifacts) text += "- artifact: " + target + "\n";
  }
  return text;
}

bool compact_history(std::vector<ChatMessage>& history, std::size_t threshold, std::size_t keep,
                     std::size_t& task_index, EarlierHistory earlier) {
  if (keep == 0 || keep >= threshold || history.size() <= threshold) return false;
  const std::size_t c = std::min(task_index, history.size() - 1);
  ChatMessage task = history[c];
  std::size_t s = std::max(history.size() - keep, c + 1);
  while (s > c + 1 && s < history.size() && has_tool_result(history[s])) --s;

  Fold fold;
  for (std::size_t i = 0; i < s; ++i) {
    if (i != c) fold.add(history[i]);
  }
  std::optional<ChatMessage> reminder;
  if (earlier == EarlierHistory::Yes && task.role == MessageRole::User) {
    if (const auto* text = plain_text(task); text && !utf8::trim(*text).empty()) {
      reminder = ChatMessage::user("Current task (do not confuse with earlier turns): " +
                                   std::string(utf8::trim(*text)));
    }
  }
  std::vector<ChatMessage> tail(std::make_move_iterator(history.begin() + static_cast<std::ptrdiff_t>(s)),
                                std::make_move_iterator(history.end()));
  std::vector<ChatMessage> rebuilt;
  rebuilt.reserve(tail.size() + 3);
  rebuilt.push_back(std::move(task));
  rebuilt.push_back(ChatMessage::user(fold.compacted_text()));
  const bool tail_ends_with_assistant = !tail.empty() && tail.back().role == MessageRole::Assistant;
  if (reminder && !tail_ends_with_assistant) rebuilt.push_back(*reminder);
  for (auto& message : tail) rebuilt.push_back(std::move(message));
  if (reminder && tail_ends_with_assistant) rebuilt.push_back(*reminder);
  history = std::move(rebuilt);
  task_index = 0;
  return true;
}

}  // namespace norva::agent
