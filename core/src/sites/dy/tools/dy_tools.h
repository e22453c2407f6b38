#pragma once

#include <any>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/dy/page/douyin_page.h"
#include "sites/dy/tools/media_download.h"
#include "sites/site_definitions.h"
#include "sites/site_runner.h"

// The Douyin agent tools over the run's page (`search`, `get_videos`,
// `author_scan`, `page_state` and the login wait), the Douyin site's tool
// list and subcommands, and their binding at start-up.
namespace norva::sites::dy {

std::shared_ptr<agent::AgentTool> new_dy_search_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_dy_page_state_tool(std::shared_ptr<cdp::PageSession> page);
// The login wait under the name it is offered by: `wait_for_login` in the
// Douyin tool list, `wait_for_douyin_login` in an agent task.
std::shared_ptr<agent::AgentTool> new_douyin_login_wait_tool(std::shared_ptr<cdp::PageSession> page,
                                                             std::string name);
std::shared_ptr<agent::AgentTool> new_wait_for_douyin_login_tool(std::shared_ptr<cdp::PageSession> page);

// Makes the Douyin media client of one get_videos call.
using DouyinMediaClientFactory = std::function<DouyinMediaClient()>;
// `extra` is the caller's extension handle (empty from a subcommand); an
// empty factory makes douyin_media_client.
std::shared_ptr<agent::AgentTool> new_dy_get_videos_tool(std::shared_ptr<cdp::PageSession> page, std::any extra = {},
                                                         DouyinMediaClientFactory client = {});
std::shared_ptr<agent::AgentTool> new_dy_author_scan_tool(std::shared_ptr<cdp::PageSession> page);

// The five tools in order: search, get_videos, author_scan, page_state,
// wait_for_login.
SiteToolSet douyin_tools(const std::shared_ptr<cdp::PageSession>& page, const std::any& extra = {});

// The site's tool list: the five, ready for local overrides, then
// `browser_script` bound to "dy".
SiteToolSet douyin_site_tools(std::shared_ptr<cdp::PageSession> page, const std::any& extra, const std::any& third,
                              std::stop_token stop);

// The skill notes of "dy" over the base notes.
std::string douyin_skill_notes(std::string_view base_notes);

// The page step of the page_state subcommand: the tab on Douyin, then a
// usable page within `wait_seconds` of the input (a finite number clamped to
// 1..330; else 330). The state read is dropped.
SitePageStep douyin_page_state_prepare(const nlohmann::json& input);

// The runner task of one Douyin subcommand ("search", "get-videos",
// "author", "page_state") over a fresh tool set.
SiteToolRun douyin_subcommand_task(std::string_view subcommand, std::shared_ptr<cdp::PageSession> page,
                                   nlohmann::json input, SiteToolRunOptions options);

// Binds Douyin's tool list, its subcommands and its login wait for the tasks
// that take Douyin. Called once at start-up.
void bind_dy_site();

}  // namespace norva::sites::dy
