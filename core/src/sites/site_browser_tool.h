#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/site_skill.h"

// Running a browser tool that a site skill package declares, on a page of
// that site, and the small page helpers the site tools share around it.
namespace norva::sites {

// Resolves the skill, finds the tool (exact name), checks that the page lies
// in the skill's domains and the arguments fit the declaration, then runs the
// tool's page program (as a paced action when declared `action`) and checks
// the result against the declared type. A reading tool with a binding calls
// the script installed in the document, installing it first when the document
// holds no record of this script text. Nothing reaches the page before the
// tool is known; nothing runs in it before the domain and argument checks
// pass. Throws Error; an action that fails its result check has still acted.
nlohmann::json call_site_browser_tool(const cdp::PageSession& session, std::string_view skill_id,
                                      std::string_view tool_name, const std::optional<nlohmann::json>& args,
                                      std::stop_token stop);

// A page script result's kind as error texts name it: "null", "bool",
// "number", "string", "array" or "object".
std::string_view page_result_kind(const nlohmann::json& value);

// call_site_browser_tool for a site's page-script callable whose result must
// be an object (or an array); any other result throws "<site_label> page
// script <name> returned <kind>, expected object" (or "array").
nlohmann::json call_site_callable_object(const cdp::PageSession& session, std::string_view skill_id,
                                         std::string_view site_label, std::string_view name,
                                         const std::optional<nlohmann::json>& args, std::stop_token stop);
std::vector<nlohmann::json> call_site_callable_array(const cdp::PageSession& session, std::string_view skill_id,
                                                     std::string_view site_label, std::string_view name,
                                                     const std::optional<nlohmann::json>& args,
                                                     std::stop_token stop);

// Throws "current page <url> is outside site skill <id> domains" unless the
// page's host matches one of the manifest's domain patterns.
void ensure_page_in_skill_domains(const cdp::PageSession& session, const SiteSkillManifest& manifest,
                                  std::stop_token stop);

// The page's URL; empty when the page information holds no string URL.
std::string site_page_url(const cdp::PageSession& session, std::stop_token stop);

// Opens `url` and waits up to 60 seconds for the document to be ready.
void navigate_site_page(const cdp::PageSession& session, std::string_view url, std::stop_token stop);

// Leaves a page of `domain` alone; otherwise opens `url`.
void ensure_site_page(const cdp::PageSession& session, std::string_view domain, std::string_view url,
                      std::stop_token stop);

// True when the URL's host is `domain` or lies below it.
bool url_on_site_domain(std::string_view url, std::string_view domain);
// The name other parts of the system use for the same test.
inline bool url_host_matches(std::string_view url, std::string_view domain) {
  return url_on_site_domain(url, domain);
}

// How long poll_site_browser_tool sleeps between two calls; tests shorten it.
struct PollTiming {
  std::chrono::milliseconds interval{400};
};
PollTiming& poll_timing();

// Calls the tool until its result is final (is_terminal_tool_result) or
// `wait_seconds` (clamped to 1..330, and at most what an enclosing
// cdp::CommandDeadlineScope leaves) have passed. Every page command of the
// wait is capped at its deadline and cdp::kReadingGrace; a call cut off by
// that ends the wait as the deadline does. A result still pending at the deadline gets "reason":
// "timeout" unless it carries a string reason or error. A call that fails
// before the deadline ends the wait with its error.
nlohmann::json poll_site_browser_tool(const cdp::PageSession& session, std::string_view site, std::string_view tool,
                                      const std::optional<nlohmann::json>& args, double wait_seconds,
                                      std::stop_token stop);
inline nlohmann::json run_checked_browser_tool(const cdp::PageSession& session, std::string_view site,
                                               std::string_view tool, const std::optional<nlohmann::json>& args,
                                               double wait_seconds, std::stop_token stop) {
  return poll_site_browser_tool(session, site, tool, args, wait_seconds, std::move(stop));
}

}  // namespace norva::sites
