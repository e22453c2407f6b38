#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/tools/xhs_tools.h"

// extract_profile: reads the author profile page already open in the run's
// tab (its header and the note cards of its lazily loaded grid) without
// navigating anywhere.
namespace norva::sites::xhs {

class ExtractProfileTool final : public agent::AgentTool {
 public:
  explicit ExtractProfileTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "extract_profile"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

// The author header of a profileInfo answer (an answer that is no object
// reads as empty): each text key as it is when it is a text, else "";
// "verified" when it is a boolean, else false; the profile URL is the
// answer's non-empty "profile_url", else `fallback_url`. No note cards.
XhsAuthorProfile xhs_author_header_from_info(const nlohmann::json& info, const std::string& fallback_url);

// Puts extract_profile into its slot of the tool sets.
void bind_xhs_profile_tool();

}  // namespace norva::sites::xhs
