#pragma once

#include <chrono>
#include <string>

#include "agent/tools/agent_tool.h"

namespace norva::agent {

// "shell": runs one command with `sh -c` in the run directory and returns its
// output and exit code. The command runs in the bubblewrap sandbox of
// agent/sandbox/shell_sandbox.h, or, with NORVA_SHELL_SANDBOX=off, unconfined with
// norva's environment minus the model providers' API keys. The time-out and
// cancellation kill everything it started. In the sandbox, a command is
// ended once the run's commands have taken more of the disk than the run's
// bound, or the disk is down to its reserve (agent/sandbox/write_bound.h);
// what it wrote stays, and its result says so.
class ShellTool : public AgentTool {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{120000};
  // A longer timeout_ms is cut to this.
  static constexpr std::chrono::milliseconds kMaxTimeout{std::chrono::minutes(30)};
  static constexpr std::size_t kMaxOutputChars = 16000;

  std::string name() const override { return "shell"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  ToolResult call(nlohmann::json input, const ToolContext& context) override;
};

// A duration in seconds when at least one, else milliseconds, with a decimal
// fraction when needed and no trailing zeros: 120s, 1.5s, 500ms.
std::string format_compact_duration(std::chrono::milliseconds duration);

}  // namespace norva::agent
