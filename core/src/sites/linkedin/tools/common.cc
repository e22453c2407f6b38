#include "sites/linkedin/tools/common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/linkedin/hosts.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultNum = 10;
constexpr double kDefaultWaitSeconds = 30;

bool id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
         c == '_';
}

}  // namespace

std::string validate_linkedin_id(std::string_view text) {
  std::string_view id = unicode::trim_white_space(text);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (id.empty() || !std::all_of(id.begin(), id.end(), id_character)) {
    throw Error(fmt::format("invalid LinkedIn id: {}", text));
  }
  return std::string(id);
}

std::optional<std::string> parse_linkedin_url(std::string_view text) {
  const auto parsed = url::parse(unicode::trim_white_space(text));
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      !parsed->host) {
    return std::nullopt;
  }
  const std::string& host = *parsed->host;
  const bool on_domain =
      host == kLinkedInDomain || (host.size() > kLinkedInDomain.size() && host.ends_with(kLinkedInDomain) &&
                                  host[host.size() - kLinkedInDomain.size() - 1] == '.');
  if (!on_domain) return std::nullopt;
  return parsed->href();
}

std::string linkedin_post_url(std::string_view text) {
  if (auto parsed = parse_linkedin_url(text)) {
    const auto address = url::parse(*parsed);
    if (address && (address->path().starts_with("/posts/") || address->path().starts_with("/feed/update/"))) {
      return std::move(*parsed);
    }
  }
  throw Error("LinkedIn get-posts requires a /posts/ or /feed/update/ URL");
}

std::optional<std::string> linkedin_activity_id(std::string_view post_url) {
  for (const std::string_view marker : {"activity-", "urn:li:activity:", "urn:li:ugcPost:", "urn:li:share:"}) {
    const std::size_t at = post_url.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + marker.size();
    while (end < post_url.size() && post_url[end] >= '0' && post_url[end] <= '9') ++end;
    if (end > at + marker.size()) return std::string(post_url.substr(at + marker.size(), end - at - marker.size()));
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> owned_hit_point(const json& result, std::string_view expected_post_id) {
  const std::optional<double> x = kit::number(result, "x");
  const std::optional<double> y = kit::number(result, "y");
  if (!kit::flag(result, "ok") || !kit::flag(result, "hit_owned") ||
      !kit::text_is(result, "post_id", expected_post_id) || !x || !y) {
    return std::nullopt;
  }
  return std::make_pair(*x, *y);
}

std::string linkedin_company_url(std::string_view text, bool people) {
  if (auto parsed = parse_linkedin_url(text)) {
    std::string address = std::move(*parsed);
    if (people && address.find("/people") == std::string::npos) {
      while (!address.empty() && address.back() == '/') address.pop_back();
      address += "/people/";
    }
    return address;
  }
  const std::string id = validate_linkedin_id(text);
  return linkedin_route(people ? fmt::format("/company/{}/people/", id) : fmt::format("/company/{}/", id));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string linkedin_route(std::string_view path) { return std::string(kLinkedInOrigin) + std::string(path); }

std::int64_t linkedin_num(const json& input, std::string_view key) {
  return std::clamp<std::int64_t>(kit::integer(input, key).value_or(kDefaultNum), 1, 100);
}

double linkedin_wait_seconds(const json& input) { return kit::wait_seconds(input, kDefaultWaitSeconds); }

std::string required_text(const json& input, std::string_view key) {
  agent::missing_required_argument(input, key);
  return input.at(std::string(key)).get<std::string>();
}

json read_linkedin_page(const cdp::PageSession& page, std::string_view url, std::string_view reader,
                        double wait_seconds, std::stop_token stop) {
  navigate_site_page(page, url, stop);
  const json state = run_checked_browser_tool(page, kLinkedInSiteId, reader, std::nullopt, wait_seconds, stop);
  if (const auto blocked = blocked_reason(state)) {
    return set_result_reason(json{{"url", url}, {"state", state}}, *blocked);
  }
  if (kit::flag(state, "ok")) return state;
  const std::string reason =
      kit::optional_text(state, "status").value_or(kit::optional_text(state, "error").value_or("page_unavailable"));
  // A page that never showed what was asked for is a failure, as a gate is.
  return set_result_reason(json{{"url", url}, {"state", state}}, reason);
}

agent::ToolResult LinkedInTool::call(json input, const agent::ToolContext& context) {
  return agent::tool_result_json(body_(page_, input, context));
}

json wait_seconds_schema() { return {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}; }

json num_schema() { return {{"type", "integer"}, {"default", 10}, {"minimum", 1}, {"maximum", 100}}; }

json object_schema(json properties, json required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace norva::sites::linkedin
