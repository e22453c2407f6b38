#include "sites/instagram/tools/instagram_site.h"

#include "sites/instagram/hosts.h"
#include "sites/instagram/site_facts.h"
#include "sites/instagram/tools/instagram_tools.h"
#include "sites/instagram/tools/login.h"
#include "sites/instagram/tools/task_login.h"
#include "sites/site_definitions.h"

namespace norva::sites::instagram {

void bind_instagram_site() {
  bind_site_facts(kInstagramSiteId, instagram_site_facts());
  bind_site_tools(kInstagramSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                       std::stop_token) { return SiteToolSet(instagram_tools(page)); });
  bind_site_login_wait(kInstagramSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&,
                                            std::stop_token) {
    return SiteToolSet{new_wait_for_instagram_login_tool(std::move(page))};
  });
  bind_site_task_section(kInstagramSiteId, instagram_task_section);
}

}  // namespace norva::sites::instagram
