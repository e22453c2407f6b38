// comment: one exact comment on one LinkedIn post, typed and submitted with
// trusted input events in the signed-in tab. Every attempt is bound to a
// receipt keyed by the member, the post and the text, and the submit is
// reserved in it before the one click, so a repeated call never submits the
// same comment twice.
#include <chrono>

#include "agent/loop/provider_errors.h"
#include "agent/tools/tool_result.h"
#include "sites/actions/action_store.h"
#include "sites/actions/submitted_write.h"
#include "sites/linkedin/hosts.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

constexpr auto kFocusPause = std::chrono::milliseconds(150);
constexpr auto kEchoWait = std::chrono::seconds(5);
constexpr auto kEchoPause = std::chrono::milliseconds(150);
constexpr auto kVerifyPause = std::chrono::milliseconds(500);
constexpr std::int64_t kPrepareTtlSeconds = 300;

void pause(std::chrono::steady_clock::duration length, std::stop_token stop) {
  if (!sleep_for(length, stop)) throw Cancelled("cancelled");
}

bool is_true(const json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && *it == true;
}

std::optional<std::string> text_of(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string actor_field(const json& state, std::string_view key) {
  if (!state.is_object()) return {};
  const auto actor = state.find("actor");
  if (actor == state.end()) return {};
  return text_of(*actor, key).value_or("");
}

bool positive_integer(const json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0;
}

// The string elements of the state's `ids`, in order.
std::vector<std::string> rendered_comment_ids(const json& state) {
  std::vector<std::string> ids;
  if (!state.is_object()) return ids;
  const auto found = state.find("ids");
  if (found == state.end() || !found->is_array()) return ids;
  for (const json& id : *found) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The page passes the gate when signed in with no login wall showing.
bool page_open_for_writing(const json& state) {
  return is_true(state, "ok") && is_true(state, "authenticated") && !is_true(state, "login_gate_present");
}

class CommentAction {
 public:
  CommentAction(std::shared_ptr<cdp::PageSession> page, std::string post, std::string text, double wait,
                std::stop_token stop)
      : page_(std::move(page)), post_(std::move(post)), text_(std::move(text)), wait_(wait), stop_(std::move(stop)) {}

  json run() {
    url_ = linkedin_post_url(post_);
    const auto activity = linkedin_activity_id(url_);
    if (!activity) throw Error("LinkedIn post URL is missing an activity id");

    navigate_site_page(*page_, url_, stop_);
    const json detail = run_checked_browser_tool(*page_, kLinkedInSiteId, "postDetail", std::nullopt, wait_, stop_);
    const json state = call("pageState", std::nullopt);
    const json gate_keys = {{"post", post_}, {"url", url_}, {"detail", detail}, {"page_state", state},
                            {"submit_click_count", 0}};
    if (const auto blocked = blocked_reason(state)) return set_result_reason(gate_keys, *blocked);
    if (!page_open_for_writing(state)) return set_result_reason(gate_keys, "login_required");
    if (!is_true(detail, "ok") || text_of(detail, "post_id").value_or("") != *activity) {
      std::string reason = "wrong_post";
      if (!is_true(detail, "ok")) {
        const auto status = detail.is_object() && detail.contains("status") ? text_of(detail, "status")
                                                                          : text_of(detail, "error");
        reason = status.value_or("post_unavailable");
      }
      return set_result_reason({{"post", post_},
                                {"expected_post_id", *activity},
                                {"url", url_},
                                {"detail", detail},
                                {"page_state", state},
                                {"submit_click_count", 0}},
                               reason);
    }
    post_id_ = *activity;
    post_args_ = {{"post_id", post_id_}};
    rendered_args_ = {{"post_id", post_id_}, {"text", text_}};

    first_ = call("renderedCommentState", rendered_args_);
    if (!is_true(first_, "ok")) {
      return refusal({{"reconcile", first_}}, text_of(first_, "status").value_or("comment_preflight_failed"));
    }
    actor_id_ = actor_field(first_, "id");
    actor_name_ = actor_field(first_, "display_name");
    if (actor_id_.empty() || actor_name_.empty()) return refusal({{"reconcile", first_}}, "current_user_unknown");

    if (auto ended = draft_or_replay()) return std::move(*ended);
    return write();
  }

 private:
  json call(std::string_view tool, const std::optional<json>& args) {
    return call_site_browser_tool(*page_, kLinkedInSiteId, tool, args, stop_);
  }

  json refusal(json members, std::string_view reason) const {
    members["post_id"] = post_id_;
    members["url"] = url_;
    members["submit_click_count"] = 0;
    return set_result_reason(std::move(members), reason);
  }

  json replay(bool ok, std::string_view status, const actions::ActionReceipt& receipt) const {
    return {{"ok", ok},         {"status", std::string(status)}, {"action_id", receipt.action_id},
            {"post_id", post_id_}, {"url", url_},                  {"comment", text_},
            {"submit_click_count", 0}, {"receipt", receipt.to_json()}};
  }

  // Draft under the idempotency key, then what the receipt's status allows:
  // the result of the call, or nothing to go on writing.
  std::optional<json> draft_or_replay() {
    const std::string target_url =
        std::string(kLinkedInOrigin) + "/feed/update/urn:li:activity:" + post_id_ + "/";
    receipt_ = store_.draft("linkedin:comment:" + actor_id_ + ":" + post_id_ + ":" + text_, "linkedin",
                            actions::SocialActionKind::kComment, {post_id_, target_url}, {actor_id_, actor_name_},
                            actions::ActionPreview{text_, false});
    using actions::SocialActionStatus;
    if (receipt_.status == SocialActionStatus::kPrepared) {
      receipt_ = store_.unprepare(receipt_.action_id, actor_id_, post_id_);
    }
    switch (receipt_.status) {
      case SocialActionStatus::kDraft:
      case SocialActionStatus::kPrepared:
        if (first_.is_object() && first_.contains("count") && first_.at("count").is_number_unsigned()) {
          baseline_count_ = first_.at("count").get<std::uint64_t>();
        }
        if (positive_integer(first_, "total_exact_count")) {
          return set_result_reason({{"post_id", post_id_},
                                    {"url", url_},
                                    {"comment", text_},
                                    {"submit_click_count", 0},
                                    {"reconcile", first_}},
                                   "exact_comment_preexists");
        }
        return std::nullopt;
      case SocialActionStatus::kCommitting:
      case SocialActionStatus::kCommitUnknown: {
        const auto found = actions::first_new_target_id(
            rendered_comment_ids(first_), receipt_.precommit_target_ids.value_or(std::vector<std::string>{}));
        if (found) {
          json result = replay(true, "reconciled", store_.reconcile(receipt_.action_id, *found));
          result["idempotent_replay"] = true;
          return result;
        }
        json result = replay(false, "commit_unknown", receipt_);
        result["reason"] = "a submit attempt was already reserved; reconcile instead of retrying";
        return result;
      }
      case SocialActionStatus::kCommitted:
      case SocialActionStatus::kReconciled: {
        json result = replay(true, actions::to_string(receipt_.status), receipt_);
        result["idempotent_replay"] = true;
        return result;
      }
    }
    return std::nullopt;
  }

  json write() {
    const json editor = call("commentEditorTarget", post_args_);
    const auto editor_point = owned_hit_point(editor, post_id_);
    if (!editor_point) {
      return refusal({{"editor", editor}}, text_of(editor, "status").value_or("comment_editor_unavailable"));
    }
    page_->click_at(editor_point->first, editor_point->second, stop_);
    pause(kFocusPause, stop_);

    json draft = call("commentDraftState", post_args_);
    const auto held = text_of(draft, "value");
    if (!is_true(draft, "ok") || !is_true(draft, "focused") || (held && !held->empty())) {
      return refusal({{"draft", draft}}, "comment_editor_not_empty_or_focused");
    }
    page_->type_text(text_, stop_);
    const auto deadline = std::chrono::steady_clock::now() + kEchoWait;
    while (true) {
      draft = call("commentDraftState", post_args_);
      if (text_of(draft, "value") == text_) break;
      if (std::chrono::steady_clock::now() >= deadline) return refusal({{"draft", draft}}, "comment_draft_mismatch");
      pause(kEchoPause, stop_);
    }

    const json state = call("pageState", std::nullopt);
    if (!page_open_for_writing(state)) {
      const auto blocked = blocked_reason(state);
      return refusal({{"page_state", state}}, blocked ? *blocked : "page_gate_before_submit");
    }
    const json detail = call("postDetail", std::nullopt);
    const json last_draft = call("commentDraftState", post_args_);
    const json submit = call("commentSubmitTarget", post_args_);
    const auto submit_point = owned_hit_point(submit, post_id_);
    if (!submit_point) {
      return refusal({{"submit", submit}}, text_of(submit, "status").value_or("comment_submit_unavailable"));
    }
    if (!is_true(detail, "ok") || text_of(detail, "post_id") != post_id_ || text_of(last_draft, "value") != text_) {
      return refusal({{"page_state", state}, {"detail", detail}, {"draft", last_draft}},
                     "volatile_state_changed_before_submit");
    }
    const json before = call("renderedCommentState", rendered_args_);
    if (!is_true(before, "ok") || actor_field(before, "id") != actor_id_ ||
        positive_integer(before, "total_exact_count")) {
      return refusal({{"reconcile", before}}, "actor_or_comment_state_changed_before_submit");
    }

    // From begin_commit on, the receipt says a submit may have happened: no
    // later call clicks for this key again.
    store_.prepare(receipt_.action_id, actor_id_, post_id_, kPrepareTtlSeconds);
    const std::vector<std::string> precommit_ids = rendered_comment_ids(before);
    receipt_ = store_.begin_commit(receipt_.action_id, actor_id_, post_id_, precommit_ids);

    json dispatch_error = nullptr;
    try {
      page_->click_at(submit_point->first, submit_point->second, stop_);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      dispatch_error = agent::error_chain_text(error);
    }
    return verify(precommit_ids, std::move(dispatch_error));
  }

  // Reads the post until the member's new comment shows or the wait ends,
  // then settles the receipt. Nothing here fails the call.
  json verify(const std::vector<std::string>& precommit_ids, json dispatch_error) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wait_));
    json observed = {{"ok", false}, {"status", "not_observed"}, {"ids", json::array()}};
    json reconcile_error = nullptr;
    std::optional<std::string> new_id;
    while (true) {
      json answer;
      try {
        answer = call("renderedCommentState", rendered_args_);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        reconcile_error = agent::error_chain_text(error);
        break;
      }
      if (actor_field(answer, "id") != actor_id_) {
        reconcile_error = "signed-in actor changed after submit dispatch";
        observed = std::move(answer);
        break;
      }
      observed = std::move(answer);
      new_id = actions::first_new_target_id(rendered_comment_ids(observed), precommit_ids);
      if (new_id || std::chrono::steady_clock::now() >= deadline) break;
      pause(kVerifyPause, stop_);
    }
    const actions::SettledReceipt settled = actions::settle_submitted_receipt(store_, receipt_.action_id, new_id);
    return {{"ok", settled.ok},
            {"status", settled.ok ? "committed" : "commit_unknown"},
            {"action_id", receipt_.action_id},
            {"post_id", post_id_},
            {"url", url_},
            {"comment", text_},
            {"interaction", "trusted_pointer_and_keyboard"},
            {"platform_api_called", false},
            {"submit_click_count", 1},
            {"dispatch_error", std::move(dispatch_error)},
            {"reconcile_error", std::move(reconcile_error)},
            {"receipt_error", settled.error},
            {"receipt", settled.receipt},
            {"baseline_exact_comment_count", baseline_count_},
            {"reconcile", std::move(observed)}};
  }

  std::shared_ptr<cdp::PageSession> page_;
  std::string post_;
  std::string text_;
  double wait_;
  std::stop_token stop_;
  actions::ActionStore store_{actions::actions_root(), stop_};
  std::string url_;
  std::string post_id_;
  json post_args_;
  json rendered_args_;
  json first_;
  std::string actor_id_;
  std::string actor_name_;
  actions::ActionReceipt receipt_;
  std::uint64_t baseline_count_ = 0;
};

json comment_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                  const agent::ToolContext& context) {
  std::string post = agent::missing_required_argument(input, "post");
  std::string text = actions::checked_write_text(input, "comment");
  return CommentAction(page, std::move(post), std::move(text), linkedin_wait_seconds(input), context.stop_token())
      .run();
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
