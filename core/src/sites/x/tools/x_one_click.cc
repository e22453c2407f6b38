// like and follow: one trusted pointer click on X's own control, committed
// through the action store so that a repeated call replays the receipt
// instead of clicking again.
#include "sites/x/tools/x_one_click.h"

#include "agent/tools/tool_result.h"
#include "sites/kit/written_once.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/error.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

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

namespace {

// One click whose effect the target tool shows in its state key: proven when
// the account's own reading shows it for the target after the click.
class OneClick final : public kit::WrittenOnce {
 public:
  OneClick(const cdp::PageSession& page, kit::WriteDescription write, const XOneClickRequest& request,
           std::stop_token stop)
      : kit::WrittenOnce(page, std::move(write), std::move(stop)), request_(request) {}

 private:
  std::vector<std::string> rendered_ids(const Json& state) const override {
    const bool shown = x_is_true(state, request_.state_key);
    if (shown && one_click_text_equals(state, request_.identity_key, request_.target_id)) return {request_.target_id};
    return {};
  }

  std::optional<Json> already_there() override {
    if (!x_is_true(description().baseline, request_.state_key)) return std::nullopt;
    return ended({{"ok", true}, {"status", "already_present"}, {"state", description().baseline}});
  }

  // The target once more, for the same account and target, right before the
  // reservation.
  std::optional<Json> last_checks(kit::Point& point) override {
    const Json check = call(description().rendered);
    if (!names_the_account(check) || !one_click_text_equals(check, request_.identity_key, request_.target_id)) {
      return refusal({{"state", check}}, "actor_or_target_changed_before_click");
    }
    if (x_is_true(check, request_.state_key)) {
      return ended({{"ok", true}, {"status", "already_present"}, {"state", check}});
    }
    return take_point(check, "state", "control_unavailable", point);
  }

  const XOneClickRequest& request_;
};

}  // namespace

Json commit_x_one_click(const cdp::PageSession& page, const XOneClickRequest& request, std::stop_token stop) {
  const Json& first = request.first_result;
  const std::string actor = x_text_of(first, "actor").value_or("");
  if (!x_is_true(first, "ok")) return one_click_refusal(request, first, one_click_reason_from(first));
  if (actor.empty()) return one_click_refusal(request, first, "current_user_unknown");

  kit::WriteDescription write;
  write.site = kXSiteId;
  write.intent = {request.idempotency_key,
                  "x",
                  request.kind,
                  {request.target_id, request.target_url},
                  {actor, "@" + actor},
                  actions::ActionPreview{}};
  write.wait_seconds = request.wait_seconds;
  write.where = {{"url", request.target_url}, {request.identity_key, request.target_id}};
  write.submitted = {{"platform_api_called", false}};
  write.interaction = "trusted_pointer";
  write.observation_member = "state";
  write.first_observation = {{"ok", false}, {request.state_key, false}};
  write.baseline = first;
  write.account_member = "actor";
  write.typing = kit::Typing::kNone;
  write.rendered = {request.target_tool, request.tool_args};
  write.read_before_submit = false;
  write.owned_point = [&request](const Json& state) {
    return x_owned_hit_point_with_identity(state, request.identity_key, request.target_id);
  };
  write.reasons.reserved = "a click attempt was already reserved; reconcile instead of retrying";
  write.reasons.actor_changed = "signed-in actor changed after click";
  return OneClick(page, std::move(write), request, stop).run();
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
