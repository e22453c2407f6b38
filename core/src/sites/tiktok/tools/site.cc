#include "sites/tiktok/tools/site.h"

#include <memory>
#include <utility>

#include "sites/site_definitions.h"
#include "sites/tiktok/page/page_access.h"
#include "sites/tiktok/tools/page_tools.h"

namespace norva::sites::tiktok {

void bind_tiktok_site() {
  bind_site_login_wait(kTikTokSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                          std::stop_token) {
    return SiteToolSet{new_wait_for_tiktok_login_tool(std::move(page))};
  });
}

}  // namespace norva::sites::tiktok
