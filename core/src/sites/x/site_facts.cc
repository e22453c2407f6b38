#include "sites/x/site_facts.h"

namespace norva::sites::x {

SiteFacts x_site_facts() {
  SiteFacts facts;
  for (const char* list : {"searchResults", "feedPosts", "searchLists", "searchMedia", "searchPeople",
                           "notificationItems", "followBackCandidates"}) {
    facts.scroll_companions.emplace(list, "scrollResults");
  }
  facts.scroll_companions.emplace("profilePosts", "scrollPosts");
  facts.scroll_companions.emplace("comments", "scrollComments");
  return facts;
}

}  // namespace norva::sites::x
