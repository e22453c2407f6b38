#include "sites/instagram/tools/comment.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "cdp/page_session.h"
#include "sites/actions/action_store.h"
#include "sites/actions/submitted_write.h"
#include "sites/instagram/hosts.h"
#include "sites/instagram/tools/grid.h"
#include "sites/instagram/tools/records.h"
#include "sites/instagram/urls.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::instagram {

namespace {

using nlohmann::json;
using actions::ActionReceipt;
using actions::ActionStore;
using actions::SocialActionStatus;

constexpr std::size_t kMaxCommentChars = 10000;
constexpr std::int64_t kReservationSeconds = 300;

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

// A refusal: nothing was submitted.
agent::ToolResult refuse(json body, std::string_view reason) {
  body["submit_click_count"] = 0;
  return agent::tool_result_json(set_result_reason(std::move(body), reason));
}

// The first rendered id that was not there before the submit.
std::optional<std::string> new_id(const json& reading, const std::vector<std::string>& before) {
  for (const std::string& id : rendered_ids(reading)) {
    if (std::find(before.begin(), before.end(), id) == before.end()) return id;
  }
  return std::nullopt;
}

json receipt_json(const ActionReceipt& receipt) { return json::parse(receipt.to_json().dump()); }

// The write: editor, typing, read-back, last checks, the reservation, the
// one submit click, the observation and the settlement.
agent::ToolResult write_comment(const CommentAttempt& attempt, std::stop_token stop) {
  const cdp::PageSession& page = *attempt.page;
  const CommentTiming& timing = instagram_comment_timing();
  const json where = {{"shortcode", attempt.shortcode}, {"url", attempt.url}};
  const auto with = [&](std::initializer_list<std::pair<const char*, json>> extra) {
    json body = where;
    for (const auto& [key, value] : extra) body[key] = value;
    return body;
  };

  const json editor = browser(page, "commentEditorTarget", attempt.editor_args, stop);
  const auto editor_point = owned_target_point(editor, attempt.shortcode);
  if (!editor_point) return refuse(with({{"editor", editor}}), instagram_status_or(editor, "comment_editor_unavailable"));
  page.click_at(editor_point->first, editor_point->second, stop);
  pause(timing.editor_pause, stop);

  json draft = browser(page, "commentDraftState", attempt.editor_args, stop);
  const json* value = draft.is_object() && draft.contains("value") ? &draft["value"] : nullptr;
  const bool empty = value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty();
  if (!instagram_flag(draft, "ok") || !instagram_flag(draft, "focused") || !empty) {
    return refuse(with({{"draft", draft}}), "comment_editor_not_empty_or_focused");
  }

  page.type_text(attempt.text, stop);
  const auto read_back_deadline = std::chrono::steady_clock::now() + timing.read_back_budget;
  for (;;) {
    draft = browser(page, "commentDraftState", attempt.editor_args, stop);
    if (instagram_string(draft, "value") == attempt.text && draft.contains("value")) break;
    if (std::chrono::steady_clock::now() >= read_back_deadline) {
      return refuse(with({{"draft", draft}}), "comment_draft_mismatch");
    }
    pause(timing.read_back_pause, stop);
  }

  const json state = browser(page, "pageState", std::nullopt, stop);
  if (!instagram_flag(state, "ok") || !instagram_flag(state, "authenticated")) {
    const auto gate = blocked_reason(state);
    return refuse(with({{"page_state", state}}), gate ? *gate : std::string_view("page_gate_before_submit"));
  }

  const json detail = browser(page, "postDetail", std::nullopt, stop);
  const json last_draft = browser(page, "commentDraftState", attempt.editor_args, stop);
  const json submit = browser(page, "commentSubmitTarget", attempt.editor_args, stop);
  const auto submit_point = owned_target_point(submit, attempt.shortcode);
  if (!submit_point) return refuse(with({{"submit", submit}}), instagram_status_or(submit, "comment_submit_unavailable"));
  const bool same_post = instagram_flag(detail, "ok") && page_shortcode(detail) == attempt.shortcode &&
                         !page_shortcode(detail).empty();
  const bool same_draft = last_draft.is_object() && last_draft.contains("value") && last_draft["value"].is_string() &&
                          last_draft["value"].get<std::string>() == attempt.text;
  if (!same_post || !same_draft) {
    return refuse(with({{"page_state", state}, {"detail", detail}, {"draft", last_draft}}),
                  "volatile_state_changed_before_submit");
  }

  const json before = browser(page, "renderedCommentState", attempt.rendered_args, stop);
  if (!instagram_flag(before, "ok") || actor_of(before, "id") != attempt.actor_id ||
      unsigned_of(before, "total_exact_count").value_or(0) > 0) {
    return refuse(with({{"reconcile", before}}), "actor_or_comment_state_changed_before_submit");
  }

  // The reservation, immediately before the one submit.
  const ActionStore store(attempt.actions_root, stop);
  const std::vector<std::string> precommit = rendered_ids(before);
  store.prepare(attempt.action_id, attempt.actor_id, attempt.shortcode, kReservationSeconds);
  store.begin_commit(attempt.action_id, attempt.actor_id, attempt.shortcode, precommit);

  // From here on nothing fails the call: a submit that may have reached the
  // page is settled, never retried.
  json dispatch_error = nullptr;
  try {
    page.click_at(submit_point->first, submit_point->second, stop);
  } catch (const std::exception& error) {
    dispatch_error = instagram_error_text(error);
  }

  json observed = {{"ok", false}, {"status", "not_observed"}, {"ids", json::array()}};
  json reconcile_error = nullptr;
  std::optional<std::string> found;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(attempt.wait_seconds));
  for (;;) {
    json reading;
    try {
      reading = browser(page, "renderedCommentState", attempt.rendered_args, stop);
    } catch (const std::exception& error) {
      reconcile_error = instagram_error_text(error);
      break;
    }
    if (actor_of(reading, "id") != attempt.actor_id || !reading.is_object() || !reading.contains("actor")) {
      reconcile_error = "signed-in actor changed after submit dispatch";
      observed = std::move(reading);
      break;
    }
    observed = std::move(reading);
    found = new_id(observed, precommit);
    if (found || std::chrono::steady_clock::now() >= deadline) break;
    if (!sleep_for(timing.observe_pause, stop)) break;
  }
  if (!found) found = new_id(observed, precommit);

  json receipt = nullptr;
  json receipt_error = nullptr;
  bool committed = false;
  try {
    if (found) {
      receipt = receipt_json(store.reconcile(attempt.action_id, *found));
      committed = true;
    } else {
      receipt = receipt_json(store.finish_commit(attempt.action_id, false));
    }
  } catch (const std::exception& error) {
    receipt_error = instagram_error_text(error);
    receipt = nullptr;
  }
  return agent::tool_result_json({{"ok", committed},
                                  {"status", committed ? "committed" : "commit_unknown"},
                                  {"action_id", attempt.action_id},
                                  {"shortcode", attempt.shortcode},
                                  {"url", attempt.url},
                                  {"comment", attempt.text},
                                  {"interaction", "trusted_pointer_and_keyboard"},
                                  {"platform_api_called", false},
                                  {"submit_click_count", 1},
                                  {"dispatch_error", dispatch_error},
                                  {"reconcile_error", reconcile_error},
                                  {"receipt_error", receipt_error},
                                  {"receipt", receipt},
                                  {"baseline_exact_comment_count", attempt.baseline_count},
                                  {"reconcile", observed}});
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
  actions::check_comment_text_characters(text);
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

  const std::filesystem::path root = actions::actions_root();
  const ActionStore store(root, stop);
  ActionReceipt receipt = store.draft(key, kInstagramSiteId, actions::SocialActionKind::kComment,
                                      actions::ActionTarget{shortcode, target_url},
                                      actions::ActionActor{actor_id, display_name},
                                      actions::ActionPreview{text, nullptr});
  const auto replay = [&](bool ok, std::string_view status) {
    json body = {{"ok", ok},
                 {"status", status},
                 {"action_id", receipt.action_id},
                 {"shortcode", shortcode},
                 {"url", url},
                 {"comment", text},
                 {"submit_click_count", 0},
                 {"receipt", receipt_json(receipt)}};
    if (ok) {
      body["idempotent_replay"] = true;
    } else {
      body["reason"] = "a submit attempt was already reserved; reconcile instead of retrying";
    }
    return agent::tool_result_json(body);
  };
  switch (receipt.status) {
    case SocialActionStatus::kDraft:
      break;
    case SocialActionStatus::kPrepared:
      receipt = store.unprepare(receipt.action_id, actor_id, shortcode);
      break;
    case SocialActionStatus::kCommitted:
    case SocialActionStatus::kReconciled:
      return replay(true, actions::to_string(receipt.status));
    case SocialActionStatus::kCommitting:
    case SocialActionStatus::kCommitUnknown: {
      const std::vector<std::string> before = receipt.precommit_target_ids.value_or(std::vector<std::string>{});
      if (const auto appeared = new_id(baseline, before); appeared) {
        receipt = store.reconcile(receipt.action_id, *appeared);
        return replay(true, "reconciled");
      }
      return replay(false, "commit_unknown");
    }
  }

  if (unsigned_of(baseline, "total_exact_count").value_or(0) > 0) {
    return refuse({{"shortcode", shortcode}, {"url", url}, {"comment", text}, {"reconcile", baseline}},
                  "exact_comment_preexists");
  }
  CommentAttempt attempt{page_,
                         shortcode,
                         url,
                         text,
                         wait_seconds,
                         actor_id,
                         receipt.action_id,
                         root,
                         unsigned_of(baseline, "count").value_or(0),
                         json{{"shortcode", shortcode}},
                         rendered_args};
  return write_comment(attempt, stop);
}

}  // namespace norva::sites::instagram
