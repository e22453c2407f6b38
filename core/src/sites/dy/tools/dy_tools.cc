#include "sites/dy/tools/dy_tools.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/tool_result.h"
#include "sites/browser_script/browser_script_tool.h"
#include "sites/dy/overrides.h"
#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/page_state.h"
#include "sites/dy/page/search.h"
#include "sites/dy/site_facts.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/site_definitions.h"
#include "sites/site_runner.h"
#include "sites/site_skill.h"
#include "sites/social_archive.h"
#include "util/error.h"

namespace norva::sites::dy {
namespace {

constexpr double kDefaultWaitSeconds = 330.0;
constexpr std::int64_t kDefaultCardCount = 10;

double wait_seconds_argument(const nlohmann::json& input) { return kit::wait_seconds(input, kDefaultWaitSeconds); }

// A whole JSON number within the signed 64-bit range, clamped to 1..100; any
// other value (a fraction such as 12.0 included) takes the default.
std::int64_t card_count_argument(const nlohmann::json& input) {
  return std::clamp<std::int64_t>(kit::integer(input, "num").value_or(kDefaultCardCount), 1, 100);
}

class DouyinTool : public agent::AgentTool {
 public:
  explicit DouyinTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  bool works_without_browser() const override { return false; }

 protected:
  std::shared_ptr<cdp::PageSession> page_;
};

class DouyinSearchTool : public DouyinTool {
 public:
  using DouyinTool::DouyinTool;
  std::string name() const override { return "search"; }
  std::string description() const override {
    return "Search Douyin works matching `query`. Returns top-level `ok`, `query`, `count`, and `cards` (`url` is "
           "also present after search submission); each card uses Douyin fields such as `video_id`, `url`, `title`, "
           "`author`, `author_id`, `cover_url`, `duration_seconds`, and visible engagement text. Defaults to 10 cards "
           "and may wait several minutes if Douyin web is throttled.";
  }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}, {"description", "Search query"}}},
              {"num",
               {{"type", "integer"},
                {"description", "Number of video cards to collect by scrolling."},
                {"default", 10},
                {"minimum", 1},
                {"maximum", 100}}},
              {"wait_seconds",
               {{"type", "number"},
                {"description", "Maximum wait for page/search transitions."},
                {"default", 330},
                {"minimum", 1},
                {"maximum", 330}}}}},
            {"required", {"query"}}};
  }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override {
    const std::string query = agent::missing_required_argument(input, "query");
    const double wait = wait_seconds_argument(input);
    const std::int64_t num = card_count_argument(input);
    const nlohmann::json result = dy_search(*page_, query, num, wait, context.stop_token());
    archive_social_tool_result(context, kDouyinSiteId, "search", result, std::nullopt);
    return agent::tool_result_json(result);
  }
};

class DouyinPageStateTool : public DouyinTool {
 public:
  using DouyinTool::DouyinTool;
  std::string name() const override { return "page_state"; }
  std::string description() const override {
    return "Read Douyin page state, including URL, title, candidate search inputs, login hints, and whether the page "
           "still looks blank/throttled. This may wait several minutes on Douyin web throttling.";
  }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"wait_seconds",
               {{"type", "number"},
                {"description", "Maximum wait for the Douyin page to become non-blank."},
                {"default", 330},
                {"minimum", 1},
                {"maximum", 330}}}}}};
  }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override {
    const double wait = wait_seconds_argument(input);
    const std::stop_token stop = context.stop_token();
    kDouyinPage.ensure(*page_, kit::MoveToSite::Yes, stop);
    return agent::tool_result_json(read_douyin_page_state(*page_, wait, stop));
  }
};

class DouyinLoginWaitTool : public DouyinTool {
 public:
  DouyinLoginWaitTool(std::shared_ptr<cdp::PageSession> page, std::string name)
      : DouyinTool(std::move(page)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override {
    return "After a Douyin tool reports login_required, keep the current Douyin tab open and poll until the user "
           "signs in. Returns logged_in:false after the fixed ten-minute timeout; do not retry the wait after a "
           "timeout.";
  }
  nlohmann::json input_schema() const override {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  agent::ToolResult call(nlohmann::json /*input*/, const agent::ToolContext& context) override {
    return agent::tool_result_json(
        wait_for_douyin_login(*page_, context.login_wait_key(), context.call_id(), context.stop_token()));
  }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_dy_search_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<DouyinSearchTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_dy_page_state_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<DouyinPageStateTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_douyin_login_wait_tool(std::shared_ptr<cdp::PageSession> page,
                                                             std::string name) {
  return std::make_shared<DouyinLoginWaitTool>(std::move(page), std::move(name));
}

std::shared_ptr<agent::AgentTool> new_wait_for_douyin_login_tool(std::shared_ptr<cdp::PageSession> page) {
  return new_douyin_login_wait_tool(std::move(page), "wait_for_douyin_login");
}

SiteToolSet douyin_tools(const std::shared_ptr<cdp::PageSession>& page, const std::any& extra) {
  return {new_dy_search_tool(page), new_dy_get_videos_tool(page, extra), new_dy_author_scan_tool(page),
          new_dy_page_state_tool(page), new_douyin_login_wait_tool(page, "wait_for_login")};
}

SiteToolSet douyin_site_tools(std::shared_ptr<cdp::PageSession> page, const std::any& extra, const std::any&,
                              std::stop_token) {
  const SiteToolSet tools = douyin_tools(page, extra);
  return browser_script::BrowserScriptTool::create(std::string(kDouyinSiteId), std::move(page), tools,
                                                   kit::diagnose_site_page);
}

std::string douyin_skill_notes(std::string_view base_notes) {
  return load_site_skill_notes(kDouyinSiteId, base_notes);
}

SitePageStep douyin_page_state_prepare(const nlohmann::json& input) {
  const double wait = wait_seconds_argument(input);
  return [wait](std::shared_ptr<cdp::PageSession> page, std::stop_token stop) {
    kDouyinPage.ensure(*page, kit::MoveToSite::Yes, stop);
    read_douyin_page_state(*page, wait, stop);
  };
}

SiteToolRun douyin_subcommand_task(std::string_view subcommand, std::shared_ptr<cdp::PageSession> page,
                                   nlohmann::json input, SiteToolRunOptions options) {
  std::string tool;
  if (subcommand == "search" || subcommand == "page_state") {
    tool = subcommand;
  } else if (subcommand == "get-videos") {
    tool = "get_videos";
    // Transcribing needs the video file, and the run reports the media
    // folder only for a call that downloads.
    if (input.is_object() && kit::flag(input, "transcribe_audio")) input["download_media"] = true;
  } else if (subcommand == "author") {
    tool = "author_scan";
  } else {
    throw Error(fmt::format("unknown Douyin subcommand: {}", subcommand));
  }
  return [subcommand = std::string(subcommand), tool = std::move(tool), page = std::move(page),
          input = std::move(input), options = std::move(options)](std::stop_token stop) mutable {
    SiteToolRunRequest request;
    // The site's bound builder, as for a task: the tools with their local
    // overrides and the browser_script tool.
    request.tools = site_definition(kDouyinSiteId)->build_tools(page, {}, {}, stop);
    request.page = std::move(page);
    request.site = kDouyinSiteId;
    request.subcommand = subcommand;
    request.tool = tool;
    if (subcommand == "page_state") request.before = douyin_page_state_prepare(input);
    request.include_run = subcommand == "get-videos";
    request.input = std::move(input);
    request.debug_snapshots = options.debug_snapshots;
    request.events = std::move(options.events);
    return run_site_tool(std::move(request), std::move(stop));
  };
}

void bind_dy_site() {
  bind_site_facts(kDouyinSiteId, douyin_site_facts());
  bind_douyin_overrides();
  bind_site_tools(kDouyinSiteId, douyin_site_tools);
  for (const std::string_view subcommand : {"search", "get-videos", "author", "page_state"}) {
    bind_site_command(kDouyinSiteId, subcommand,
                      [subcommand](std::shared_ptr<cdp::PageSession> page, nlohmann::json input,
                                   SiteToolRunOptions options) {
                        return douyin_subcommand_task(subcommand, std::move(page), std::move(input),
                                                      std::move(options));
                      });
  }
  bind_site_login_wait(kDouyinSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                         std::stop_token) {
    return SiteToolSet{new_wait_for_douyin_login_tool(std::move(page))};
  });
}

}  // namespace norva::sites::dy
