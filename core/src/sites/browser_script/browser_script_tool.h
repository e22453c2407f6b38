#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/browser_script/local_override_tool.h"

namespace norva::sites::browser_script {

// The next of `remaining` (advanced past it) whose name the site rate-limits,
// leaving out the recovery tools and browser_script itself; nothing at the
// end. The browser-script tool drains it to learn which of its site's tools a
// saved script may stand in for.
std::optional<std::string> next_rate_limited_tool_name(std::string_view site,
                                                       std::span<const std::shared_ptr<agent::AgentTool>>& remaining);

// The `browser_script` tool of one site's tool set.
class BrowserScriptTool : public agent::AgentTool {
 public:
  // Wraps every given tool in a LocalOverrideTool and appends browser_script.
  // Throws "invalid site: <id>" for a site id that can't name a directory.
  // `diagnosis` defaults to diagnose_site_page.
  static std::vector<std::shared_ptr<agent::AgentTool>> create(
      const std::string& site, std::shared_ptr<cdp::PageSession> page,
      const std::vector<std::shared_ptr<agent::AgentTool>>& tools, SiteDiagnosis diagnosis = {});

  BrowserScriptTool(std::string site, std::filesystem::path overrides_root, std::shared_ptr<cdp::PageSession> page,
                    std::set<std::string> overridable_tools, SiteDiagnosis diagnosis);

  std::string name() const override { return "browser_script"; }
  std::string description() const override { return description_; }
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::string site_;
  std::filesystem::path overrides_root_;
  std::shared_ptr<cdp::PageSession> page_;
  std::set<std::string> overridable_tools_;
  SiteDiagnosis diagnosis_;
  std::string description_;
};

}  // namespace norva::sites::browser_script
