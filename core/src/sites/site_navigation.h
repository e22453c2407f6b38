#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// The agent tools that reach any site an installed skill package covers:
// navigate_site moves the run's tab to a page of a skill's site, and
// read_site_skills reports the skills of the page shown now. A report gives
// every matching skill's notes and exact browser-tool schemas.
namespace norva::sites {

// The site ids a task may use; nullptr when no check applies.
using SelectedSources = std::shared_ptr<const std::set<std::string, std::less<>>>;

// {"skills": [view...], "url": page URL} for the current page. Throws Error.
nlohmann::json site_skills_for_page(const cdp::PageSession& session, std::stop_token stop);

// {"browserTools", "domains", "id", "knowledge": [{"content", "path"}], "name"}
// of one skill. Throws Error.
nlohmann::json load_site_skill_view(std::string_view id);

// Throws "platform <id> is not selected for this task; ..." for the first
// skill of the report whose id is not selected.
void check_selected_platforms(const SelectedSources& selected, const nlohmann::json& report);
// The same membership test for one site id.
void check_selected_platform(const SelectedSources& selected, std::string_view id);

class NavigateSiteTool : public agent::AgentTool {
 public:
  NavigateSiteTool(std::shared_ptr<cdp::PageSession> page, SelectedSources selected)
      : page_(std::move(page)), selected_(std::move(selected)) {}
  std::string name() const override { return "navigate_site"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
  SelectedSources selected_;
};

class ReadSiteSkillsTool : public agent::AgentTool {
 public:
  ReadSiteSkillsTool(std::shared_ptr<cdp::PageSession> page, SelectedSources selected)
      : page_(std::move(page)), selected_(std::move(selected)) {}
  std::string name() const override { return "read_site_skills"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return true; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
  SelectedSources selected_;
};

// navigate_site, read_site_skills and run_site_browser_tool on the run's page,
// in that order, sharing one set of selected sources.
std::vector<std::shared_ptr<agent::AgentTool>> site_navigation_tools(std::shared_ptr<cdp::PageSession> page,
                                                                     SelectedSources selected);

}  // namespace norva::sites
