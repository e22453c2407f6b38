#include "sites/browser_script/site_overrides.h"

#include <mutex>

namespace norva::sites::browser_script {
namespace {

struct Bound {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const SiteOverrides>, std::less<>> sites;
};

Bound& bound() {
  static Bound instance;
  return instance;
}

}  // namespace

void bind_site_overrides(std::string_view site, SiteOverrides overrides) {
  auto shared = std::make_shared<const SiteOverrides>(std::move(overrides));
  std::lock_guard lock(bound().mutex);
  bound().sites.insert_or_assign(std::string(site), std::move(shared));
}

std::shared_ptr<const SiteOverrides> site_overrides(std::string_view site) {
  std::lock_guard lock(bound().mutex);
  const auto it = bound().sites.find(site);
  return it == bound().sites.end() ? nullptr : it->second;
}

std::shared_ptr<const OverrideContract> override_contract(std::string_view site, std::string_view tool) {
  std::shared_ptr<const SiteOverrides> overrides = site_overrides(site);
  if (overrides == nullptr) return nullptr;
  const auto it = overrides->contracts.find(tool);
  if (it == overrides->contracts.end()) return nullptr;
  return {overrides, &it->second};
}

}  // namespace norva::sites::browser_script
