#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// What every LinkedIn tool shares: the argument rules, the id and address
// checks, the routes on the LinkedIn origin and the common read step of the
// single-page readers.
namespace norva::sites::linkedin {

// The id with blanks and slashes trimmed from both ends; it must then be
// ASCII letters, digits, '%', '-' or '_' only. Throws Error
// "invalid LinkedIn id: <text as passed>" otherwise. Escapes stay undecoded.
std::string validate_linkedin_id(std::string_view text);

// The normalised URL when the trimmed text is an absolute https URL without
// user or password on a host of the LinkedIn domain; nothing otherwise.
std::optional<std::string> parse_linkedin_url(std::string_view text);

// The normalised post URL (query and fragment kept) when parse_linkedin_url
// accepts the text and its path begins with "/posts/" or "/feed/update/";
// throws "LinkedIn get-posts requires a /posts/ or /feed/update/ URL".
std::string linkedin_post_url(std::string_view text);

// The ASCII digits right after the first of the markers "activity-",
// "urn:li:activity:", "urn:li:ugcPost:", "urn:li:share:" (in that order,
// case kept) that is followed by a digit; nothing otherwise.
std::optional<std::string> linkedin_activity_id(std::string_view post_url);

// The click point of a target result that is ok, hit-owned and bound to the
// expected post id, with numeric x and y; nothing otherwise.
std::optional<std::pair<double, double>> owned_hit_point(const nlohmann::json& result,
                                                         std::string_view expected_post_id);

// A LinkedIn URL as given (with "/people/" appended when `people` asks for
// it and the URL has no "/people"), else the company page of a valid id.
std::string linkedin_company_url(std::string_view text, bool people);

// The text with ASCII letters lower-cased.
std::string lower_ascii(std::string_view text);

// A route on the LinkedIn origin; `path` starts with '/'.
std::string linkedin_route(std::string_view path);

// `num`: a JSON integer within the signed 64-bit range, else 10; then 1..100.
std::int64_t linkedin_num(const nlohmann::json& input, std::string_view key = "num");
// `wait_seconds`: any JSON number, else 30; then 1..330.
double linkedin_wait_seconds(const nlohmann::json& input);

// The required string argument `key` as the caller wrote it (untrimmed);
// throws "missing required argument: <key>" when absent, not a string or
// blank.
std::string required_text(const nlohmann::json& input, std::string_view key);

// Opens `url` and polls the reader until it settles or the wait ends: the
// reader's result itself when its `ok` is true, else {url, state, ok false,
// reason} with the blocked reason, the reader's status or error text, or
// "page_unavailable".
nlohmann::json read_linkedin_page(const cdp::PageSession& page, std::string_view url, std::string_view reader,
                                  double wait_seconds, std::stop_token stop);

// The body of one LinkedIn tool: the page, the input and the call's context
// in, the JSON answer out (handed to tool_result_json by the tool).
using LinkedInToolBody = nlohmann::json (*)(const std::shared_ptr<cdp::PageSession>& page,
                                            const nlohmann::json& input, const agent::ToolContext& context);

// One LinkedIn tool over the run's page: a fixed name, description and
// schema, and its body.
class LinkedInTool : public agent::AgentTool {
 public:
  LinkedInTool(std::shared_ptr<cdp::PageSession> page, std::string name, std::string description,
               nlohmann::json schema, LinkedInToolBody body)
      : page_(std::move(page)),
        name_(std::move(name)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        body_(body) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  nlohmann::json input_schema() const override { return schema_; }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
  std::string name_;
  std::string description_;
  nlohmann::json schema_;
  LinkedInToolBody body_;
};

// Schema pieces every LinkedIn tool uses.
nlohmann::json wait_seconds_schema();
nlohmann::json num_schema();
nlohmann::json object_schema(nlohmann::json properties, nlohmann::json required = nullptr);

}  // namespace norva::sites::linkedin
