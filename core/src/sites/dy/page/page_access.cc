#include "sites/dy/page/page_access.h"

#include <fmt/format.h>

#include "sites/dy/urls.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"

namespace norva::sites::dy {
namespace {

constexpr std::string_view kDouyinSkillId = "dy";

// The type names the callable checks print.
std::string_view dy_json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

}  // namespace

std::string douyin_current_url(const cdp::PageSession& page, std::stop_token stop) {
  const nlohmann::json info = page.page_info(std::move(stop));
  if (info.is_object()) {
    const auto it = info.find("url");
    if (it != info.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

void ensure_douyin_page(const cdp::PageSession& page, MoveToDouyin move, std::stop_token stop) {
  std::string url;
  try {
    url = douyin_current_url(page, stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    // An unreadable tab is simply not known to be on Douyin.
  }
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
  nlohmann::json result = call_site_browser_tool(page, kDouyinSkillId, name, args, std::move(stop));
  if (!result.is_object()) {
    throw Error(fmt::format("Douyin page script {} returned {}, expected object", name, dy_json_type_name(result)));
  }
  return result;
}

std::vector<nlohmann::json> call_douyin_callable_array(const cdp::PageSession& page, std::string_view name,
                                                       const std::optional<nlohmann::json>& args,
                                                       std::stop_token stop) {
  nlohmann::json result = call_site_browser_tool(page, kDouyinSkillId, name, args, std::move(stop));
  if (!result.is_array()) {
    throw Error(fmt::format("Douyin page script {} returned {}, expected array", name, dy_json_type_name(result)));
  }
  return result.get<std::vector<nlohmann::json>>();
}

nlohmann::json probe_douyin_page_state(const cdp::PageSession& page, std::stop_token stop) {
  ensure_douyin_page(page, MoveToDouyin::No, stop);
  return call_douyin_callable(page, "pageState", std::nullopt, std::move(stop));
}

}  // namespace norva::sites::dy
