#include "sites/instagram/tools/get_posts.h"

#include <utility>
#include <vector>

#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/records.h"
#include "sites/instagram/urls.h"
#include "sites/kit/page_reply.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

// Whether a navigation failed because the site answered with an HTTP error.
bool http_status_refusal(const std::exception& error) {
  const auto* chained = dynamic_cast<const Error*>(&error);
  if (chained == nullptr) return std::string_view(error.what()).find("net::ERR_HTTP_RESPONSE_CODE_FAILURE") != std::string_view::npos;
  for (const std::string& part : chained->chain()) {
    if (part.find("net::ERR_HTTP_RESPONSE_CODE_FAILURE") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string InstagramGetPostsTool::description() const {
  return "Read one or more Instagram posts or Reels by URL or shortcode, including comments and playable video.";
}

json InstagramGetPostsTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"posts", {{"type", "array"}, {"items", {{"type", "string"}}}}},
            {"num_comments", {{"type", "integer"}, {"default", 8}, {"minimum", 0}, {"maximum", 100}}},
            {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
          {"required", json::array({"posts"})}};
}

agent::ToolResult InstagramGetPostsTool::call(json input, const agent::ToolContext& context) {
  const auto stop = context.stop_token();
  const json* posts = input.is_object() && input.contains("posts") ? &input["posts"] : nullptr;
  if (posts == nullptr || !posts->is_array()) throw Error("missing required argument: posts");
  if (posts->empty()) throw Error("at least one --post is required");
  const std::int64_t num_comments = instagram_int_arg(input, "num_comments", 8, 0, 100);
  const double wait_seconds = instagram_number_arg(input, "wait_seconds", 30, 1, 330);

  // The whole batch is checked before the page is touched, so a bad element
  // never throws away posts already read.
  std::vector<std::pair<std::string, std::string>> requested;
  for (const json& element : *posts) {
    const std::string text =
        element.is_string() ? std::string(unicode::trim_white_space(element.get_ref<const std::string&>())) : std::string();
    if (text.empty()) throw Error("each --post must be a non-empty URL or shortcode");
    requested.emplace_back(text, canonical_instagram_post_url(text));
  }

  json entries = json::array();
  bool all_ok = true;
  for (const auto& [text, url] : requested) {
    json entry;
    try {
      navigate_site_page(*page_, url, stop);
    } catch (const std::exception& error) {
      if (!http_status_refusal(error)) throw;
      entry = {{"input", text},
               {"url", url},
               {"retryable", false},
               {"navigation_error", "http_response_code_failure"}};
      entries.push_back(set_result_reason(std::move(entry), "post_navigation_rejected"));
      all_ok = false;
      continue;
    }
    const json first = run_checked_browser_tool(*page_, kInstagramSiteId, "postDetail", std::nullopt, wait_seconds, stop);
    if (const auto gate = blocked_reason(first)) {
      entries.push_back(set_result_reason({{"input", text}, {"url", url}, {"entity", first}}, *gate));
      all_ok = false;
      continue;
    }
    if (first.is_object() && kit::flag(first, "ok")) {
      const json detail = read_instagram_post_detail(page_, context, "", wait_seconds);
      const PaginatedList comments = collect_instagram_comment_list(page_, context, num_comments);
      entry = instagram_post_record(text, detail, comments.items, "", comments.reason);
      if (!kit::flag(entry, "ok")) all_ok = false;
      entries.push_back(std::move(entry));
      continue;
    }
    const std::string reason = kit::status_or(first, "post_unavailable");
    entries.push_back(set_result_reason({{"input", text}, {"url", url}, {"entity", first}}, reason));
    all_ok = false;
  }
  const std::size_t count = entries.size();
  return agent::tool_result_json({{"ok", all_ok}, {"count", count}, {"posts", std::move(entries)}});
}

}  // namespace norva::sites::instagram
