#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop/loop_hooks.h"
#include "agent/loop/model_turn.h"

namespace norva::agent::skills {

// The system prompt of one model call: the base instruction and today's
// local date always; the runtime environment, the skill catalogue and the
// browser self-repair guidance only when `shell`, `read_skill` and
// `browser_script` are offered; the offered tool names; then the additional
// instructions, trimmed, when not blank. Sections are separated by a blank
// line.
std::string build_system_prompt(const std::vector<std::string>& tool_names, std::string_view additional_instructions,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The loop's prompt seam filled with build_system_prompt.
class AgentSystemPromptBuilder : public SystemPromptBuilder {
 public:
  std::string build(const std::vector<std::string>& tool_names,
                    std::string_view extra_instructions) const override {
    return build_system_prompt(tool_names, extra_instructions);
  }
};

// The tools every agent task gets besides its site tools: `read_file` and
// `shell` without directory restrictions, then the skill tools.
ToolList base_agent_tools();

// The task runner's name for the same list.
struct SkillRegistry {
  static ToolList load() { return base_agent_tools(); }
};

}  // namespace norva::agent::skills
