#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// Telling failures a page script can repair (the site changed under a tool)
// from blockers (login, captcha, rate limits, bad input), and the results that
// tell the agent which one it faces.
namespace norva::sites::browser_script {

bool is_repairable_failure_text(std::string_view text);
bool reports_blocker(const nlohmann::json& value);
bool has_repairable_reason(const nlohmann::json& value);
bool is_repairable_failure_result(const agent::ToolResult& result);
std::string failure_reason(const agent::ToolResult& result);

// The `recovery` object naming browser_script as the way to repair the tool.
nlohmann::json repair_hint(std::string_view site, std::string_view tool, const nlohmann::json& input,
                           const std::optional<std::string>& active_script);

// What the payload builders and run_builtin_tool need of the wrapped tool.
struct WrappedTool {
  std::string site;
  std::shared_ptr<cdp::PageSession> page;
  std::shared_ptr<agent::AgentTool> inner;
};

agent::ToolResult browser_tool_failure_payload(const WrappedTool& tool, std::string_view tool_name,
                                               std::string_view reason, std::string_view error,
                                               const nlohmann::json& input,
                                               const std::optional<std::string>& active_script,
                                               std::stop_token stop);
agent::ToolResult page_blocked_payload(const WrappedTool& tool, std::string_view tool_name, std::string_view phase,
                                       std::string_view blocker, std::stop_token stop);

// Calls the built-in tool; a repairable failure gains `failure` (when absent)
// and a `recovery`; a repairable error becomes a failure result.
agent::ToolResult run_builtin_tool(const WrappedTool& tool, const nlohmann::json& input,
                                   const agent::ToolContext& context);
inline agent::ToolResult classify_builtin_failure(const WrappedTool& tool, const nlohmann::json& input,
                                                  const agent::ToolContext& context) {
  return run_builtin_tool(tool, input, context);
}

}  // namespace norva::sites::browser_script
