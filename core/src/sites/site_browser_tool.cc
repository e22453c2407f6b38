#include "sites/site_browser_tool.h"

#include <algorithm>
#include <cmath>
#include <chrono>

#include <fmt/format.h>

#include "runtime/platform_id.h"
#include "sites/browser_tool.h"
#include "sites/result_helpers.h"
#include "util/deadline.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::sites {
namespace {

constexpr auto kToolNavigationReady = std::chrono::seconds(60);
constexpr double kMinPollSeconds = 1;
constexpr double kMaxPollSeconds = 330;

std::string url_of(const nlohmann::json& info) {
  const auto it = info.is_object() ? info.find("url") : info.end();
  if (it == info.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string site_page_url(const cdp::PageSession& session, std::stop_token stop) {
  return url_of(session.page_info(std::move(stop)));
}

void ensure_page_in_skill_domains(const cdp::PageSession& session, const SiteSkillManifest& manifest,
                                  std::stop_token stop) {
  const std::string url = site_page_url(session, std::move(stop));
  const std::string host = runtime::ensure_url_scheme(url);
  const bool inside = !host.empty() && std::any_of(manifest.domains.begin(), manifest.domains.end(),
                                                   [&](const std::string& pattern) {
                                                     return runtime::host_matches_pattern(host, pattern);
                                                   });
  if (!inside) throw Error(fmt::format("current page {} is outside site skill {} domains", url, manifest.id));
}

nlohmann::json call_site_browser_tool(const cdp::PageSession& session, std::string_view skill_id,
                                      std::string_view tool_name, const std::optional<nlohmann::json>& args,
                                      std::stop_token stop) {
  const SiteSkill skill = find_site_skill(skill_id);
  const auto found = skill.manifest.browser_tools.find(std::string(tool_name));
  if (found == skill.manifest.browser_tools.end()) {
    throw Error(fmt::format("browser tool {} is not declared by site skill {}", tool_name, skill_id));
  }
  const BrowserToolDefinition& tool = found->second;
  ensure_page_in_skill_domains(session, skill.manifest, stop);
  validate_browser_tool_args(tool_name, tool, args);
  const std::string script = read_site_skill_resource(skill, tool.path);
  nlohmann::json value;
  if (tool.action || !tool.binding || !tool.callable) {
    // Actions evaluate the whole script every time: the scripts bind their
    // steps to the paced-action hook of the call that evaluates them.
    const std::string program = browser_tool_script(skill_id, tool_name, tool, script, args);
    value = tool.action ? session.run_paced_action(program, stop) : session.evaluate(program, stop);
  } else {
    // Reading tools use the script installed once per document (and again
    // when its text changes): evaluating a large script on every call cost
    // more than the call itself, and fresh closures never got warm.
    const InstalledScript installed = installed_script_identity(skill_id, tool, script);
    value = session.evaluate(installed_browser_tool_call(skill_id, tool_name, tool, args, installed), stop);
    if (is_not_installed_reply(value)) {
      value = session.evaluate(installing_browser_tool_script(skill_id, tool_name, tool, script, args, installed),
                               stop);
    }
  }
  json_type_matches(value, tool.returns, fmt::format("browserTools.{}.returns", tool_name));
  return value;
}

void navigate_site_page(const cdp::PageSession& session, std::string_view url, std::stop_token stop) {
  session.navigate(url, kToolNavigationReady, std::move(stop));
}

void ensure_site_page(const cdp::PageSession& session, std::string_view domain, std::string_view url,
                      std::stop_token stop) {
  std::string current;
  try {
    current = site_page_url(session, stop);
  } catch (const Error&) {
    // An unreadable page is treated as a page elsewhere: open the site.
  }
  if (url_on_site_domain(current, domain)) return;
  navigate_site_page(session, url, std::move(stop));
}

bool url_on_site_domain(std::string_view url, std::string_view domain) {
  const auto parsed = norva::url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  const std::string host = text::to_lower_ascii(*parsed->host);
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

PollTiming& poll_timing() {
  static PollTiming timing;
  return timing;
}

nlohmann::json poll_site_browser_tool(const cdp::PageSession& session, std::string_view site, std::string_view tool,
                                      const std::optional<nlohmann::json>& args, double wait_seconds,
                                      std::stop_token stop) {
  const double limit = std::clamp(std::isnan(wait_seconds) ? kMinPollSeconds : wait_seconds, kMinPollSeconds,
                                  kMaxPollSeconds);
  const Deadline deadline = Deadline::in(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(limit)))
                                .capped_by(cdp::command_deadline_cap());
  nlohmann::json last = {{"ok", false}, {"reason", "waiting"}};
  {
    // No call outlives the wait by more than the grace: one the page leaves
    // unanswered ends it.
    const cdp::CommandDeadlineScope cap(cdp::wait_command_cap(deadline));
    while (!deadline.expired()) {
      try {
        last = call_site_browser_tool(session, site, tool, args, stop);
      } catch (const std::exception&) {
        if (!deadline.expired()) throw;
        break;
      }
      if (is_terminal_tool_result(last)) return last;
      if (!sleep_for(poll_timing().interval, stop)) throw Cancelled("browser tool polling cancelled");
    }
  }
  if (last.is_object()) {
    const auto reason = last.find("reason");
    const auto error = last.find("error");
    const bool has_reason = reason != last.end() && reason->is_string();
    const bool has_error = error != last.end() && error->is_string();
    if (!has_reason && !has_error) last["reason"] = "timeout";
  }
  return last;
}

std::string_view page_result_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "null";
}

nlohmann::json call_site_callable_object(const cdp::PageSession& session, std::string_view skill_id,
                                         std::string_view site_label, std::string_view name,
                                         const std::optional<nlohmann::json>& args, std::stop_token stop) {
  nlohmann::json value = call_site_browser_tool(session, skill_id, name, args, std::move(stop));
  if (!value.is_object()) {
    throw Error(fmt::format("{} page script {} returned {}, expected object", site_label, name,
                            page_result_kind(value)));
  }
  return value;
}

std::vector<nlohmann::json> call_site_callable_array(const cdp::PageSession& session, std::string_view skill_id,
                                                     std::string_view site_label, std::string_view name,
                                                     const std::optional<nlohmann::json>& args,
                                                     std::stop_token stop) {
  nlohmann::json value = call_site_browser_tool(session, skill_id, name, args, std::move(stop));
  if (!value.is_array()) {
    throw Error(fmt::format("{} page script {} returned {}, expected array", site_label, name,
                            page_result_kind(value)));
  }
  std::vector<nlohmann::json> items;
  items.reserve(value.size());
  for (auto& item : value) items.push_back(std::move(item));
  return items;
}

}  // namespace norva::sites
