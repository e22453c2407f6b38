#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <optional>
#include <string>

#include "agent/tools/agent_tool.h"
#include "artifact_tool/file_identity.h"

// "publish_artifact": the agent hands a finished file of its conversation to
// the user. The file lands in the run's `outputs` folder, never replacing a
// name there, with every step guarded against swaps of the file or its
// folders through links or renames.
namespace norva::artifact_tool {

struct OutputDirectory {
  std::filesystem::path outputs_path;
  UniqueFd run_dir;
  UniqueFd outputs_dir;
};

// Opens the canonical run directory and its `outputs` folder (created when
// missing) as directory handles and checks both against their paths.
// Throws Error with the message.
OutputDirectory artifact_output_dir(const std::filesystem::path& run_root);

// Called with a step name ("source opened", "before staging checks",
// "before link") while a publication runs; tests swap files there.
void set_publish_step_hook_for_testing(std::function<void(std::string_view step)> hook);

class PublishArtifactTool : public agent::AgentTool {
 public:
  explicit PublishArtifactTool(std::optional<std::filesystem::path> conversation_dir)
      : conversation_dir_(std::move(conversation_dir)) {}

  std::string name() const override { return "publish_artifact"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  const std::optional<std::filesystem::path> conversation_dir_;
};

}  // namespace norva::artifact_tool
