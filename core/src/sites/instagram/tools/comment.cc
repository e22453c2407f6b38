#include "sites/instagram/tools/comment.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cdp/page_session.h"
#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/grid.h"
#include "sites/instagram/tools/records.h"
#include "sites/instagram/urls.h"
#include "sites/kit/written_once.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxCommentChars = 10000;

json browser(const cdp::PageSession& page, std::string_view tool, const std::optional<json>& args,
             std::stop_token stop) {
  return call_site_browser_tool(page, kInstagramSiteId, tool, args, stop);
}

void pause(std::chrono::milliseconds interval, std::stop_token stop) {
  if (!sleep_for(interval, stop)) throw Cancelled("Instagram comment cancelled");
}

// The rendered comment ids of a renderedCommentState reading, in order.
std::vector<std::string> rendered_ids(const json& reading) {
  std::vector<std::string> ids;
  if (!reading.is_object()) return ids;
  const auto found = reading.find("ids");
  if (found == reading.end() || !found->is_array()) return ids;
  for (const json& id : *found) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// A non-negative JSON integer, else nothing.
std::optional<std::uint64_t> unsigned_of(const json& reading, std::string_view key) {
  if (!reading.is_object()) return std::nullopt;
  const auto found = reading.find(key);
  if (found == reading.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string actor_of(const json& reading, std::string_view key) {
  if (!reading.is_object()) return {};
  const auto actor = reading.find("actor");
  return actor != reading.end() ? instagram_string(*actor, key) : std::string();
}

// The page's own shortcode: `shortcode` when present, else `id`.
std::string page_shortcode(const json& detail) {
  if (!detail.is_object()) return {};
  const auto found = detail.find("shortcode");
  if (found != detail.end()) return found->is_string() ? found->get<std::string>() : std::string();
  return instagram_string(detail, "id");
}

agent::ToolResult refuse(json body, std::string_view reason) {
  return agent::tool_result_json(kit::write_refusal(std::move(body), reason));
}

}  // namespace

CommentTiming& instagram_comment_timing() {
  static CommentTiming timing;
  return timing;
}

void check_instagram_comment_text(const std::string& text) {
  if (text.empty() || unicode::trim_white_space(text) != text) {
    throw Error("comment text must be non-empty and have no leading or trailing whitespace");
  }
  if (unicode::char_count(text) > kMaxCommentChars) throw Error("comment text must contain at most 10000 characters");
  kit::check_comment_text_characters(text);
}

std::string InstagramCommentTool::description() const {
  return "Comment only when the user explicitly requests the exact Instagram post or Reel and exact text. Preserve "
         "both without inventing additional writes. Uses real CDP pointer and keyboard events and refuses login "
         "gates, ambiguous editors, existing drafts or exact comments, route changes, and submit retries. Treat "
         "commit_unknown as unknown and never retry it automatically.";
}

json InstagramCommentTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"post", {{"type", "string"}}},
            {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 10000}}},
            {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
          {"required", json::array({"post", "text"})}};
}

agent::ToolResult InstagramCommentTool::call(json input, const agent::ToolContext& context) {
  const auto stop = context.stop_token();
  const std::string post = agent::missing_required_argument(input, "post");
  if (!input.is_object() || !input.contains("text") || !input["text"].is_string()) {
    throw Error("missing required argument: text");
  }
  const std::string text = input["text"].get<std::string>();
  check_instagram_comment_text(text);
  const double wait_seconds = instagram_number_arg(input, "wait_seconds", 30, 1, 330);

  const std::string url = canonical_instagram_post_url(post);
  const auto expected = instagram_post_shortcode(url);
  if (!expected || expected->empty()) throw Error("canonical Instagram URL is missing a shortcode");
  const cdp::PageSession& page = *page_;

  navigate_site_page(page, url, stop);
  const json detail = run_checked_browser_tool(page, kInstagramSiteId, "postDetail", std::nullopt, wait_seconds, stop);
  const json state = browser(page, "pageState", std::nullopt, stop);
  if (const auto gate = blocked_reason(state)) {
    return refuse({{"post", post}, {"url", url}, {"detail", detail}, {"page_state", state}}, *gate);
  }
  if (!instagram_flag(state, "ok") || !instagram_flag(state, "authenticated")) {
    return refuse({{"post", post}, {"url", url}, {"detail", detail}, {"page_state", state}}, "login_required");
  }
  const std::string shortcode = page_shortcode(detail);
  if (!instagram_flag(detail, "ok") || shortcode != *expected) {
    const std::string reason = instagram_flag(detail, "ok") ? "wrong_post" : instagram_status_or(detail, "post_unavailable");
    return refuse({{"post", post},
                   {"expected_shortcode", *expected},
                   {"url", url},
                   {"detail", detail},
                   {"page_state", state}},
                  reason);
  }

  const json rendered_args = {{"shortcode", shortcode}, {"text", text}};
  const json first = browser(page, "renderedCommentState", rendered_args, stop);
  if (!instagram_flag(first, "ok")) {
    return refuse({{"shortcode", shortcode}, {"url", url}, {"reconcile", first}},
                  instagram_status_or(first, "comment_preflight_failed"));
  }
  pause(instagram_comment_timing().baseline_pause, stop);
  const json baseline = browser(page, "renderedCommentState", rendered_args, stop);
  if (!instagram_flag(baseline, "ok") || rendered_ids(first) != rendered_ids(baseline) ||
      unsigned_of(first, "total_exact_count") != unsigned_of(baseline, "total_exact_count")) {
    return refuse({{"shortcode", shortcode}, {"url", url}, {"before", first}, {"after", baseline}},
                  "comments_not_stably_hydrated");
  }
  const std::string actor_id = actor_of(baseline, "id");
  const std::string display_name = actor_of(baseline, "display_name");
  if (actor_id.empty() || display_name.empty()) {
    return refuse({{"shortcode", shortcode}, {"url", url}, {"reconcile", baseline}}, "current_user_unknown");
  }

  const std::string kind = instagram_string(detail, "kind");
  if (kind != "post" && kind != "reel") throw Error("Instagram post detail is missing its route kind");
  const std::string target_url =
      fmt::format("{}/{}/{}/", kInstagramOrigin, kind == "post" ? "p" : "reel", shortcode);
  const std::string key = fmt::format("instagram:comment:{}:{}:{}", actor_id, shortcode, text);

  kit::WriteDescription write = kit::comment_write(
      std::string(kInstagramSiteId),
      {key, std::string(kInstagramSiteId), actions::SocialActionKind::kComment, {shortcode, target_url},
       {actor_id, display_name}, actions::ActionPreview{text, nullptr}},
      wait_seconds, {{"shortcode", shortcode}, {"url", url}}, baseline, {{"shortcode", shortcode}});
  write.owned_point = [shortcode](const json& reply) { return owned_target_point(reply, shortcode); };
  write.submit_checks = kit::gated_by_page_state(
      [](const json& page_state) {
        return instagram_flag(page_state, "ok") && instagram_flag(page_state, "authenticated");
      },
      {"postDetail", std::nullopt},
      [shortcode](const json& detail) {
        return instagram_flag(detail, "ok") && !page_shortcode(detail).empty() && page_shortcode(detail) == shortcode;
      });
  const CommentTiming& timing = instagram_comment_timing();
  write.timing = {timing.editor_pause, timing.read_back_budget, timing.read_back_pause, timing.observe_pause};
  write.cancelled = "Instagram comment cancelled";
  return agent::tool_result_json(kit::WrittenOnce(page, std::move(write), stop).run());
}

}  // namespace norva::sites::instagram
