#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "agent/tools/tool_result.h"

namespace norva::agent {

// One capability of the agent. Tools are held by the loop as shared handles
// in an ordered list, one list per run.
class AgentTool {
 public:
  virtual ~AgentTool() = default;

  // The name the model calls the tool by.
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // JSON Schema of the input object.
  virtual nlohmann::json input_schema() const = 0;
  // True for the generic tools that need no browser page.
  virtual bool works_without_browser() const = 0;
  // The name that must be among the run's enabled names for the tool to be
  // offered; empty means no condition.
  virtual std::string availability_name() const { return {}; }
  // Whether the tool may be offered and called in this run.
  virtual bool is_available(const ToolContext& /*context*/) const { return true; }
  // The input recorded for the call and handed to call(); nullopt keeps the
  // model's input unchanged.
  virtual std::optional<nlohmann::json> prepare_input(const nlohmann::json& input) const {
    return input;
  }
  // Runs the call on the calling thread. A failure is thrown as Error; the
  // loop turns it into a failed result "Error executing <name>: <chain>".
  // Long work watches context.stop_token() and ends when it is requested.
  virtual ToolResult call(nlohmann::json input, const ToolContext& context) = 0;
};

}  // namespace norva::agent
