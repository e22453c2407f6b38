#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_context.h"
#include "agent/tools/tool_progress.h"
#include "cdp/page_session.h"

// The site tool runner: runs one agent tool of a site's tool set as a
// command of its own, outside an agent task, with a run directory of its
// own, the same call records an agent run writes, and optional debug
// snapshots of every page state the call passes through.
namespace norva::sites {

// A page step a site runs before or after its tool (bringing the tab back to
// the site, closing an overlay). Throws Error on failure.
using SitePageStep = std::function<void(std::shared_ptr<cdp::PageSession> page, std::stop_token stop)>;

struct SiteToolRunRequest {
  std::shared_ptr<cdp::PageSession> page;
  std::vector<std::shared_ptr<agent::AgentTool>> tools;
  std::string site;
  std::string subcommand;
  std::string tool;  // the agent tool that implements the command
  nlohmann::json input = nlohmann::json::object();
  std::optional<SitePageStep> before;
  std::optional<SitePageStep> after;
  // The result carries the "run" object (where the call's files went).
  bool include_run = false;
  bool debug_snapshots = false;
  std::optional<agent::ToolEventSender> events;
};

// Runs the command and gives {"command", "data", "input", "run_dir"} (plus
// "run" with include_run). The run directory holds tool.json (the call
// record), output.json on success and snapshots/ with debug snapshots.
// Throws the failing step's own error; a missing tool fails before any
// directory is made.
nlohmann::json run_site_tool(SiteToolRunRequest request, std::stop_token stop);

// "<site>_<subcommand>", then "_" and the first non-blank string of the
// input's "query" or "author_id", trimmed.
std::string site_tool_run_name(std::string_view site, std::string_view subcommand, const nlohmann::json& input);

// A new run directory (made and reserved here) and the context of its call:
// run id = the directory name, the event sender, `site` among the enabled
// names. Never fails.
std::pair<std::string, agent::ToolContext> site_tool_context(std::string_view site, std::string_view run_name,
                                                              std::optional<agent::ToolEventSender> events);

// {"dir", "id"} plus "media_dir" when `download_media`, "tool_dir" when the
// context's tool folder differs from its run directory.
nlohmann::json insert_tool_dirs(const agent::ToolContext& context, bool download_media);

// A JSON object without "run" gets a copy of the run object under "run";
// anything else stays as it is.
nlohmann::json attach_run_info(nlohmann::json data, const nlohmann::json& run);

}  // namespace norva::sites
