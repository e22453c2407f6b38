// comment: one exact comment on one LinkedIn post, typed and submitted with
// trusted input events in the signed-in tab. Every attempt is bound to a
// receipt keyed by the member, the post and the text, and the submit is
// reserved in it before the one click, so a repeated call never submits the
// same comment twice.
#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/written_once.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

using kit::actor_field;
using kit::optional_text;

// The page passes the gate when signed in with no login wall showing.
bool page_open_for_writing(const json& state) {
  return kit::flag(state, "ok") && kit::flag(state, "authenticated") && !kit::flag(state, "login_gate_present");
}

// The preflight up to the signed-in member, then the write.
json comment_on_post(const std::shared_ptr<cdp::PageSession>& session, const std::string& post, const std::string& text,
                     double wait, std::stop_token stop) {
  const std::string url = linkedin_post_url(post);
  const auto activity = linkedin_activity_id(url);
  if (!activity) throw Error("LinkedIn post URL is missing an activity id");
  const cdp::PageSession& page = *session;

  navigate_site_page(page, url, stop);
  const json detail = run_checked_browser_tool(page, kLinkedInSiteId, "postDetail", std::nullopt, wait, stop);
  const json state = call_site_browser_tool(page, kLinkedInSiteId, "pageState", std::nullopt, stop);
  const json gate_keys = {{"post", post}, {"url", url}, {"detail", detail}, {"page_state", state},
                          {"submit_click_count", 0}};
  if (const auto blocked = blocked_reason(state)) return set_result_reason(gate_keys, *blocked);
  if (!page_open_for_writing(state)) return set_result_reason(gate_keys, "login_required");
  if (!kit::flag(detail, "ok") || optional_text(detail, "post_id").value_or("") != *activity) {
    std::string reason = "wrong_post";
    if (!kit::flag(detail, "ok")) {
      const auto status = detail.is_object() && detail.contains("status") ? optional_text(detail, "status")
                                                                        : optional_text(detail, "error");
      reason = status.value_or("post_unavailable");
    }
    return set_result_reason({{"post", post},
                              {"expected_post_id", *activity},
                              {"url", url},
                              {"detail", detail},
                              {"page_state", state},
                              {"submit_click_count", 0}},
                             reason);
  }
  const std::string& post_id = *activity;
  const json where = {{"post_id", post_id}, {"url", url}};

  const json first = call_site_browser_tool(page, kLinkedInSiteId, "renderedCommentState",
                                            json{{"post_id", post_id}, {"text", text}}, stop);
  const auto refuse = [&](std::string_view reason) {
    json refused = where;
    refused["reconcile"] = first;
    return kit::write_refusal(std::move(refused), reason);
  };
  if (!kit::flag(first, "ok")) return refuse(optional_text(first, "status").value_or("comment_preflight_failed"));
  const std::string actor_id = actor_field(first, "id");
  const std::string actor_name = actor_field(first, "display_name");
  if (actor_id.empty() || actor_name.empty()) return refuse("current_user_unknown");

  kit::WriteDescription write = kit::comment_write(
      std::string(kLinkedInSiteId),
      {"linkedin:comment:" + actor_id + ":" + post_id + ":" + text,
       "linkedin",
       actions::SocialActionKind::kComment,
       {post_id, std::string(kLinkedInOrigin) + "/feed/update/urn:li:activity:" + post_id + "/"},
       {actor_id, actor_name},
       actions::ActionPreview{text, false}},
      wait, where, first, {{"post_id", post_id}});
  write.owned_point = [post_id](const json& reply) { return owned_hit_point(reply, post_id); };
  write.submit_checks = kit::gated_by_page_state(
      page_open_for_writing, {"postDetail", std::nullopt},
      [post_id](const json& detail) { return kit::flag(detail, "ok") && optional_text(detail, "post_id") == post_id; });
  return kit::WrittenOnce(page, std::move(write), stop).run();
}

json comment_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                  const agent::ToolContext& context) {
  const std::string post = agent::missing_required_argument(input, "post");
  const std::string text = kit::checked_write_text(input, "comment");
  return comment_on_post(page, post, text, linkedin_wait_seconds(input), context.stop_token());
}

}  // namespace

std::shared_ptr<agent::AgentTool> new_linkedin_comment_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "comment",
      "Comment only when the user explicitly requests the exact LinkedIn post and exact text. Preserve both without "
      "inventing additional writes. Uses real CDP pointer and keyboard events and refuses login gates, ambiguous "
      "editors, existing drafts or exact comments, route changes, and submit retries. Treat commit_unknown as "
      "unknown and never retry it automatically.",
      object_schema({{"post", {{"type", "string"}}},
                     {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 10000}}},
                     {"wait_seconds", wait_seconds_schema()}},
                    json::array({"post", "text"})),
      comment_body);
}

}  // namespace norva::sites::linkedin
