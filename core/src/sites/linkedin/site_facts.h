#pragma once

#include "sites/site_definitions.h"

namespace norva::sites::linkedin {

// What the generic archives and list collection know of LinkedIn: the post
// id of a feed-update or /posts/ page, how its search results and posts are
// archived (nothing of it is saved as media), and the scrolling companions of
// its lists. Bound with the LinkedIn tools.
SiteFacts linkedin_site_facts();

}  // namespace norva::sites::linkedin
