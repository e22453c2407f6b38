// like and follow: one trusted pointer click on X's own control, committed
// through the action store so that a repeated call replays the receipt
// instead of clicking again.
#include "sites/x/tools/x_one_click.h"

#include <chrono>

#include "agent/tools/tool_result.h"
#include "sites/actions/action_store.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kSubmitReservationSeconds = 300;
constexpr auto kOneClickObservePause = std::chrono::milliseconds(500);

bool one_click_text_equals(const Json& result, std::string_view key, std::string_view expected) {
  const auto text = x_text_of(result, key);
  return text && *text == expected;
}

std::string one_click_reason_from(const Json& result) {
  return x_text_of(result, "status").value_or("control_unavailable");
}

Json one_click_refusal(const XOneClickRequest& request, const Json& state, std::string_view reason) {
  return with_x_target_field(
      set_result_reason(one_click_failure_result(request.target_url, state, 0, request.identity_key, request.target_id),
                        reason),
      request.identity_key, request.target_id);
}

}  // namespace

Json reserve_and_click_x_submit(const cdp::PageSession& page, const actions::ActionStore& store,
                                actions::ActionReceipt& receipt, const std::string& actor, const std::string& target,
                                std::vector<std::string> precommit_ids, std::pair<double, double> point,
                                std::stop_token stop) {
  store.prepare(receipt.action_id, actor, target, kSubmitReservationSeconds);
  receipt = store.begin_commit(receipt.action_id, actor, target, std::move(precommit_ids));
  try {
    page.click_at(point.first, point.second, stop);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  }
  return nullptr;
}

std::optional<std::pair<double, double>> x_owned_hit_point_with_identity(const Json& result,
                                                                        std::string_view identity_key,
                                                                        std::string_view identity_value) {
  if (!one_click_text_equals(result, identity_key, identity_value)) return std::nullopt;
  return x_owned_hit_point(result);
}

Json one_click_failure_result(std::string_view target_url, const Json& target_result, int click_count,
                              std::string_view identity_key, std::string_view identity_value) {
  return with_x_target_field(
      {{"url", std::string(target_url)}, {"state", target_result}, {"submit_click_count", click_count}},
      identity_key, identity_value);
}

Json with_x_target_field(Json value, std::string_view identity_key, std::string_view identity_value) {
  if (value.is_object()) value[std::string(identity_key)] = std::string(identity_value);
  return value;
}

Json commit_x_one_click(const cdp::PageSession& page, const XOneClickRequest& request, std::stop_token stop) {
  const Json& first = request.first_result;
  const std::string actor = x_text_of(first, "actor").value_or("");
  if (!x_is_true(first, "ok")) return one_click_refusal(request, first, one_click_reason_from(first));
  if (actor.empty()) return one_click_refusal(request, first, "current_user_unknown");

  const actions::ActionStore store(actions::actions_root(), stop);
  actions::ActionReceipt receipt =
      store.draft(request.idempotency_key, "x", request.kind, {request.target_id, request.target_url},
                  {actor, "@" + actor}, actions::ActionPreview{});
  const auto finish = [&](Json result) { return with_x_target_field(std::move(result), request.identity_key, request.target_id); };
  const auto already_present = [&](const Json& state) {
    return finish({{"ok", true},
                   {"status", "already_present"},
                   {"url", request.target_url},
                   {"submit_click_count", 0},
                   {"state", state}});
  };

  using actions::SocialActionStatus;
  if (receipt.status == SocialActionStatus::kPrepared) {
    receipt = store.unprepare(receipt.action_id, actor, request.target_id);
  }
  switch (receipt.status) {
    case SocialActionStatus::kDraft:
    case SocialActionStatus::kPrepared:
      if (x_is_true(first, request.state_key)) return already_present(first);
      break;
    case SocialActionStatus::kCommitting:
    case SocialActionStatus::kCommitUnknown:
      if (x_is_true(first, request.state_key)) {
        receipt = store.reconcile(receipt.action_id, request.target_id);
        return finish({{"ok", true},
                       {"status", "reconciled"},
                       {"action_id", receipt.action_id},
                       {"idempotent_replay", true},
                       {"url", request.target_url},
                       {"submit_click_count", 0},
                       {"receipt", receipt.to_json()}});
      }
      return finish({{"ok", false},
                     {"status", "commit_unknown"},
                     {"reason", "a click attempt was already reserved; reconcile instead of retrying"},
                     {"action_id", receipt.action_id},
                     {"url", request.target_url},
                     {"submit_click_count", 0},
                     {"receipt", receipt.to_json()}});
    case SocialActionStatus::kCommitted:
    case SocialActionStatus::kReconciled:
      return finish({{"ok", true},
                     {"status", std::string(actions::to_string(receipt.status))},
                     {"action_id", receipt.action_id},
                     {"idempotent_replay", true},
                     {"url", request.target_url},
                     {"submit_click_count", 0},
                     {"receipt", receipt.to_json()}});
  }

  const Json check = x_call(page, request.target_tool, request.tool_args, stop);
  if (!one_click_text_equals(check, "actor", actor) ||
      !one_click_text_equals(check, request.identity_key, request.target_id)) {
    return one_click_refusal(request, check, "actor_or_target_changed_before_click");
  }
  if (x_is_true(check, request.state_key)) return already_present(check);
  const auto point = x_owned_hit_point_with_identity(check, request.identity_key, request.target_id);
  if (!point) return one_click_refusal(request, check, one_click_reason_from(check));

  const Json dispatch_error = reserve_and_click_x_submit(page, store, receipt, actor, request.target_id, {}, *point, stop);
  const std::string action_id = receipt.action_id;

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(request.wait_seconds));
  Json reconcile_error = nullptr;
  Json observed = {{"ok", false}, {request.state_key, false}};
  bool actor_changed = false;
  while (true) {
    Json answer;
    try {
      answer = x_call(page, request.target_tool, request.tool_args, stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      reconcile_error = error.what();
      break;
    }
    if (!one_click_text_equals(answer, "actor", actor)) {
      reconcile_error = "signed-in actor changed after click";
      observed = std::move(answer);
      actor_changed = true;
      break;
    }
    observed = std::move(answer);
    if (x_is_true(observed, request.state_key)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!sleep_for(kOneClickObservePause, stop)) throw Cancelled("cancelled");
  }

  const bool confirmed = !actor_changed && x_is_true(observed, request.state_key) &&
                         one_click_text_equals(observed, request.identity_key, request.target_id);
  const SettledReceipt settled = settle_submitted_receipt(
      store, action_id, confirmed ? std::optional<std::string>(request.target_id) : std::nullopt);
  return finish({{"ok", settled.ok},
                 {"status", settled.ok ? "committed" : "commit_unknown"},
                 {"action_id", action_id},
                 {"url", request.target_url},
                 {"interaction", "trusted_pointer"},
                 {"platform_api_called", false},
                 {"submit_click_count", 1},
                 {"dispatch_error", dispatch_error},
                 {"reconcile_error", reconcile_error},
                 {"receipt_error", settled.error},
                 {"receipt", settled.receipt},
                 {"state", observed}});
}

namespace {

Json one_click_tool_schema(std::string_view required, bool with_hover) {
  Json properties = {{std::string(required), {{"type", "string"}}},
                     {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}};
  if (with_hover) properties["hover"] = {{"type", "boolean"}, {"default", false}};
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {std::string(required)}}};
}

class LikeXTool : public agent::AgentTool {
 public:
  explicit LikeXTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "like"; }
  std::string description() const override {
    return "Like one X post only when the user explicitly requests that post. Uses one real CDP pointer click on the "
           "post's own Like control. If it is already liked, do not click. Treat commit_unknown as unknown and never "
           "retry it automatically.";
  }
  Json input_schema() const override { return one_click_tool_schema("post", false); }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string post = agent::missing_required_argument(input, "post");
    const double wait = x_wait_seconds(input);
    const std::string post_url = canonical_x_post_url(post);
    const auto post_id = x_post_id_from_url(post_url);
    if (!post_id) throw Error("canonical X post URL is missing a status id");
    const std::string target_url = std::string(kXOrigin) + "/i/status/" + *post_id;

    navigate_site_page(*page_, post_url, stop);
    const Json detail = run_checked_browser_tool(*page_, kXSiteId, "postDetail", std::nullopt, wait, stop);
    const auto refuse = [&](std::string_view reason) {
      return agent::tool_result_json(set_result_reason(
          {{"post", post}, {"url", post_url}, {"detail", detail}, {"submit_click_count", 0}}, reason));
    };
    if (const auto gate = blocked_reason(detail)) return refuse(*gate);
    if (!x_is_true(detail, "ok") || !one_click_text_equals(detail, "id", *post_id)) {
      return refuse(x_is_true(detail, "ok") ? "wrong_post" : x_status_or(detail, "post_unavailable"));
    }

    const Json args = {{"post_id", *post_id}};
    Json first = x_call(*page_, "likeTarget", args, stop);
    XOneClickRequest request{actions::SocialActionKind::kLike,
                             "x:like:" + x_text_of(first, "actor").value_or("") + ":" + *post_id,
                             *post_id,
                             target_url,
                             "likeTarget",
                             args,
                             "post_id",
                             "liked",
                             wait,
                             std::move(first)};
    return agent::tool_result_json(commit_x_one_click(*page_, request, stop));
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class FollowXTool : public agent::AgentTool {
 public:
  explicit FollowXTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "follow"; }
  std::string description() const override {
    return "Follow one X account only when the user explicitly requests that account. Uses one real CDP pointer "
           "click on the profile header Follow control. If it is already followed, do not click. Treat commit_unknown "
           "as unknown and never retry it automatically.";
  }
  Json input_schema() const override { return one_click_tool_schema("profile", true); }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string profile = agent::missing_required_argument(input, "profile");
    const std::string username = parse_x_profile(profile).username;
    const double wait = x_wait_seconds(input);
    const std::string profile_url = std::string(kXOrigin) + "/" + username;
    const Json args = {{"username", username}};
    const bool hover = input.is_object() && input.contains("hover") && input.at("hover") == true;
    const auto request_for = [&](std::string tool, Json first, std::string_view fallback_actor) {
      std::string actor = x_text_of(first, "actor").value_or(std::string(fallback_actor));
      return XOneClickRequest{actions::SocialActionKind::kFollow,
                              "x:follow:" + actor + ":" + username,
                              username,
                              profile_url,
                              std::move(tool),
                              args,
                              "username",
                              "following",
                              wait,
                              std::move(first)};
    };

    if (!hover) {
      navigate_site_page(*page_, profile_url, stop);
      const Json detail = run_checked_browser_tool(*page_, kXSiteId, "profileDetail", std::nullopt, wait, stop);
      const auto refuse = [&](std::string_view reason) {
        return agent::tool_result_json(set_result_reason(
            {{"profile", profile}, {"url", profile_url}, {"detail", detail}, {"submit_click_count", 0}}, reason));
      };
      if (const auto gate = blocked_reason(detail)) return refuse(*gate);
      if (!x_is_true(detail, "ok") || !one_click_text_equals(detail, "username", username)) {
        return refuse(x_is_true(detail, "ok") ? "wrong_profile" : x_status_or(detail, "profile_unavailable"));
      }
      Json first = x_call(*page_, "followTarget", args, stop);
      return agent::tool_result_json(commit_x_one_click(*page_, request_for("followTarget", std::move(first), ""), stop));
    }

    Json card = hover_x_stream_name(*page_, username, wait, stop);
    if (!x_is_true(card, "ok")) {
      if (x_is_true(card, "moved")) {
        try {
          dismiss_x_hover_card(*page_, stop);
        } catch (const Cancelled&) {
          throw;
        } catch (const Error&) {
          // The card refusal below is what the caller needs.
        }
      }
      const std::string reason = x_status_or(card, "hover_card_not_found");
      return agent::tool_result_json(
          set_result_reason({{"username", username}, {"card", std::move(card)}, {"submit_click_count", 0}}, reason));
    }
    Json first = x_call(*page_, "hoverFollowTarget", args, stop);
    const std::string card_actor = x_text_of(card, "actor").value_or("");
    Json result = commit_x_one_click(*page_, request_for("hoverFollowTarget", std::move(first), card_actor), stop);
    const bool dismissed = x_is_true(dismiss_x_hover_card(*page_, stop), "ok");
    if (result.is_object()) {
      result["dismissed"] = dismissed;
      result["hover"] = true;
      if (!dismissed) {
        result["ok"] = false;
        result["reason"] = "hover_card_still_open";
      }
    }
    return agent::tool_result_json(std::move(result));
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_x_like_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LikeXTool>(std::move(page));
}

std::shared_ptr<agent::AgentTool> new_x_follow_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<FollowXTool>(std::move(page));
}

}  // namespace norva::sites::x
