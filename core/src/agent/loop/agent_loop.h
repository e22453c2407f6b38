#pragma once

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/llm/provider.h"
#include "agent/llm/types.h"
#include "agent/llm/usage.h"
#include "agent/loop/agent_event.h"
#include "agent/loop/loop_hooks.h"
#include "agent/loop/model_call.h"
#include "agent/loop/model_turn.h"
#include "agent/loop/recovery_hooks.h"

namespace norva::agent {

struct AgentLoopConfig {
  // Model calls with tools the run may make before it must summarise.
  std::uint32_t max_steps = 30;
  // Output tokens of every model call for its visible answer. A thinking
  // model gets its reasoning room (LlmProvider::reasoning_room) on top.
  std::uint32_t max_tokens = 1000;
  // History length above which earlier messages are folded, and how many of
  // the most recent ones stay verbatim.
  std::size_t compaction_threshold = 20;
  std::size_t compaction_keep = 10;
  std::string extra_instructions;
  // Names put into the tool context's enabled set before the first step.
  std::vector<std::string> seen_names;
  // Messages of earlier runs of the conversation, kept before the task.
  std::vector<llm::ChatMessage> history;
  std::optional<std::string> run_id;
  // When absent a fresh directory under the runs root is used.
  std::optional<std::filesystem::path> run_dir;
  // Written into run.json and the trace when given.
  std::optional<std::string> session_id;
  std::shared_ptr<BrowserRecovery> browser_recovery;
  // Handed unchanged to every tool context.
  std::optional<std::string> tool_context_value;
  std::optional<std::uint64_t> notes_generation;

  // Seams for later layers; the defaults work without them.
  std::shared_ptr<const SystemPromptBuilder> system_prompt;  // null: BasicSystemPromptBuilder
  std::function<std::unique_ptr<RunTraceSink>(const RunTraceStart&)> trace;  // null: no trace
  ModelRetryPolicy retry;
  // While a model call runs longer than this, an AgentStep event saying how
  // long the model has been answering goes out at this interval.
  std::chrono::milliseconds answering_interval = std::chrono::seconds(30);
};

struct AgentRunResult {
  // Every model reply of the run, forced summary included.
  llm::TokenUsage usage;
  std::string run_id;
  std::filesystem::path run_dir;
  // The last visible text of the run; empty when the model never wrote one.
  std::string final_text;
  // Why the run failed; absent when it completed.
  std::optional<std::string> error;
  // Why the run could not continue normally; present for partial results.
  std::optional<std::string> degraded_reason;
  // Steps started, forced-summary calls not counted.
  std::uint32_t steps = 0;
  // The degradation came from browser recovery: the browser was lost for
  // good, or a browser tool still failed after its single retry. The run was
  // cut short by it rather than ending by itself.
  bool browser_lost = false;
  // The failure as the window words it, when a model call ended the run.
  std::optional<Coded> error_coded;
};

// The run could not make its start (its folder, records and placeholders)
// before any model or tool call: nothing of the run happened. The text is
// the failed write's.
class RunStartError : public Error {
 public:
  using Error::Error;
};

// Carries out one agent run in its run directory: model calls and tool calls
// until the model answers without tools, the step budget is used up (then a
// tool-free summary is forced and checked), or the run fails. Writes run.json,
// the llm/ and tools/ records and report.md, and publishes its progress on
// `events`.
//
// Throws RunStartError when the run's start cannot be written, Error when a
// later record of it cannot be written or
// a request body cannot be built; run.json is then closed as "interrupted"
// with that error (when it can still be written). When `stop` is requested
// the run ends at its next wait (a running tool is asked to stop through its
// context and is abandoned, its call record "interrupted", when it has not
// returned within kToolCancelGrace), run.json is closed with the status
// "cancelled", and Cancelled is thrown.
AgentRunResult run_agent_loop(AgentLoopConfig config, const ToolList& tools, const std::string& task,
                              llm::LlmProviderHandle provider, AgentEventSender events,
                              std::stop_token stop);

}  // namespace norva::agent
