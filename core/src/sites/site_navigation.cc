#include "sites/site_navigation.h"

#include <fmt/format.h>

#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "sites/site_skill.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites {
namespace {

constexpr auto kNavigationReady = std::chrono::seconds(60);

agent::ToolResult report_result(const nlohmann::json& report) {
  return agent::ToolResult::text(report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A navigation whose document was not ready in time still landed somewhere;
// the report of wherever it is decides the outcome.
bool is_readiness_timeout(const Error& e) {
  return e.root_cause().find("did not become DOM-ready after") != std::string::npos;
}

}  // namespace

nlohmann::json load_site_skill_view(std::string_view id) {
  const SiteSkill skill = find_site_skill(id);
  nlohmann::json knowledge = nlohmann::json::array();
  for (const std::string& path : skill.manifest.notes) {
    knowledge.push_back({{"path", path}, {"content", read_site_skill_resource(skill, path)}});
  }
  nlohmann::json tools = nlohmann::json::object();
  for (const auto& [name, tool] : skill.manifest.browser_tools) tools[name] = tool;
  return {{"id", skill.manifest.id},
          {"name", skill.manifest.name},
          {"domains", skill.manifest.domains},
          {"knowledge", std::move(knowledge)},
          {"browserTools", std::move(tools)}};
}

nlohmann::json site_skills_for_page(const cdp::PageSession& session, std::stop_token stop) {
  const std::string url = site_page_url(session, std::move(stop));
  nlohmann::json skills = nlohmann::json::array();
  for (const SiteSkillManifest& manifest : site_skills_for_url(url)) skills.push_back(load_site_skill_view(manifest.id));
  return {{"url", url}, {"skills", std::move(skills)}};
}

void check_selected_platform(const SelectedSources& selected, std::string_view id) {
  if (!selected || selected->contains(id)) return;
  throw Error(
      fmt::format("platform {} is not selected for this task; ask the user to change the source selection", id));
}

void check_selected_platforms(const SelectedSources& selected, const nlohmann::json& report) {
  if (!selected) return;
  const auto skills = report.find("skills");
  if (skills == report.end() || !skills->is_array()) return;
  for (const auto& skill : *skills) {
    const auto id = skill.is_object() ? skill.find("id") : skill.end();
    if (id != skill.end() && id->is_string()) check_selected_platform(selected, id->get_ref<const std::string&>());
  }
}

std::string NavigateSiteTool::description() const {
  return "Navigate the current browser tab to an HTTPS URL covered by an installed site-skill manifest. The "
         "matching skill notes and browser-tool schemas are returned after the final page loads, so read them "
         "before using platform-specific browser tools.";
}

nlohmann::json NavigateSiteTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"url",
             {{"type", "string"},
              {"description", "HTTPS page URL on a domain declared by an installed site skill."}}}}},
          {"required", {"url"}}};
}

agent::ToolResult NavigateSiteTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const auto raw = input.is_object() ? input.find("url") : input.end();
  const std::string_view trimmed =
      raw != input.end() && raw->is_string() ? unicode::trim_white_space(raw->get_ref<const std::string&>()) : "";
  if (trimmed.empty()) throw Error("navigate_site requires a non-empty `url`");
  const std::string url(trimmed);
  const auto parsed = norva::url::parse(url);
  if (!parsed) throw Error("not an absolute URL").add_context("navigate_site URL is invalid");
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() || !parsed->host ||
      parsed->host->empty()) {
    throw Error("navigate_site requires an HTTPS URL without credentials");
  }
  // Skills are matched on the host just parsed, the one the browser opens.
  const std::vector<SiteSkillManifest> skills = site_skills_for_host(*parsed->host);
  if (skills.empty()) throw Error("no installed site skill matches navigation URL: " + url);
  for (const SiteSkillManifest& skill : skills) check_selected_platform(selected_, skill.id);
  try {
    page_->navigate(url, kNavigationReady, stop);
  } catch (const Error& e) {
    if (!is_readiness_timeout(e)) throw;
  }
  nlohmann::json report = site_skills_for_page(*page_, stop);
  check_selected_platforms(selected_, report);
  if (report.at("skills").empty()) {
    throw Error("navigation left the declared site-skill domains: " + report.at("url").dump());
  }
  return report_result(report);
}

std::string ReadSiteSkillsTool::description() const {
  return "Discover site skills for the current browser page by its real hostname, then read their durable notes "
         "and exact browser-tool schemas. Call this after a page changes outside navigate_site or whenever the "
         "active domain is uncertain.";
}

nlohmann::json ReadSiteSkillsTool::input_schema() const {
  return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

agent::ToolResult ReadSiteSkillsTool::call(nlohmann::json /*input*/, const agent::ToolContext& context) {
  nlohmann::json report = site_skills_for_page(*page_, context.stop_token());
  check_selected_platforms(selected_, report);
  return report_result(report);
}

std::vector<std::shared_ptr<agent::AgentTool>> site_navigation_tools(std::shared_ptr<cdp::PageSession> page,
                                                                     SelectedSources selected) {
  return {std::make_shared<NavigateSiteTool>(page, selected), std::make_shared<ReadSiteSkillsTool>(page, selected),
          std::make_shared<RunSiteBrowserTool>(std::move(page), std::move(selected))};
}

}  // namespace norva::sites
