#include "sites/tiktok/tools/site.h"

#include <memory>
#include <utility>

#include "sites/site_definitions.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/tools/page_tools.h"
#include "sites/tiktok/tools/site_facts.h"
#include "sites/tiktok/tools/tiktok_tools.h"

namespace norva::sites::tiktok {

void bind_tiktok_site() {
  bind_site_facts(kTikTokSiteId, tiktok_site_facts());
  bind_site_tools(kTikTokSiteId, tiktok_site_tools);
  bind_site_command(kTikTokSiteId, "search", tiktok_subcommand_search);
  bind_site_command(kTikTokSiteId, "get-videos", tiktok_subcommand_get_videos);
  bind_site_command(kTikTokSiteId, "author", tiktok_subcommand_author_scan);
  bind_site_command(kTikTokSiteId, "page_state", tiktok_subcommand_page_state);
  bind_site_login_wait(kTikTokSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                          std::stop_token) {
    return SiteToolSet{new_wait_for_tiktok_login_tool(std::move(page))};
  });
}

}  // namespace norva::sites::tiktok
