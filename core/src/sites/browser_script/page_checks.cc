#include "sites/browser_script/page_checks.h"

#include <utility>

#include "cdp/page_scripts.h"
#include "sites/browser_script/scripts/embedded.h"
#include "sites/browser_script/site_overrides.h"
#include "util/error.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::sites::browser_script {

std::optional<std::string> site_web_domain(std::string_view site_id) {
  const std::shared_ptr<const SiteOverrides> overrides = site_overrides(site_id);
  if (overrides == nullptr || overrides->page_domain.empty()) return std::nullopt;
  return overrides->page_domain;
}

bool url_in_site(std::string_view site_id, std::string_view url) {
  const auto domain = site_web_domain(site_id);
  if (!domain) return false;
  const auto parsed = url::parse(url);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() || parsed->port ||
      !parsed->host || parsed->host->empty()) {
    return false;
  }
  const std::string host = text::to_lower_ascii(*parsed->host);
  return host == *domain ||
         (host.size() > domain->size() && host.ends_with(*domain) && host[host.size() - domain->size() - 1] == '.');
}

nlohmann::json read_page_info(const cdp::PageSession& page, std::stop_token stop) {
  try {
    return page.evaluate(cdp::scripts::call(scripts::kReadPageInfo), std::move(stop));
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

std::optional<std::string> probe_page_blocks(const cdp::PageSession& page, std::stop_token stop) {
  nlohmann::json found;
  try {
    found = page.evaluate(cdp::scripts::call(scripts::kProbePageBlocks), std::move(stop));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!found.is_object()) return std::nullopt;
  for (const char* code : {"captcha_required", "rate_limited", "security_verification"}) {
    if (found.value(code, nlohmann::json()) == true) return std::string(code);
  }
  return std::nullopt;
}

}  // namespace norva::sites::browser_script
