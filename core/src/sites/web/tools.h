#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_result.h"
#include "cdp/page_session.h"
#include "sites/web/document_guard.h"
#include "sites/web/public_url.h"

// The public-web tools: the agent reads and operates arbitrary public pages
// in the run's tab, and the tab never stays on a private or local page.
namespace norva::sites::web {

using PageHandle = std::shared_ptr<cdp::PageSession>;
using ToolList = std::vector<std::shared_ptr<agent::AgentTool>>;

// The site record's fixed values.
inline constexpr std::string_view kSiteId = "web";
inline constexpr std::string_view kSiteLabel = "Public Web browser research";
inline constexpr std::string_view kStartUrl = "about:blank";

// The names of the six tools, in their order.
inline constexpr std::array<std::string_view, 6> kToolNames = {"web_navigate", "web_read",  "web_collect_links",
                                                               "web_click",    "web_type", "web_back"};

// Two-space-indented JSON (keys sorted at every level) as one text block.
agent::ToolResult json_text_result(const nlohmann::json& value);

// How much page text a read that asks for more than the default text keeps
// before its controls: the controls go first, from the end.
inline constexpr std::size_t kReadTextReserve = 20000;

// A web_read snapshot fitted to the tool-result limit the model sees, with a
// "truncated" note saying what was left out; unchanged when it fits.
// max_chars is the effective one the page was read with.
nlohmann::json fit_read_snapshot(nlohmann::json snapshot, std::uint64_t max_chars);

// The six tools in their order: web_navigate, web_read, web_collect_links,
// web_click, web_type, web_back, sharing one DocumentGuard. Tests hand in
// their own policy (or resolver); everything else uses web_site_tools.
ToolList web_tools(PageHandle page, WebPolicy policy);
ToolList web_tools(PageHandle page, HostResolver resolver);

// The site's tool-set builder: the tools for the run's page, judged with
// system_policy(). The second context is not used by this site; it is
// released when the list is built.
std::future<ToolList> web_site_tools(PageHandle page, std::shared_ptr<void> context);

// For tests only: the policy web_site_tools uses instead of system_policy(),
// so that a test program can let the tools reach its loopback fixture
// servers. The product never calls it; no configuration, environment
// variable, tool input or page can set it.
void install_test_policy(WebPolicy policy);

// The caller's text (trimmed), a blank line and the built-in research
// guidance; the guidance alone when the caller's text is blank.
std::string web_research_notes(std::string_view base);

// The tab's page information, after making sure the tab shows a page the
// policy allows (about:blank and the browser's error page included) and that
// the guard has no refusal of the main frame to report: the model's URL is
// not the only way in, as redirects, links, forms, history and page scripts
// move the tab too. A refused page is stopped, the tab sent to about:blank and
// Error "blocked page <url>: <reason>; the tab was reset to about:blank"
// thrown.
nlohmann::json ensure_public_tab(const cdp::PageSession& page, DocumentGuard& guard, std::stop_token stop);

// The key of the per-call verdict cache of web_collect_links.
struct PublicHostKey {
  std::string host;  // trailing dots removed, ASCII lower case
  std::uint16_t port = 443;
  bool operator==(const PublicHostKey&) const = default;
  auto operator<=>(const PublicHostKey&) const = default;
};

// What the six tools share: the run's page and the resolver of the policy.
class WebTool : public agent::AgentTool {
 public:
  WebTool(PageHandle page, std::shared_ptr<DocumentGuard> guard) : page_(std::move(page)), guard_(std::move(guard)) {}
  bool works_without_browser() const override { return false; }

 protected:
  // Starts (or follows the page to a new tab) the guard's watch.
  void watch(std::stop_token stop) const { guard_->watch(*page_, std::move(stop)); }
  const HostResolver& resolver() const { return guard_->policy().resolver; }

  PageHandle page_;
  std::shared_ptr<DocumentGuard> guard_;
};

class WebNavigateTool : public WebTool {
 public:
  using WebTool::WebTool;
  std::string name() const override { return "web_navigate"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

class WebReadTool : public WebTool {
 public:
  using WebTool::WebTool;
  std::string name() const override { return "web_read"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

class WebCollectLinksTool : public WebTool {
 public:
  using WebTool::WebTool;
  std::string name() const override { return "web_collect_links"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

class WebClickTool : public WebTool {
 public:
  using WebTool::WebTool;
  std::string name() const override { return "web_click"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

class WebTypeTool : public WebTool {
 public:
  using WebTool::WebTool;
  std::string name() const override { return "web_type"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

class WebBackTool : public WebTool {
 public:
  using WebTool::WebTool;
  std::string name() const override { return "web_back"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

}  // namespace norva::sites::web
