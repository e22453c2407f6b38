#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "sites/xhs/tools/xhs_tools.h"

namespace norva::sites::xhs {

// A stand-in for a slot's tool: it keeps the state its maker was given.
class SlotTestTool : public agent::AgentTool {
 public:
  SlotTestTool(std::string name, XhsToolState state) : name_(std::move(name)), state_(std::move(state)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool " + name_; }
  nlohmann::json input_schema() const override {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json, const agent::ToolContext&) override { return agent::ToolResult::text(name_); }
  const XhsToolState& state() const { return state_; }

 private:
  std::string name_;
  XhsToolState state_;
};

// Fills every slot with a SlotTestTool for the life of the object, then
// empties them again.
class TestToolsInSlots {
 public:
  TestToolsInSlots() {
    for (const std::string_view name : kXhsToolOrder) {
      bind_xhs_tool_slot(name, [name = std::string(name)](const XhsToolState& state) {
        return std::make_shared<SlotTestTool>(name, state);
      });
    }
  }
  ~TestToolsInSlots() {
    for (const std::string_view name : kXhsToolOrder) bind_xhs_tool_slot(name, {});
  }
  TestToolsInSlots(const TestToolsInSlots&) = delete;
  TestToolsInSlots& operator=(const TestToolsInSlots&) = delete;
};

inline std::vector<std::string> tool_names(const XhsToolList& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->name());
  return names;
}

}  // namespace norva::sites::xhs
