#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/loop/model_turn.h"
#include "agent/tools/agent_tool.h"

namespace norva::agent::skills {

// "read_skill": the full document of a catalogue skill, followed by the
// newest learnings retained for it on this machine. Marks the skill loaded
// at the current step, which `record_skill_learning` requires of an earlier
// step.
class ReadSkillTool : public AgentTool {
 public:
  // Number of stored learnings shown, newest last.
  static constexpr std::size_t kShownLearnings = 8;

  explicit ReadSkillTool(std::filesystem::path skills_root) : skills_root_(std::move(skills_root)) {}
  std::string name() const override { return "read_skill"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  ToolResult call(nlohmann::json input, const ToolContext& context) override;

 private:
  std::filesystem::path skills_root_;
};

// "record_skill_learning": retains one learning for a skill loaded in an
// earlier step, backed by the run's verified recovery, which it then
// consumes so that one recovery backs at most one learning.
class RecordSkillLearningTool : public AgentTool {
 public:
  explicit RecordSkillLearningTool(std::filesystem::path skills_root) : skills_root_(std::move(skills_root)) {}
  std::string name() const override { return "record_skill_learning"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  ToolResult call(nlohmann::json input, const ToolContext& context) override;

 private:
  std::filesystem::path skills_root_;
};

// `read_skill` and `record_skill_learning`, both bound to skills_root() as it
// is now; later changes of the environment do not affect them.
ToolList skill_tools();
inline ToolList agent_skill_tools() { return skill_tools(); }

}  // namespace norva::agent::skills
