#include "sites/dy/page/page_access.h"

#include <fmt/format.h>

#include "sites/dy/urls.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::dy {
namespace {

constexpr std::string_view kDouyinSkillId = "dy";

// The type names the callable checks print.
}  // namespace

std::string douyin_current_url(const cdp::PageSession& page, std::stop_token stop) {
  const nlohmann::json info = page.page_info(std::move(stop));
  if (info.is_object()) {
    const auto it = info.find("url");
    if (it != info.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string douyin_url_or_empty(const cdp::PageSession& page, std::stop_token stop) {
  try {
    return douyin_current_url(page, std::move(stop));
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    return {};
  }
}

bool douyin_flag(const nlohmann::json& state, std::string_view key) {
  if (!state.is_object()) return false;
  const auto it = state.find(key);
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

std::string douyin_text_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void douyin_pause(std::chrono::milliseconds duration, std::stop_token stop, std::string_view what) {
  if (!sleep_for(duration, std::move(stop))) throw Cancelled(std::string(what) + " cancelled");
}

void ensure_douyin_page(const cdp::PageSession& page, MoveToDouyin move, std::stop_token stop) {
  // An unreadable tab is simply not known to be on Douyin.
  const std::string url = douyin_url_or_empty(page, stop);
  if (is_douyin_url(url)) return;
  if (move == MoveToDouyin::No) {
    throw Error(fmt::format("Current page is not Douyin: {}", url.empty() ? std::string("unknown") : url));
  }
  navigate_douyin_page(page, std::string(kDouyinOrigin) + "/", std::move(stop));
}

void navigate_douyin_page(const cdp::PageSession& page, std::string_view url, std::stop_token stop) {
  page.assign_location(url, std::move(stop));
}

nlohmann::json call_douyin_callable(const cdp::PageSession& page, std::string_view name,
                                    const std::optional<nlohmann::json>& args, std::stop_token stop) {
  return call_site_callable_object(page, kDouyinSkillId, "Douyin", name, args, std::move(stop));
}

std::vector<nlohmann::json> call_douyin_callable_array(const cdp::PageSession& page, std::string_view name,
                                                       const std::optional<nlohmann::json>& args,
                                                       std::stop_token stop) {
  return call_site_callable_array(page, kDouyinSkillId, "Douyin", name, args, std::move(stop));
}

nlohmann::json probe_douyin_page_state(const cdp::PageSession& page, std::stop_token stop) {
  ensure_douyin_page(page, MoveToDouyin::No, stop);
  return call_douyin_callable(page, "pageState", std::nullopt, std::move(stop));
}

}  // namespace norva::sites::dy
