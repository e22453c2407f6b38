#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tasks/task_event.h"

// Builders shared by live task events and the derived timeline: capped
// texts, and the two events that every tool call gives (its call, then its
// result or error) with label, success decision, size and entities.
namespace norva::timeline {

inline constexpr std::size_t kMaxEventTextChars = 8000;

// At most 8000 characters; a longer text is cut there and followed by a line
// break and "... [truncated]".
std::string clip_event_text(std::string_view text);

// "task: <task>\n" then "run <id> · " when the id is not blank, then
// "model <model>".
std::string started_text(std::string_view task, const std::optional<std::string>& run_id, std::string_view model);

// What a tool's output says as a value: the output itself, a text parsed as
// JSON when it parses, or the first text block of a block list; nothing for
// null, an empty list or a list without a text block.
std::optional<nlohmann::json> tool_output_result(const nlohmann::json& output);

// The display label of a tool ("read_note" gives "reading note", other names
// have "_" turned into blanks).
std::string tool_step_label(std::string_view name);

tasks::event_kinds::ToolCall tool_call_kind(std::string id, std::uint32_t step, std::uint32_t sequence_in_step,
                                            std::string name, nlohmann::json input, std::uint32_t repeat_count);

// A tool_result kind, or a tool_error kind when the call failed: a given
// error that is not blank, or a result whose "ok" is false. `coded` is the
// error as the window words it, kept on a tool_error; `notes` the notes the
// answer holds, kept on either.
tasks::AgentTaskEventKind tool_result_kind(std::string id, std::uint32_t step, std::uint32_t sequence_in_step,
                                           std::string name, nlohmann::json input, std::string_view summary,
                                           std::uint64_t duration_ms, const std::optional<std::string>& error,
                                           const nlohmann::json& output,
                                           std::optional<std::string> result_file,
                                           std::optional<Coded> coded = std::nullopt,
                                           std::vector<CodedText> notes = {});

// "0.9s", "59s", "1m 00s".
std::string duration_text(std::uint64_t duration_ms);
// A rough token count of a tool output: "~1 token", "~12 tokens", "~1.0k tokens", "~10k tokens".
std::string output_size_text(const nlohmann::json& output);

}  // namespace norva::timeline
