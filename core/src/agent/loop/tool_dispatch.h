#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/types.h"
#include "agent/loop/model_turn.h"
#include "agent/tools/tool_context.h"
#include "agent/tools/tool_progress.h"
#include "agent/llm/tool_result_block.h"
#include "util/coded.h"

namespace norva::agent {

// One tool call as the loop handles it.
struct ToolOutcome {
  std::vector<ToolResultBlock> content;
  // The tool's own failure flag; true for every outcome made from an error.
  bool is_error = false;
  // Why the call could not be carried out (unknown or unavailable tool, tool
  // error, skipped call), without the "Error: " the model reads; or why a
  // failed call failed, as the tool said (a command's exit code).
  std::optional<std::string> error;
  // The error as the window words it, when all of it has a code
  // (ToolResult::failure_coded, a CodedError the tool threw).
  std::optional<Coded> coded;
  // The notes the content holds, as the tool gave them (ToolResult::notes).
  std::vector<CodedText> notes;

  bool succeeded() const { return !error && !is_error; }
};

// Looks the tool up and runs it on the calling thread. Never throws, except
// Cancelled when the context's stop was requested and the tool gave up.
// Records the outcome for recovery evidence (observe_tool_outcome).
ToolOutcome dispatch_tool_call(const ToolList& tools, std::string_view name, const nlohmann::json& input,
                               const ToolContext& context);

// Replaces norva's own secret values and any private key in the outcome's
// texts, error and notes, and in the texts their codes hold (secrets::redact). Run once, where a tool result enters the
// conversation, so the records, trace and events made from it hold the
// redacted text too. Images are left as they are.
void redact_tool_outcome(ToolOutcome& outcome);

// How long a cancelled run still waits for a running tool to notice its stop
// token and return.
inline constexpr std::chrono::milliseconds kToolCancelGrace{500};

// Runs `call` on a worker thread of its own and relays every progress event
// that arrives on `progress` through `publish` while it runs, and the ones
// left once it finished. Returns the outcome (or rethrows what `call` threw).
// Once `stop` is requested the call gets `cancel_grace` to finish; a call
// still running then is abandoned: Cancelled is thrown at once, the worker is
// left to end on its own and whatever it returns later is discarded. `call`
// must therefore own everything it uses.
ToolOutcome run_tool_with_progress(std::function<ToolOutcome()> call, ToolEventReceiver& progress,
                                   const std::function<void(ToolProgress)>& publish, std::stop_token stop,
                                   std::chrono::milliseconds cancel_grace = kToolCancelGrace);

// One {"name", "input"} object per call, in order.
std::vector<nlohmann::json> tool_calls_as_json(const std::vector<llm::ToolCall>& calls);

}  // namespace norva::agent
