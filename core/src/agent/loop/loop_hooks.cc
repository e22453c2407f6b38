#include "agent/loop/loop_hooks.h"

#include <algorithm>

#include "agent/tools/runtime_environment.h"

namespace norva::agent {

std::string BasicSystemPromptBuilder::build(const std::vector<std::string>& tool_names,
                                            std::string_view extra_instructions) const {
  std::string prompt(extra_instructions);
  if (std::find(tool_names.begin(), tool_names.end(), "shell") != tool_names.end()) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += runtime_environment_prompt();
  }
  return prompt;
}

}  // namespace norva::agent
