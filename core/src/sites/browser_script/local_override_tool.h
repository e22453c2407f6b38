#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/browser_script/override_store.h"
#include "sites/browser_script/tool_failures.h"

// Running a site tool with its local override, the built-in tool as canary
// and fallback, and the `browser_script` tool that saves overrides.
namespace norva::sites::browser_script {

// Why the site's live page can't be used by a tool or an override right now
// (a login wall, a rate limit, a verification, a blank page), or nothing.
using SiteDiagnosis = std::function<std::optional<std::string>(
    const std::string& site, const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop)>;

// The diagnosis used until a site's page driver provides its own:
// "unsupported_override_site" for a site that bound no overrides, else the
// block the page shows (captcha, rate limit, security verification), if any.
std::optional<std::string> diagnose_site_page(const std::string& site, const std::shared_ptr<cdp::PageSession>& page,
                                              std::stop_token stop);

// The outcome of a failed override run.
struct OverrideFailure {
  std::string message;
  std::optional<std::string> blocked;
  std::string code;
};

// A site tool whose calls go through its local override when one is active.
class LocalOverrideTool : public agent::AgentTool {
 public:
  LocalOverrideTool(std::string site, std::filesystem::path overrides_root, std::shared_ptr<cdp::PageSession> page,
                    std::shared_ptr<agent::AgentTool> inner, SiteDiagnosis diagnosis);

  std::string name() const override { return inner_->name(); }
  std::string description() const override { return inner_->description(); }
  nlohmann::json input_schema() const override { return inner_->input_schema(); }
  bool works_without_browser() const override { return inner_->works_without_browser(); }
  std::string availability_name() const override { return inner_->availability_name(); }
  bool is_available(const agent::ToolContext& context) const override;
  std::optional<nlohmann::json> prepare_input(const nlohmann::json& input) const override {
    return inner_->prepare_input(input);
  }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

  const WrappedTool& wrapped() const { return wrapped_; }

 private:
  friend agent::ToolResult run_with_local_override(LocalOverrideTool& tool, const nlohmann::json& input,
                                                   const agent::ToolContext& context);
  std::variant<nlohmann::json, OverrideFailure> run_local_override(const nlohmann::json& input,
                                                                    const ActiveOverride& record,
                                                                    const std::string& script, std::stop_token stop);
  agent::ToolResult run_builtin_fallback(const agent::ToolContext& context, const nlohmann::json& input,
                                         const OverrideFailure& failure, const std::optional<ActiveOverride>& record,
                                         const std::optional<std::filesystem::path>& metadata_path,
                                         const std::optional<std::filesystem::path>& script_path);
  std::optional<std::string> diagnose(std::stop_token stop) const;

  WrappedTool wrapped_;
  std::shared_ptr<agent::AgentTool> inner_;
  OverrideStore store_;
  SiteDiagnosis diagnosis_;
};

agent::ToolResult run_with_local_override(LocalOverrideTool& tool, const nlohmann::json& input,
                                          const agent::ToolContext& context);

}  // namespace norva::sites::browser_script
