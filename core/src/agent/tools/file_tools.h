#pragma once

#include <filesystem>
#include <string>

#include "agent/tools/agent_tool.h"

namespace norva::agent {

// The folder relative tool paths start from: the run directory when it
// exists, else the process's current folder, else ".".
std::filesystem::path tool_base_dir(const ToolContext& context);

// Drops "." components and resolves ".." against what was built so far
// (never above the root). The file system is not consulted, so links are
// not resolved.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// An absolute path unchanged, a relative one joined onto `base`; then
// normalised lexically.
std::filesystem::path resolve_tool_path(const std::filesystem::path& path,
                                        const std::filesystem::path& base);

// "read_file": a text file (optionally a window of its lines) or an image the
// model can see.
class ReadFileTool : public AgentTool {
 public:
  static constexpr std::uintmax_t kMaxTextBytes = 2 * 1024 * 1024;
  static constexpr std::uintmax_t kMaxImageBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kDefaultLines = 2000;

  std::string name() const override { return "read_file"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  ToolResult call(nlohmann::json input, const ToolContext& context) override;
};

}  // namespace norva::agent
