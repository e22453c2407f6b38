#pragma once

#include "sites/dy/site_facts.h"
#include "sites/instagram/site_facts.h"
#include "sites/linkedin/site_facts.h"
#include "sites/site_definitions.h"
#include "sites/tiktok/tools/site_facts.h"
#include "sites/x/site_facts.h"

namespace norva::sites {

// Binds the facts that the Douyin, TikTok, Instagram, LinkedIn and X modules
// bind at start-up, for tests of the generic machinery on those sites'
// results (and on local packages that stand in for them).
inline void bind_builtin_site_facts() {
  bind_site_facts("dy", dy::douyin_site_facts());
  bind_site_facts("tiktok", tiktok::tiktok_site_facts());
  bind_site_facts("instagram", instagram::instagram_site_facts());
  bind_site_facts("linkedin", linkedin::linkedin_site_facts());
  bind_site_facts("x", x::x_site_facts());
}

}  // namespace norva::sites
