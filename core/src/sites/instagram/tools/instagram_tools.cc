#include "sites/instagram/tools/instagram_tools.h"

#include "sites/instagram/tools/accounts.h"
#include "sites/instagram/tools/comment.h"
#include "sites/instagram/tools/get_posts.h"
#include "sites/instagram/tools/login.h"
#include "sites/instagram/tools/page_state.h"
#include "sites/instagram/tools/profile.h"
#include "sites/instagram/tools/search.h"

namespace norva::sites::instagram {

std::vector<std::shared_ptr<agent::AgentTool>> instagram_tools(const std::shared_ptr<cdp::PageSession>& page) {
  return {
      std::make_shared<InstagramSearchTool>(page),
      std::make_shared<InstagramSearchAccountsTool>(page),
      std::make_shared<InstagramProfileTool>(page),
      std::make_shared<InstagramGetPostsTool>(page),
      std::make_shared<InstagramCommentTool>(page),
      new_instagram_page_state_tool(page),
      new_wait_for_instagram_login_tool(page),
  };
}

}  // namespace norva::sites::instagram
