#include "runtime/site_profile.h"

#include <mutex>
#include <utility>

namespace norva::runtime {
namespace {

std::mutex profiles_mutex;
std::shared_ptr<const std::vector<SiteProfile>>& bound_profiles() {
  static std::shared_ptr<const std::vector<SiteProfile>> profiles =
      std::make_shared<const std::vector<SiteProfile>>();  // guarded by profiles_mutex
  return profiles;
}

}  // namespace

void bind_site_profiles(std::vector<SiteProfile> profiles) {
  auto bound = std::make_shared<const std::vector<SiteProfile>>(std::move(profiles));
  std::lock_guard lock(profiles_mutex);
  bound_profiles() = std::move(bound);
}

std::shared_ptr<const std::vector<SiteProfile>> site_profiles() {
  std::lock_guard lock(profiles_mutex);
  return bound_profiles();
}

const SiteProfile* find_site_profile(const std::vector<SiteProfile>& profiles, std::string_view id) {
  for (const SiteProfile& profile : profiles) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

}  // namespace norva::runtime
