// get_posts: each post's page opened in turn, the post read once it answers,
// then its comments collected by the paginated runner.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_run.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultCommentLimit = 8;

// `num_comments`: a JSON integer within the signed 64-bit range, clamped to
// 0..100; anything else (a fraction, 5.0, a text) gives 8.
std::int64_t comment_limit(const json& input) {
  return std::clamp<std::int64_t>(kit::integer(input, "num_comments").value_or(kDefaultCommentLimit), 0, 100);
}

struct PostInput {
  std::string input;  // trimmed
  std::string url;    // normalised post URL
};

// Every element is checked before the first page opens, so a bad element
// later in the list never costs the reads before it.
std::vector<PostInput> post_inputs(const json& input) {
  const auto found = input.is_object() ? input.find("posts") : input.end();
  if (found == input.end() || !found->is_array()) throw Error("missing required argument: posts");
  if (found->empty()) throw Error("at least one --post is required");
  std::vector<PostInput> posts;
  for (const json& element : *found) {
    const std::string trimmed =
        element.is_string() ? std::string(unicode::trim_white_space(element.get<std::string>())) : std::string();
    if (trimmed.empty()) throw Error("each --post must be a non-empty URL");
    posts.push_back({trimmed, linkedin_post_url(trimmed)});
  }
  return posts;
}

json read_post(const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
               const PostInput& post, std::int64_t limit, double wait_seconds) {
  const std::stop_token stop = context.stop_token();
  navigate_site_page(*page, post.url, stop);
  const json state = run_checked_browser_tool(*page, kLinkedInSiteId, "postDetail", std::nullopt, wait_seconds, stop);
  const json unread = {{"input", post.input}, {"url", post.url}, {"entity", state}};
  if (const auto blocked = blocked_reason(state)) return set_result_reason(unread, *blocked);
  if (!kit::flag(state, "ok")) return set_result_reason(unread, kit::status_or(state, "post_unavailable"));
  const json entity = run_paginated_browser_tool(page, context, kLinkedInSiteId, "postDetail", std::nullopt, false);
  json comments = json::array();
  bool comments_ended = false;
  if (limit > 0) {
    PaginatedList collected =
        run_paginated_browser_list(page, context, kLinkedInSiteId, "comments", json{{"limit", limit}}, true);
    comments = std::move(collected.items);
    comments_ended = collected.ended_short;
    if (!comments.is_array()) {
      throw Error(fmt::format("paginated browser tool {}.{} did not return an array", kLinkedInSiteId, "comments"));
    }
  }
  std::string current;
  try {
    current = site_page_url(*page, stop);
  } catch (const Error&) {
    // The post URL stands in below.
  }
  if (current.empty()) current = post.url;
  json read = {{"ok", true}, {"input", post.input}, {"url", current}, {"entity", entity}, {"comments", comments}};
  if (comments_ended) read["comments_reason"] = "end_reached";  // fewer comments than asked for
  return read;
}

json get_posts_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                    const agent::ToolContext& context) {
  const std::vector<PostInput> posts = post_inputs(input);
  const std::int64_t limit = comment_limit(input);
  const double wait_seconds = linkedin_wait_seconds(input);
  json entries = json::array();
  bool all_ok = true;
  for (const PostInput& post : posts) {
    json entry = read_post(page, context, post, limit, wait_seconds);
    all_ok = all_ok && entry.value("ok", false);
    entries.push_back(std::move(entry));
  }
  return {{"ok", all_ok}, {"count", entries.size()}, {"posts", std::move(entries)}};
}

}  // namespace

std::shared_ptr<agent::AgentTool> new_linkedin_get_posts_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "get_posts", "Read one or more LinkedIn posts by URL, including comments.",
      object_schema({{"posts", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                     {"num_comments", {{"type", "integer"}, {"default", 8}, {"minimum", 0}, {"maximum", 100}}},
                     {"wait_seconds", wait_seconds_schema()}},
                    json::array({"posts"})),
      get_posts_body);
}

}  // namespace norva::sites::linkedin
