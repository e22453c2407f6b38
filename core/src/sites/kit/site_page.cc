#include "sites/kit/site_page.h"

#include <algorithm>

#include <fmt/format.h>

#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::kit {
namespace {

bool host_within(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::optional<url::Url> url_on_site_hosts(std::string_view text, std::span<const std::string_view> hosts) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->port || !parsed->host) {
    return std::nullopt;
  }
  // The parser lower-cases the host already.
  const std::string& host = *parsed->host;
  if (std::none_of(hosts.begin(), hosts.end(), [&](std::string_view domain) { return host_within(host, domain); })) {
    return std::nullopt;
  }
  return parsed;
}

void pause(std::chrono::steady_clock::duration duration, std::stop_token stop, std::string_view cancelled) {
  if (!sleep_for(duration, std::move(stop))) throw Cancelled(std::string(cancelled));
}

std::string SitePage::current_url(const cdp::PageSession& page, std::stop_token stop) const {
  return site_page_url(page, std::move(stop));
}

std::string SitePage::url_or_empty(const cdp::PageSession& page, std::stop_token stop) const {
  try {
    return current_url(page, std::move(stop));
  } catch (const std::exception&) {
    // A failed read is no error of its own: the tab then shows no known page.
    return {};
  }
}

void SitePage::ensure(const cdp::PageSession& page, MoveToSite move, std::stop_token stop) const {
  const std::string url = url_or_empty(page, stop);
  if (on_site(url)) return;
  if (move == MoveToSite::No) {
    throw Error(fmt::format("Current page is not {}: {}", label, url.empty() ? std::string("unknown") : url));
  }
  navigate(page, std::string(origin) + "/", std::move(stop));
}

void SitePage::navigate(const cdp::PageSession& page, std::string_view url, std::stop_token stop) const {
  page.assign_location(url, std::move(stop));
}

nlohmann::json SitePage::call_object(const cdp::PageSession& page, std::string_view name,
                                     const std::optional<nlohmann::json>& args, std::stop_token stop) const {
  return call_site_callable_object(page, site_id, label, name, args, std::move(stop));
}

std::vector<nlohmann::json> SitePage::call_array(const cdp::PageSession& page, std::string_view name,
                                                 const std::optional<nlohmann::json>& args,
                                                 std::stop_token stop) const {
  return call_site_callable_array(page, site_id, label, name, args, std::move(stop));
}

nlohmann::json SitePage::probe_page_state(const cdp::PageSession& page, std::stop_token stop) const {
  ensure(page, MoveToSite::No, stop);
  return call_object(page, "pageState", std::nullopt, std::move(stop));
}

std::string outermost_message(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->chain().front();
  return failure.what();
}

}  // namespace norva::sites::kit
