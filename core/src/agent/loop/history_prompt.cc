#include "agent/loop/history_prompt.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "agent/loop/first_line_title.h"
#include "agent/loop/model_turn.h"
#include "agent/runs/notes.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/run_record.h"
#include "agent/runs/utf8_text.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/secrets.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using llm::ChatMessage;
using llm::ContentBlock;

constexpr std::size_t kListedNotes = 12;
constexpr std::string_view kClosingParagraph =
    "Completed run dirs contain report.md (that run's final answer). Run dirs can also contain notes.json "
    "(full data for every note listed above) and tools/*/ raw tool outputs (full note text, comments, and "
    "per-image OCR text where captured). These local files can often answer follow-ups about "
    "already-gathered content without re-fetching from the site.";
constexpr std::string_view kInterruptedCall = "[This tool call was interrupted before a result was recorded.]";
constexpr std::string_view kNoAnswer = "(no answer was recorded for this run)";

void redact_strings(nlohmann::json& value) {
  if (value.is_string()) {
    value = secrets::redact(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) redact_strings(item);
  }
}

// A record of an earlier run as it goes into a model request. The run's
// folder was writable by the agent's commands, so what is read may be
// forged: read beneath the run folder held to the one norva made (no link
// followed, no hard-linked file, no FIFO waited on) and redacted, as tool
// results are.
std::optional<std::string> read_text(const stdfs::path& path) {
  try {
    auto text = fs::read_file_if_exists(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return secrets::redact(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A JSON record read as read_text does, every string of it redacted (a
// secret escaped in the JSON text would pass a redaction of the text).
std::optional<nlohmann::json> read_record(const stdfs::path& path) {
  try {
    auto text = fs::read_file_if_exists(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    nlohmann::json value = json::parse_strict(*text);
    redact_strings(value);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<llm::LLMResponse> read_response(const stdfs::path& path) {
  const auto value = read_record(path);
  if (!value) return std::nullopt;
  try {
    return llm::LLMResponse::deserialize(value->dump());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Guards the conversation's folder while its records are read.
std::optional<fs::FolderGuard> guard_conversation(const Conversation& conversation) {
  std::error_code ec;
  if (conversation.dir.empty() || !stdfs::is_directory(conversation.dir, ec)) return std::nullopt;
  try {
    return std::optional<fs::FolderGuard>(std::in_place, conversation.dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string notes_line(const stdfs::path& run_dir) {
  const auto notes = load_notes_json(run_dir);
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < notes.size() && i < kListedNotes; ++i) {
    const auto& note = notes[i];
    if (!note.is_object()) continue;
    const auto id = note.find("note_id");
    if (id == note.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    std::string entry = id->get<std::string>();
    if (const auto title = note.find("title");
        title != note.end() && title->is_string() && !utf8::trim(title->get_ref<const std::string&>()).empty()) {
      entry = fmt::format("{} «{}»", entry, first_line_title(title->get_ref<const std::string&>()));
    }
    entries.push_back(secrets::redact(entry));
  }
  if (notes.size() > kListedNotes) {
    entries.push_back(fmt::format("… and {} more in notes.json", notes.size() - kListedNotes));
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += entries[i];
  }
  return joined;
}

// The recorded output of call `call` of step `step`, shaped for the history.
std::vector<ToolResultBlock> recorded_tool_output(const stdfs::path& run_dir, std::size_t step, std::size_t call) {
  const std::string prefix = fmt::format("step-{:03}-call-{:02}-", step, call);
  std::optional<std::vector<fs::FolderEntry>> entries;
  try {
    entries = fs::list_folder(run_dir / "tools");
  } catch (const std::exception&) {
  }
  for (const fs::FolderEntry& entry : entries.value_or(std::vector<fs::FolderEntry>{})) {
    const std::string name = utf8::to_valid_lossy(entry.name);
    if (entry.type != fs::EntryType::Folder || !name.starts_with(prefix)) continue;
    const auto value = read_record(run_dir / "tools" / entry.name / "output.json");
    if (!value) break;
    try {
      if (!value->is_array()) break;
      std::vector<ToolResultBlock> blocks;
      for (const auto& item : *value) blocks.push_back(item.get<ToolResultBlock>());
      return restore_tool_results_message(blocks);
    } catch (const std::exception&) {
      break;
    }
  }
  return {text_block(std::string(kInterruptedCall))};
}

// Appends the stored steps of a cut-off run; false when it had none.
bool replay_run(const stdfs::path& run_dir, std::vector<ChatMessage>& messages) {
  bool appended = false;
  for (std::size_t step = 1;; ++step) {
    const auto reply = read_response(run_dir / "llm" / fmt::format("{:03}.response.json", step));
    if (!reply) break;
    messages.push_back(restore_assistant_message(*reply));
    appended = true;
    if (reply->tool_calls.empty()) continue;
    std::vector<ContentBlock> results;
    for (std::size_t call = 0; call < reply->tool_calls.size(); ++call) {
      results.emplace_back(ContentBlock::ToolResult{reply->tool_calls[call].id,
                                                    recorded_tool_output(run_dir, step, call + 1)});
    }
    messages.push_back(ChatMessage::user(std::move(results)));
  }
  return appended;
}

// Whether the run got to its final write of report.md: a cancelled or
// interrupted run never does, so a report.md there is not norva's.
bool wrote_report(const Run& run) { return run.status == "completed" || run.status == "failed"; }

ChatMessage answer_message(const Run& run) {
  const stdfs::path run_dir(run.run_dir);
  std::string text = run.assistant_fallback ? *run.assistant_fallback
                     : wrote_report(run)    ? read_text(run_dir / "report.md").value_or(std::string())
                                            : std::string();
  if (utf8::trim(text).empty()) text = kNoAnswer;
  std::vector<ContentBlock> blocks;
  auto paths = read_run_llm_responses(run_dir / "llm");
  if (!paths.empty()) {
    std::sort(paths.begin(), paths.end());
    if (const auto last = read_response(paths.back());
        last && !utf8::trim(last->reasoning_content).empty()) {
      blocks.emplace_back(ContentBlock::Reasoning{last->reasoning_content});
    }
  }
  blocks.emplace_back(ContentBlock::Text{std::move(text)});
  return ChatMessage::assistant(std::move(blocks));
}

}  // namespace

std::string build_conversation_history_prompt(const Conversation& conversation) {
  const auto guard = guard_conversation(conversation);
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "This is an ongoing chat conversation (conversation dir: {}). Earlier runs have their full records in "
      "these run dirs:",
      conversation.dir.string()));
  for (std::size_t i = 0; i < conversation.runs.size(); ++i) {
    const Run& run = conversation.runs[i];
    lines.push_back(fmt::format("  {}. {} [{}] — {}", i + 1, run.run_dir, run.status, first_line_title(run.user)));
    const std::string notes = notes_line(stdfs::path(run.run_dir));
    if (!notes.empty()) lines.push_back(fmt::format("     notes read: {}", notes));
  }
  if (!conversation.runs.empty()) lines.emplace_back(kClosingParagraph);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::vector<ChatMessage> restore_conversation_messages(const Conversation& conversation) {
  const auto guard = guard_conversation(conversation);
  std::vector<ChatMessage> messages;
  for (const Run& run : conversation.runs) {
    // Held to the folder norva made for it: a replaced one gives nothing.
    const auto run_guard = guard_run_folder(stdfs::path(run.run_dir));
    messages.push_back(ChatMessage::user(run.user));
    if ((run.status == "cancelled" || run.status == "interrupted") &&
        replay_run(stdfs::path(run.run_dir), messages)) {
      continue;
    }
    messages.push_back(answer_message(run));
  }
  return messages;
}

}  // namespace norva::agent
