// reply and post: one exact reply under one exact X post through the inline
// reply editor of the post's own page (or, inline, through the reply overlay
// of the post's card in the current timeline), and one exact post through the
// home timeline's composer. Each is bound to a receipt so that a repeated call with
// the same account, target and text never submits a second time.
#include <algorithm>
#include <chrono>

#include "agent/tools/tool_result.h"
#include "sites/actions/action_store.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_one_click.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

constexpr double kReplyEditorWaitSeconds = 8;
constexpr auto kReplyTypedConfirmWait = std::chrono::seconds(5);
constexpr auto kReplyShortPause = std::chrono::milliseconds(150);
constexpr auto kReplyObservePause = std::chrono::milliseconds(500);
constexpr auto kOverlayClosedPause = std::chrono::milliseconds(400);

void reply_pause(std::chrono::steady_clock::duration pause, std::stop_token stop) {
  if (!sleep_for(pause, stop)) throw Cancelled("cancelled");
}

std::string checked_reply_text(const Json& input, std::string_view what = "reply") {
  return actions::checked_write_text(input, what);
}

std::string reply_trimmed_value(const Json& draft) {
  return std::string(unicode::trim_white_space(x_text_of(draft, "value").value_or("")));
}

bool reply_text_equals(const Json& result, std::string_view key, std::string_view expected) {
  const auto text = x_text_of(result, key);
  return text && *text == expected;
}

std::chrono::steady_clock::time_point reply_deadline_in(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// What the page showed after the one submit: the last state read, an error
// that ended the watch, and the first id the precommit ids do not hold.
struct SubmitObservation {
  Json state = {{"ok", false}, {"status", "not_observed"}, {"ids", Json::array()}};
  Json reconcile_error = nullptr;
  std::optional<std::string> new_id;
};

// Reads `state_tool` until a new id shows up or `wait_seconds` pass. A read
// that fails, or a signed-in account other than `actor` under `actor_key`,
// ends the watch with no id; a state whose status is `final_status` (when
// given) ends it as it stands.
SubmitObservation observe_new_x_id(const cdp::PageSession& page, std::string_view state_tool, const Json& args,
                                   std::string_view actor_key, const std::string& actor,
                                   const std::vector<std::string>& precommit_ids, double wait_seconds,
                                   std::string_view final_status, std::stop_token stop) {
  SubmitObservation observed;
  const auto deadline = reply_deadline_in(wait_seconds);
  while (true) {
    try {
      observed.state = x_call(page, state_tool, args, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      observed.reconcile_error = error.what();
      return observed;
    }
    if (!final_status.empty() && x_status_or(observed.state, "") == final_status) return observed;
    if (!reply_text_equals(observed.state, actor_key, actor)) {
      observed.reconcile_error = "signed-in actor changed after submit dispatch";
      observed.new_id.reset();
      return observed;
    }
    observed.new_id = actions::first_new_target_id(x_result_ids(observed.state), precommit_ids);
    if (observed.new_id || std::chrono::steady_clock::now() >= deadline) return observed;
    reply_pause(kReplyObservePause, stop);
  }
}

// Both reply routes record one intent for one key, so that a reply made
// through either route is found by the other.
actions::ActionReceipt draft_x_reply_receipt(const actions::ActionStore& store, const std::string& handle,
                                             const std::string& post_id, const std::string& text) {
  const std::string target_url = "https://" + std::string(kXHost) + "/i/status/" + post_id;
  return store.draft("x:reply:" + handle + ":" + post_id + ":" + text, "x", actions::SocialActionKind::kReply,
                     {post_id, target_url}, {handle, "@" + handle}, actions::ActionPreview{text, nullptr});
}

// The reply through X's reply overlay, opened from the post's card in the
// timeline the tab already shows. The tab is never navigated; the overlay
// closing back onto the timeline is the proof that the reply went out.
Json reply_from_timeline_overlay(const cdp::PageSession& page, const std::string& post, const std::string& text,
                                 const Json& input, std::stop_token stop) {
  const std::string canonical = canonical_x_post_url(post);
  const auto found_id = x_post_id_from_url(canonical);
  if (!found_id) throw Error("canonical X post URL is missing a status id");
  const std::string& post_id = *found_id;
  const double wait = x_wait_seconds(input);

  const Json state = x_call(page, "timelineState", std::nullopt, stop);
  if (const auto gate = blocked_reason(state)) {
    return set_result_reason({{"post_id", post_id}, {"url", canonical}, {"state", state}, {"submit_click_count", 0}},
                             *gate);
  }
  if (!x_is_true(state, "ok")) {
    return set_result_reason({{"post_id", post_id}, {"url", canonical}, {"state", state}, {"submit_click_count", 0}},
                             x_status_or(state, "not_timeline"));
  }
  const std::string timeline_path = x_text_of(state, "path").value_or("");
  const std::string timeline_url = x_text_of(state, "url").value_or("");
  const auto refusal = [&](Json members, std::string_view reason) {
    members["post_id"] = post_id;
    members["url"] = timeline_url;
    members["submit_click_count"] = 0;
    return set_result_reason(std::move(members), reason);
  };
  const auto close_and_refuse = [&](Json members, std::string_view reason) {
    close_x_reply_overlay(page, stop);
    return refusal(std::move(members), reason);
  };

  const Json target = find_x_target_scrolling(page, "streamReplyTarget", Json{{"post_id", post_id}}, wait, stop);
  if (!x_is_true(target, "ok")) return refusal({{"target", target}}, x_status_or(target, "reply_button_unavailable"));
  const std::string actor = x_text_of(target, "actor").value_or("");
  if (actor.empty()) return refusal(Json::object(), "current_user_unknown");
  const Json overlay_args = {{"username", x_text_of(target, "username").value_or("")},
                             {"text", x_text_of(target, "text").value_or("")},
                             {"published_at", x_text_of(target, "published_at").value_or("")}};

  const actions::ActionStore store(actions::actions_root(), stop);
  actions::ActionReceipt receipt = draft_x_reply_receipt(store, actor, post_id, text);
  const auto replay = [&](bool ok, std::string_view status) {
    return Json{{"ok", ok},
                {"status", std::string(status)},
                {"action_id", receipt.action_id},
                {"post_id", post_id},
                {"url", timeline_url},
                {"reply", text},
                {"inline", true},
                {"submit_click_count", 0},
                {"receipt", receipt.to_json()}};
  };
  using actions::SocialActionStatus;
  if (receipt.status == SocialActionStatus::kPrepared) receipt = store.unprepare(receipt.action_id, actor, post_id);
  switch (receipt.status) {
    case SocialActionStatus::kDraft:
    case SocialActionStatus::kPrepared:
      break;
    case SocialActionStatus::kCommitting:
    case SocialActionStatus::kCommitUnknown: {
      Json result = replay(false, "commit_unknown");
      result["reason"] = "a submit attempt was already reserved; reconcile instead of retrying";
      return result;
    }
    case SocialActionStatus::kCommitted:
    case SocialActionStatus::kReconciled: {
      Json result = replay(true, actions::to_string(receipt.status));
      result["idempotent_replay"] = true;
      return result;
    }
  }

  const auto icon_point = x_owned_hit_point(target);
  if (!icon_point) return refusal({{"target", target}}, "reply_button_obscured");
  page.click_at(icon_point->first, icon_point->second, stop);

  const Json editor =
      run_checked_browser_tool(page, kXSiteId, "overlayReplyEditorTarget", overlay_args, kReplyEditorWaitSeconds, stop);
  const auto editor_point = x_owned_hit_point(editor);
  if (!editor_point) return close_and_refuse({{"editor", editor}}, x_status_or(editor, "reply_overlay_not_found"));
  page.click_at(editor_point->first, editor_point->second, stop);
  reply_pause(kReplyShortPause, stop);

  Json draft = x_call(page, "overlayReplyDraftState", overlay_args, stop);
  const std::string held = reply_trimmed_value(draft);
  if (!x_is_true(draft, "ok") || !x_is_true(draft, "focused") || (!held.empty() && held != text)) {
    return close_and_refuse({{"draft", draft}}, "reply_editor_not_empty_or_focused");
  }
  if (held.empty()) {
    page.type_text(text, stop);
    const auto deadline = std::chrono::steady_clock::now() + kReplyTypedConfirmWait;
    while (true) {
      draft = x_call(page, "overlayReplyDraftState", overlay_args, stop);
      if (reply_trimmed_value(draft) == text) break;
      if (std::chrono::steady_clock::now() >= deadline) return close_and_refuse({{"draft", draft}}, "reply_draft_mismatch");
      reply_pause(kReplyShortPause, stop);
    }
  }

  // A Reply button X keeps disabled is waited for, never clicked.
  const Json submit =
      run_checked_browser_tool(page, kXSiteId, "overlayReplySubmitTarget", overlay_args, kReplyEditorWaitSeconds, stop);
  const auto submit_point = x_owned_hit_point(submit);
  if (!submit_point) return close_and_refuse({{"submit", submit}}, x_status_or(submit, "reply_submit_unavailable"));

  const Json dispatch_error =
      reserve_and_click_x_submit(page, store, receipt, actor, post_id, {}, *submit_point, stop);

  // The overlay closes by itself once X took the reply; leaving the
  // timeline or X's access notice leaves the outcome unknown. A failing
  // read ends the call with the receipt still committing, which a later call
  // answers without a click.
  const auto deadline = reply_deadline_in(wait);
  const Json closed_args = {{"path", timeline_path}};
  Json closed;
  while (true) {
    closed = x_call(page, "overlayClosed", closed_args, stop);
    if (x_is_true(closed, "ok")) break;
    const std::string status = x_status_or(closed, "");
    if (status == "left_timeline" || status == "graduated_access") break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    reply_pause(kOverlayClosedPause, stop);
  }

  bool ok = false;
  Json receipt_json = nullptr;
  Json receipt_error = nullptr;
  try {
    receipt_json = store.finish_commit(receipt.action_id, x_is_true(closed, "ok")).to_json();
    ok = x_is_true(closed, "ok");
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    receipt_error = error.what();
  }

  std::string now_url;
  try {
    now_url = site_page_url(page, stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    now_url = timeline_url;
  }
  return {{"ok", ok},
          {"status", ok ? "committed" : "commit_unknown"},
          {"action_id", receipt.action_id},
          {"post_id", post_id},
          {"url", now_url},
          {"return_url", timeline_url},
          {"reply", text},
          {"inline", true},
          {"interaction", "timeline_reply_overlay"},
          {"submit_click_count", 1},
          {"dispatch_error", dispatch_error},
          {"receipt_error", receipt_error},
          {"receipt", receipt_json},
          {"state", closed}};
}

class ReplyXTool : public agent::AgentTool {
 public:
  explicit ReplyXTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "reply"; }
  std::string description() const override {
    return "Reply only when the user explicitly requests the exact X post and exact text. Preserve both without "
           "inventing additional writes. Uses real CDP pointer and keyboard events and refuses ambiguous composers, "
           "existing drafts, route changes, and submit retries. Treat commit_unknown as unknown and never retry it "
           "automatically.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"post", {{"type", "string"}}},
              {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 10000}}},
              {"inline", {{"type", "boolean"}, {"default", false}}},
              {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
            {"required", {"post", "text"}}};
  }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string post = agent::missing_required_argument(input, "post");
    const std::string text = checked_reply_text(input);
    if (input.contains("inline") && input.at("inline") == true) {
      return agent::tool_result_json(reply_from_timeline_overlay(*page_, post, text, input, stop));
    }
    const double wait = x_wait_seconds(input);
    const std::string url = canonical_x_post_url(post);
    const auto expected_id = x_post_id_from_url(url);
    if (!expected_id) throw Error("canonical X post URL is missing a status id");
    return agent::tool_result_json(reply_on_page(post, text, url, *expected_id, wait, stop));
  }

 private:
  Json reply_on_page(const std::string& post, const std::string& text, const std::string& url,
                     const std::string& expected_id, double wait, std::stop_token stop) const {
    const cdp::PageSession& page = *page_;
    navigate_site_page(page, url, stop);
    const Json detail = run_checked_browser_tool(page, kXSiteId, "postDetail", std::nullopt, wait, stop);
    if (const auto gate = blocked_reason(detail)) {
      return set_result_reason({{"post", post}, {"url", url}, {"detail", detail}, {"submit_click_count", 0}}, *gate);
    }
    if (!x_is_true(detail, "ok") || !reply_text_equals(detail, "id", expected_id)) {
      return set_result_reason({{"post", post},
                                {"expected_post_id", expected_id},
                                {"url", url},
                                {"detail", detail},
                                {"submit_click_count", 0}},
                               x_is_true(detail, "ok") ? "wrong_post" : x_status_or(detail, "post_unavailable"));
    }
    const std::string& post_id = expected_id;
    const Json post_args = {{"post_id", post_id}};
    const Json reply_args = {{"post_id", post_id}, {"text", text}};
    const auto refusal = [&](Json members, std::string_view reason) {
      members["post_id"] = post_id;
      members["url"] = url;
      members["submit_click_count"] = 0;
      return set_result_reason(std::move(members), reason);
    };

    const Json baseline = x_call(page, "renderedReplyState", reply_args, stop);
    if (!x_is_true(baseline, "ok")) {
      return refusal({{"reconcile", baseline}}, x_status_or(baseline, "reply_preflight_failed"));
    }
    const std::string handle = x_text_of(baseline, "author").value_or("");
    if (handle.empty()) return refusal({{"reconcile", baseline}}, "current_user_unknown");

    const actions::ActionStore store(actions::actions_root(), stop);
    actions::ActionReceipt receipt = draft_x_reply_receipt(store, handle, post_id, text);
    const auto replay = [&](bool ok, std::string_view status, const actions::ActionReceipt& now) {
      return Json{{"ok", ok},
                  {"status", std::string(status)},
                  {"action_id", now.action_id},
                  {"post_id", post_id},
                  {"url", url},
                  {"reply", text},
                  {"submit_click_count", 0},
                  {"receipt", now.to_json()}};
    };

    using actions::SocialActionStatus;
    if (receipt.status == SocialActionStatus::kPrepared) receipt = store.unprepare(receipt.action_id, handle, post_id);
    const auto baseline_count = baseline.contains("count") && baseline.at("count").is_number_unsigned()
                                    ? baseline.at("count").get<std::uint64_t>()
                                    : 0;
    switch (receipt.status) {
      case SocialActionStatus::kDraft:
      case SocialActionStatus::kPrepared:
        if (x_is_true(baseline, "visible")) {
          return {{"ok", true},          {"status", "already_present"}, {"post_id", post_id},      {"url", url},
                  {"reply", text},       {"submit_click_count", 0},     {"reconcile", baseline}};
        }
        break;
      case SocialActionStatus::kCommitting:
      case SocialActionStatus::kCommitUnknown: {
        const auto found =
            actions::first_new_target_id(x_result_ids(baseline),
                                         receipt.precommit_target_ids.value_or(std::vector<std::string>{}));
        if (found) {
          Json result = replay(true, "reconciled", store.reconcile(receipt.action_id, *found));
          result["idempotent_replay"] = true;
          return result;
        }
        Json result = replay(false, "commit_unknown", receipt);
        result["reason"] = "a submit attempt was already reserved; reconcile instead of retrying";
        return result;
      }
      case SocialActionStatus::kCommitted:
      case SocialActionStatus::kReconciled: {
        Json result = replay(true, actions::to_string(receipt.status), receipt);
        result["idempotent_replay"] = true;
        return result;
      }
    }

    const Json editor = run_checked_browser_tool(page, kXSiteId, "replyEditorTarget", post_args,
                                                 kReplyEditorWaitSeconds, stop);
    const auto editor_point = x_owned_hit_point_with_identity(editor, "post_id", post_id);
    if (!editor_point) return refusal({{"editor", editor}}, x_status_or(editor, "reply_editor_unavailable"));
    page.click_at(editor_point->first, editor_point->second, stop);
    reply_pause(kReplyShortPause, stop);

    Json draft = x_call(page, "replyDraftState", post_args, stop);
    const bool ready = x_is_true(draft, "ok") && x_is_true(draft, "focused");
    const std::string held = reply_trimmed_value(draft);
    if (!ready || (!held.empty() && held != text)) {
      return refusal({{"draft", draft}}, "reply_editor_not_empty_or_focused");
    }
    if (held.empty()) {
      page.type_text(text, stop);
      const auto deadline = std::chrono::steady_clock::now() + kReplyTypedConfirmWait;
      while (true) {
        draft = x_call(page, "replyDraftState", post_args, stop);
        if (reply_trimmed_value(draft) == text) break;
        if (std::chrono::steady_clock::now() >= deadline) return refusal({{"draft", draft}}, "reply_draft_mismatch");
        reply_pause(kReplyShortPause, stop);
      }
    }

    const Json page_state = x_call(page, "pageState", std::nullopt, stop);
    const Json recheck = x_call(page, "postDetail", std::nullopt, stop);
    const Json last_draft = x_call(page, "replyDraftState", post_args, stop);
    if (!x_is_true(page_state, "ok") || !x_is_true(recheck, "ok") || !reply_text_equals(recheck, "id", post_id) ||
        reply_trimmed_value(last_draft) != text) {
      return refusal({{"page_state", page_state}, {"detail", recheck}, {"draft", last_draft}},
                     "volatile_state_changed_before_submit");
    }
    const Json submit = x_call(page, "replySubmitTarget", post_args, stop);
    const auto submit_point = x_owned_hit_point_with_identity(submit, "post_id", post_id);
    if (!submit_point) return refusal({{"submit", submit}}, x_status_or(submit, "reply_submit_unavailable"));
    const Json before = x_call(page, "renderedReplyState", reply_args, stop);
    if (!x_is_true(before, "ok") || !reply_text_equals(before, "author", handle) || x_is_true(before, "visible")) {
      return refusal({{"reconcile", before}}, "actor_or_reply_state_changed_before_submit");
    }
    const std::vector<std::string> precommit_ids = x_result_ids(before);

    const Json dispatch_error =
        reserve_and_click_x_submit(page, store, receipt, handle, post_id, precommit_ids, *submit_point, stop);

    const SubmitObservation observed = observe_new_x_id(page, "renderedReplyState", reply_args, "author", handle,
                                                        precommit_ids, wait, "", stop);
    const Json& observation = observed.state;
    const Json& reconcile_error = observed.reconcile_error;
    const std::optional<std::string>& new_id = observed.new_id;

    const SettledReceipt settled = settle_submitted_receipt(store, receipt.action_id, new_id);
    return {{"ok", settled.ok},
            {"status", settled.ok ? "committed" : "commit_unknown"},
            {"action_id", receipt.action_id},
            {"post_id", post_id},
            {"url", url},
            {"reply", text},
            {"interaction", "trusted_pointer_and_keyboard"},
            {"platform_api_called", false},
            {"submit_click_count", 1},
            {"dispatch_error", dispatch_error},
            {"reconcile_error", reconcile_error},
            {"receipt_error", settled.error},
            {"receipt", settled.receipt},
            {"baseline_exact_reply_count", baseline_count},
            {"reconcile", observation}};
  }

  std::shared_ptr<cdp::PageSession> page_;
};


class PostXTool : public agent::AgentTool {
 public:
  explicit PostXTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "post"; }
  std::string description() const override {
    return "Publish one X post only when the user explicitly requests the exact text. Types into the home timeline "
           "composer and clicks its Post button once. Does not open the compose URL. Refuses an existing draft and "
           "does not retry commit_unknown.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 10000}}},
              {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
            {"required", {"text"}}};
  }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::string text = checked_reply_text(input, "post");
    return agent::tool_result_json(publish(text, x_wait_seconds(input), context.stop_token()));
  }

 private:
  Json publish(const std::string& text, double wait, std::stop_token stop) const {
    const cdp::PageSession& page = *page_;
    const std::string home_url = "https://" + std::string(kXHost) + "/home";
    std::string current;
    try {
      current = site_page_url(page, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const Error&) {
      current.clear();
    }
    const XHomeUrlFlags flags = x_home_url_flags(current);
    if (!flags.on_x) {
      navigate_site_page(page, home_url, stop);
    } else if (!flags.home) {
      click_x_home_link(page, stop);
    }
    Json composer = x_call(page, "postComposerTarget", std::nullopt, stop);
    if (!x_is_true(composer, "ok")) {
      const std::string status = x_status_or(composer, "");
      if (status == "not_home" || status == "post_editor_obscured") click_x_home_link(page, stop);
      composer = run_checked_browser_tool(page, kXSiteId, "postComposerTarget", std::nullopt,
                                          kReplyEditorWaitSeconds, stop);
    }
    const auto refusal = [&](Json members, std::string_view reason) {
      members["url"] = home_url;
      members["submit_click_count"] = 0;
      return set_result_reason(std::move(members), reason);
    };
    const auto close_and_refuse = [&](Json members, std::string_view reason) {
      close_x_post_composer(page, stop);
      return refusal(std::move(members), reason);
    };

    const Json page_state = x_call(page, "pageState", std::nullopt, stop);
    if (auto gate = blocked_reason(page_state); gate || (gate = blocked_reason(composer))) {
      return refusal({{"composer", composer}}, *gate);
    }
    if (!x_is_true(composer, "ok")) {
      return refusal({{"composer", composer}}, x_status_or(composer, "post_editor_unavailable"));
    }
    const std::string handle = x_text_of(composer, "actor").value_or("");
    if (handle.empty()) return refusal({{"composer", composer}}, "current_user_unknown");

    const Json text_args = {{"text", text}};
    const Json before = x_call(page, "renderedPostState", text_args, stop);
    if (x_status_or(before, "") == "graduated_access") return refusal({{"reconcile", before}}, "graduated_access");
    const std::vector<std::string> before_ids = x_result_ids(before);

    const actions::ActionStore store(actions::actions_root(), stop);
    actions::ActionReceipt receipt =
        store.draft("x:post:" + handle + ":" + text, "x", actions::SocialActionKind::kPublish, {handle, home_url},
                    {handle, "@" + handle}, actions::ActionPreview{text, nullptr});
    const auto replay = [&](bool ok, std::string_view status, const actions::ActionReceipt& now) {
      return Json{{"ok", ok},
                  {"status", std::string(status)},
                  {"action_id", now.action_id},
                  {"url", home_url},
                  {"text", text},
                  {"submit_click_count", 0},
                  {"receipt", now.to_json()}};
    };
    using actions::SocialActionStatus;
    if (receipt.status == SocialActionStatus::kPrepared) receipt = store.unprepare(receipt.action_id, handle, handle);
    switch (receipt.status) {
      case SocialActionStatus::kDraft:
      case SocialActionStatus::kPrepared:
        if (!before_ids.empty()) {
          return {{"ok", true},           {"status", "already_present"}, {"url", home_url},
                  {"text", text},         {"post_id", before_ids.front()}, {"submit_click_count", 0},
                  {"reconcile", before}};
        }
        break;
      case SocialActionStatus::kCommitting:
      case SocialActionStatus::kCommitUnknown: {
        const auto found =
            actions::first_new_target_id(before_ids, receipt.precommit_target_ids.value_or(std::vector<std::string>{}));
        if (found) {
          Json result = replay(true, "reconciled", store.reconcile(receipt.action_id, *found));
          result["idempotent_replay"] = true;
          result["post_id"] = *found;
          return result;
        }
        Json result = replay(false, "commit_unknown", receipt);
        result["reason"] = "a submit attempt was already reserved; reconcile instead of retrying";
        return result;
      }
      case SocialActionStatus::kCommitted:
      case SocialActionStatus::kReconciled: {
        Json result = replay(true, actions::to_string(receipt.status), receipt);
        result["idempotent_replay"] = true;
        return result;
      }
    }

    const auto composer_point = x_owned_hit_point(composer);
    if (!composer_point) return refusal({{"composer", composer}}, x_status_or(composer, "post_editor_unavailable"));
    page.click_at(composer_point->first, composer_point->second, stop);
    reply_pause(kReplyShortPause, stop);
    Json draft = x_call(page, "postDraftState", std::nullopt, stop);
    const std::string held = reply_trimmed_value(draft);
    if (!x_is_true(draft, "ok") || !x_is_true(draft, "focused") || (!held.empty() && held != text)) {
      // Text that is not ours stays exactly as the user left it.
      if (held.empty() || held == text) return close_and_refuse({{"draft", draft}}, "post_editor_not_empty_or_focused");
      return refusal({{"draft", draft}}, "post_editor_not_empty_or_focused");
    }
    if (held.empty()) {
      page.type_text(text, stop);
      const auto deadline = std::chrono::steady_clock::now() + kReplyTypedConfirmWait;
      while (true) {
        draft = x_call(page, "postDraftState", std::nullopt, stop);
        if (reply_trimmed_value(draft) == text) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          return close_and_refuse({{"draft", draft}}, "post_draft_mismatch");
        }
        reply_pause(kReplyShortPause, stop);
      }
    }

    const Json submit =
        run_checked_browser_tool(page, kXSiteId, "postSubmitTarget", std::nullopt, kReplyEditorWaitSeconds, stop);
    const auto submit_point = x_owned_hit_point(submit);
    if (!submit_point) return close_and_refuse({{"submit", submit}}, x_status_or(submit, "post_submit_unavailable"));
    const Json presubmit = x_call(page, "renderedPostState", text_args, stop);
    if (!reply_text_equals(presubmit, "actor", handle)) {
      return close_and_refuse({{"reconcile", presubmit}}, "actor_changed_before_submit");
    }
    const std::vector<std::string> precommit_ids = x_result_ids(presubmit);
    if (actions::first_new_target_id(precommit_ids, before_ids)) {
      close_x_post_composer(page, stop);
      return {{"ok", true},   {"status", "already_present"}, {"url", home_url},
              {"text", text}, {"submit_click_count", 0},     {"reconcile", presubmit}};
    }

    const Json dispatch_error =
        reserve_and_click_x_submit(page, store, receipt, handle, handle, precommit_ids, *submit_point, stop);

    const SubmitObservation observed = observe_new_x_id(page, "renderedPostState", text_args, "actor", handle,
                                                        precommit_ids, wait, "graduated_access", stop);
    const Json& observation = observed.state;
    const Json& reconcile_error = observed.reconcile_error;
    const std::optional<std::string>& new_id = observed.new_id;

    const SettledReceipt settled = settle_submitted_receipt(store, receipt.action_id, new_id);
    return {{"ok", settled.ok},
            {"status", settled.ok ? "committed" : "commit_unknown"},
            {"action_id", receipt.action_id},
            {"url", home_url},
            {"text", text},
            {"post_id", new_id.value_or("")},
            {"interaction", "trusted_pointer_and_keyboard"},
            {"platform_api_called", false},
            {"submit_click_count", 1},
            {"dispatch_error", dispatch_error},
            {"reconcile_error", reconcile_error},
            {"receipt_error", settled.error},
            {"receipt", settled.receipt},
            {"reconcile", observation}};
  }

  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_x_post_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<PostXTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_x_reply_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<ReplyXTool>(std::move(page));
}

}  // namespace norva::sites::x
