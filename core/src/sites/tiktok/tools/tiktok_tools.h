#pragma once

#include <any>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/site_definitions.h"
#include "sites/site_runner.h"
#include "sites/tiktok/tools/media_fetch.h"

// The TikTok agent tool set: search, get_videos, author_scan, page_state and
// wait_for_tiktok_login over the run's one tab, the site definition's tool
// builder and notes loader, and the handlers of TikTok's site commands.
namespace norva::sites::tiktok {

// get_videos' arguments as the tool enforces them.
struct TikTokGetVideosArgs {
  std::vector<std::string> videos;
  double wait_seconds = 30.0;
  std::int64_t num_comments = 8;
  bool download_media = false;
  bool ocr = false;
  bool transcribe_audio = false;
};
// Throws Error with the argument's message.
TikTokGetVideosArgs parse_tiktok_get_videos_args(const nlohmann::json& args);

// The five tools in their fixed order; `extra` is kept for get_videos.
SiteToolSet tiktok_tools(const std::shared_ptr<cdp::PageSession>& page, const std::any& extra = {});

// The site definition's builder: brings the tab to TikTok (a failure is
// dropped), then the five tools.
SiteToolSet tiktok_site_tools(std::shared_ptr<cdp::PageSession> page, const std::any& extra, const std::any&,
                              std::stop_token stop);

// The skill notes of the "tiktok" skill over `base_notes`.
std::string tiktok_skill_notes(std::string_view base_notes);

// Site command handlers.
SiteToolRun tiktok_subcommand_search(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                     SiteToolRunOptions options);
SiteToolRun tiktok_subcommand_get_videos(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                         SiteToolRunOptions options);
SiteToolRun tiktok_subcommand_author_scan(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                          SiteToolRunOptions options);
SiteToolRun tiktok_subcommand_page_state(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                         SiteToolRunOptions options);

// The page_state command's preparation: the tab on TikTok and a usable page
// within `wait_seconds`; the state read is dropped.
SitePageStep tiktok_page_state_prepare(double wait_seconds);

}  // namespace norva::sites::tiktok
