#include "sites/linkedin/tools/common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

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
  if (!result.is_object()) return std::nullopt;
  const auto is_true = [&](const char* key) {
    const auto it = result.find(key);
    return it != result.end() && *it == true;
  };
  const auto post_id = result.find("post_id");
  const auto x = result.find("x");
  const auto y = result.find("y");
  if (!is_true("ok") || !is_true("hit_owned") || post_id == result.end() || !post_id->is_string() ||
      post_id->get<std::string>() != expected_post_id || x == result.end() || !x->is_number() ||
      y == result.end() || !y->is_number()) {
    return std::nullopt;
  }
  return std::make_pair(x->get<double>(), y->get<double>());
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
  std::int64_t value = kDefaultNum;
  if (input.is_object()) {
    const auto found = input.find(key);
    if (found != input.end()) {
      if (found->is_number_unsigned()) {
        const auto number = found->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          value = static_cast<std::int64_t>(number);
        }
      } else if (found->is_number_integer()) {
        value = found->get<std::int64_t>();
      }
    }
  }
  return std::clamp<std::int64_t>(value, 1, 100);
}

double linkedin_wait_seconds(const json& input) {
  double seconds = kDefaultWaitSeconds;
  if (input.is_object()) {
    const auto found = input.find("wait_seconds");
    if (found != input.end() && found->is_number()) {
      const double value = found->get<double>();
      if (std::isfinite(value)) seconds = value;
    }
  }
  return std::clamp(seconds, 1.0, 330.0);
}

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
  if (state.is_object() && state.value("ok", json()) == json(true)) return state;
  std::string reason = "page_unavailable";
  if (state.is_object()) {
    if (const auto status = state.find("status"); status != state.end() && status->is_string()) {
      reason = status->get<std::string>();
    } else if (const auto error = state.find("error"); error != state.end() && error->is_string()) {
      reason = error->get<std::string>();
    }
  }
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
