#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_progress.h"
#include "util/channel.h"
#include "util/coded.h"

// What the step loop publishes on the task's event broadcast, in the order a
// run produces them.
namespace norva::agent {

struct AgentStarted {
  std::string run_id;
  std::string task;
  std::string model_label;
  bool operator==(const AgentStarted&) const = default;
};
// A step begins; sent again while its model call is still running, with the
// time the model has been answering so far.
struct AgentStep {
  std::uint32_t step = 0;
  std::uint64_t answering_ms = 0;  // 0 when the step begins
  bool operator==(const AgentStep&) const = default;
};
struct AgentAssistant {
  std::string text;
  std::uint32_t step = 0;
  bool operator==(const AgentAssistant&) const = default;
};
struct AgentReasoning {
  std::string text;
  std::uint32_t step = 0;
  bool operator==(const AgentReasoning&) const = default;
};
struct AgentToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
  std::uint32_t step = 0;
  std::uint32_t sequence = 0;
  std::uint32_t repeat_count = 0;
  bool operator==(const AgentToolCall&) const = default;
};
struct AgentToolProgress {
  ToolProgress progress;
  std::string id;
  std::string name;
  std::uint32_t step = 0;
  std::uint32_t sequence = 0;
  bool operator==(const AgentToolProgress&) const = default;
};
struct AgentToolResult {
  std::string id;
  std::string name;
  std::string summary;
  std::optional<std::string> error;
  nlohmann::json input;
  nlohmann::json content;
  std::uint64_t duration_ms = 0;
  std::uint32_t step = 0;
  std::uint32_t sequence = 0;
  // The error as the window words it, when all of it has a code; and the
  // notes the content holds, each as the model reads it and as a code.
  std::optional<Coded> coded;
  std::vector<CodedText> notes;
  bool operator==(const AgentToolResult&) const = default;
};
struct AgentApiError {
  std::string message;
  std::uint32_t step = 0;
  // The failure as the window words it (a model call's); none for the
  // loop's own failures (an unfinished summary).
  std::optional<Coded> coded;
  bool operator==(const AgentApiError&) const = default;
};
struct AgentDone {
  std::string run_id;
  std::string final_text;
  std::optional<std::string> degraded_reason;
  std::uint32_t steps = 0;
  bool partial = false;  // exactly when degraded_reason is present
  bool operator==(const AgentDone&) const = default;
};

using AgentEvent = std::variant<AgentStarted, AgentStep, AgentAssistant, AgentReasoning, AgentToolCall,
                                AgentToolProgress, AgentToolResult, AgentApiError, AgentDone>;

// The task's event broadcast; the loop only sends, and a send without
// receivers is dropped.
using AgentEventSender = Broadcast<AgentEvent>;

}  // namespace norva::agent
