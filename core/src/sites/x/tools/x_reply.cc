// reply and post: one exact reply under one exact X post through the inline
// reply editor of the post's own page (or, inline, through the reply overlay
// of the post's card in the current timeline), and one exact post through the
// home timeline's composer. Each runs the sites' write routine, bound to a
// receipt so that a repeated call with the same account, target and text
// never submits a second time.
#include <chrono>
#include <optional>

#include "agent/tools/tool_result.h"
#include "sites/kit/written_once.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_one_click.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "sites/x/x.h"
#include "util/error.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

constexpr double kReplyEditorWaitSeconds = 8;
constexpr auto kOverlayClosedPause = std::chrono::milliseconds(400);

bool reply_text_equals(const Json& result, std::string_view key, std::string_view expected) {
  const auto text = x_text_of(result, key);
  return text && *text == expected;
}

// Both reply routes record one intent for one key, so that a reply made
// through either route is found by the other.
kit::WriteIntent x_reply_intent(const std::string& handle, const std::string& post_id, const std::string& text) {
  return {"x:reply:" + handle + ":" + post_id + ":" + text,
          "x",
          actions::SocialActionKind::kReply,
          {post_id, "https://" + std::string(kXHost) + "/i/status/" + post_id},
          {handle, "@" + handle},
          actions::ActionPreview{text, nullptr}};
}

// What the typed X writes share: X's draft rule (a draft holding exactly the
// text, as a refusal left it, is not typed again) and reasons named after
// the write ("reply", "post").
kit::WriteDescription x_typed_write(const std::string& noun, kit::WriteIntent intent, double wait) {
  kit::WriteDescription write;
  write.site = kXSiteId;
  write.intent = std::move(intent);
  write.wait_seconds = wait;
  write.draft_rule = kit::DraftRule::kEmptyOrTheText;
  write.owned_point = [](const Json& reply) { return x_owned_hit_point(reply); };
  write.reasons.editor_unavailable = noun + "_editor_unavailable";
  write.reasons.editor_not_ready = noun + "_editor_not_empty_or_focused";
  write.reasons.draft_mismatch = noun + "_draft_mismatch";
  write.reasons.submit_unavailable = noun + "_submit_unavailable";
  write.reasons.changed_before_submit = "actor_or_" + noun + "_state_changed_before_submit";
  return write;
}

// The reply on the post's own page, proven by a new exact reply of the
// account under the post.
class ReplyOnPostPage final : public kit::WrittenOnce {
 public:
  using kit::WrittenOnce::WrittenOnce;

 private:
  std::optional<Json> already_there() override {
    const Json& baseline = description().baseline;
    if (!x_is_true(baseline, "visible")) return std::nullopt;
    return ended({{"ok", true},
                  {"status", "already_present"},
                  {"reply", *description().intent.preview.text},
                  {"reconcile", baseline}});
  }

  std::optional<Json> last_checks(kit::Point& point) override {
    const std::string& post_id = description().intent.target.id;
    const Json page_state = call({"pageState", std::nullopt});
    const Json recheck = call({"postDetail", std::nullopt});
    const Json last_draft = call(description().draft);
    if (!x_is_true(page_state, "ok") || !x_is_true(recheck, "ok") || !reply_text_equals(recheck, "id", post_id) ||
        !holds_text(last_draft)) {
      return refusal({{"page_state", page_state}, {"detail", recheck}, {"draft", last_draft}},
                     "volatile_state_changed_before_submit");
    }
    return take_point(call(description().submit), "submit", description().reasons.submit_unavailable, point);
  }
};

Json reply_on_page(const cdp::PageSession& page, const std::string& post, const std::string& text,
                   const std::string& url, const std::string& expected_id, double wait, std::stop_token stop) {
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
  const Json where = {{"post_id", post_id}, {"url", url}};
  const auto refusal = [&](const Json& baseline, std::string_view reason) {
    Json members = where;
    members["reconcile"] = baseline;
    members["submit_click_count"] = 0;
    return set_result_reason(std::move(members), reason);
  };

  const Json baseline = x_call(page, "renderedReplyState", reply_args, stop);
  if (!x_is_true(baseline, "ok")) return refusal(baseline, x_status_or(baseline, "reply_preflight_failed"));
  const std::string handle = x_text_of(baseline, "author").value_or("");
  if (handle.empty()) return refusal(baseline, "current_user_unknown");

  kit::WriteDescription write = x_typed_write("reply", x_reply_intent(handle, post_id, text), wait);
  write.where = where;
  write.replayed = {{"reply", text}};
  const auto count = baseline.contains("count") && baseline.at("count").is_number_unsigned()
                         ? baseline.at("count").get<std::uint64_t>()
                         : 0;
  write.submitted = {{"platform_api_called", false}, {"baseline_exact_reply_count", count}};
  write.baseline = baseline;
  write.account_member = "author";
  write.editor = {"replyEditorTarget", post_args, kReplyEditorWaitSeconds};
  write.draft = {"replyDraftState", post_args};
  write.submit = {"replySubmitTarget", post_args};
  write.rendered = {"renderedReplyState", reply_args};
  write.owned_point = [post_id](const Json& reply) {
    return x_owned_hit_point_with_identity(reply, "post_id", post_id);
  };
  write.shown = [](const Json& reading) { return x_is_true(reading, "visible"); };
  return ReplyOnPostPage(page, std::move(write), stop).run();
}

// The reply through X's reply overlay, opened from the post's card in the
// timeline the tab already shows. The tab is never navigated, so nothing
// here can prove the reply: the overlay closing back onto the timeline is no
// proof (X closes it after a reply it turned down too), and the outcome stays
// unknown until the post page's route finds the reply under the same key.
class ReplyFromOverlay final : public kit::WrittenOnce {
 public:
  ReplyFromOverlay(const cdp::PageSession& page, kit::WriteDescription write, Json target, std::string timeline_url,
                   std::stop_token stop)
      : kit::WrittenOnce(page, std::move(write), std::move(stop)),
        target_(std::move(target)),
        timeline_url_(std::move(timeline_url)) {}

 private:
  // The reply icon opens the overlay whose editor the write then uses.
  std::optional<Json> locate_editor(kit::Point& point) override {
    const auto icon = x_owned_hit_point(target_);
    if (!icon) return refusal({{"target", target_}}, "reply_button_obscured");
    page().click_at(icon->first, icon->second, stop());
    opened();
    return kit::WrittenOnce::locate_editor(point);
  }

  std::vector<std::string> rendered_ids(const Json&) const override { return {}; }

  bool watch_ends(const Json& state) const override {
    const std::string status = x_status_or(state, "");
    return x_is_true(state, "ok") || status == "left_timeline" || status == "graduated_access";
  }

  void finish(Json& answer) override {
    std::string now_url;
    try {
      now_url = site_page_url(page(), stop());
    } catch (const Error&) {
      now_url = timeline_url_;
    }
    const bool closed = x_is_true(observation(), "ok");
    answer["url"] = now_url;
    answer["return_url"] = timeline_url_;
    answer["overlay_closed"] = closed;
    answer["reason"] = closed ? "the overlay closed, which does not prove the reply: call reply without inline for "
                                "this post and text to check the post's replies"
                              : "the overlay did not close back onto the timeline: call reply without inline for "
                                "this post and text to check the post's replies";
  }

  Json target_;
  std::string timeline_url_;
};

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
  const Json where = {{"post_id", post_id}, {"url", timeline_url}};
  const auto refusal = [&](Json members, std::string_view reason) {
    members.update(where);
    members["submit_click_count"] = 0;
    return set_result_reason(std::move(members), reason);
  };

  const Json target = find_x_target_scrolling(page, "streamReplyTarget", Json{{"post_id", post_id}}, wait, stop);
  if (!x_is_true(target, "ok")) return refusal({{"target", target}}, x_status_or(target, "reply_button_unavailable"));
  const std::string actor = x_text_of(target, "actor").value_or("");
  if (actor.empty()) return refusal(Json::object(), "current_user_unknown");
  const Json overlay_args = {{"username", x_text_of(target, "username").value_or("")},
                             {"text", x_text_of(target, "text").value_or("")},
                             {"published_at", x_text_of(target, "published_at").value_or("")}};

  kit::WriteDescription write = x_typed_write("reply", x_reply_intent(actor, post_id, text), wait);
  write.where = where;
  write.replayed = {{"reply", text}, {"inline", true}};
  write.interaction = "timeline_reply_overlay";
  write.observation_member = "state";
  write.first_observation = nullptr;
  write.foreign_draft = kit::ForeignDraft::kClose;
  write.editor = {"overlayReplyEditorTarget", overlay_args, kReplyEditorWaitSeconds};
  write.draft = {"overlayReplyDraftState", overlay_args};
  // A Reply button X keeps disabled is waited for, never clicked.
  write.submit = {"overlayReplySubmitTarget", overlay_args, kReplyEditorWaitSeconds};
  write.rendered = {"overlayClosed", Json{{"path", timeline_path}}};
  write.read_before_submit = false;
  write.close = [&page, stop] { close_x_reply_overlay(page, stop); };
  write.reasons.editor_unavailable = "reply_overlay_not_found";
  write.timing.observe_poll = std::chrono::duration_cast<std::chrono::milliseconds>(kOverlayClosedPause);
  return ReplyFromOverlay(page, std::move(write), target, timeline_url, stop).run();
}

// The post from the home timeline's composer, proven by a new post of the
// account with exactly the text.
class PostFromHome final : public kit::WrittenOnce {
 public:
  PostFromHome(const cdp::PageSession& page, kit::WriteDescription write, Json composer, std::stop_token stop)
      : kit::WrittenOnce(page, std::move(write), std::move(stop)), composer_(std::move(composer)) {}

 private:
  // The composer read before the receipt is the editor.
  std::optional<Json> locate_editor(kit::Point& point) override {
    return take_point(composer_, "composer", "post_editor_unavailable", point);
  }

  std::optional<Json> already_there() override {
    const Json& before = description().baseline;
    const std::vector<std::string> ids = rendered_ids(before);
    if (ids.empty()) return std::nullopt;
    return ended({{"ok", true},
                  {"status", "already_present"},
                  {"text", *description().intent.preview.text},
                  {"post_id", ids.front()},
                  {"reconcile", before}});
  }

  std::optional<Json> check_before_submit(const Json& presubmit) override {
    if (!names_the_account(presubmit)) return refusal({{"reconcile", presubmit}}, "actor_changed_before_submit");
    if (kit::first_new_target_id(rendered_ids(presubmit), rendered_ids(description().baseline))) {
      return ended({{"ok", true},
                    {"status", "already_present"},
                    {"text", *description().intent.preview.text},
                    {"reconcile", presubmit}});
    }
    return std::nullopt;
  }

  bool watch_ends(const Json& state) const override { return x_status_or(state, "") == "graduated_access"; }

  Json composer_;
};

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
    const std::string text = kit::checked_write_text(input, "reply");
    if (input.contains("inline") && input.at("inline") == true) {
      return agent::tool_result_json(reply_from_timeline_overlay(*page_, post, text, input, stop));
    }
    const double wait = x_wait_seconds(input);
    const std::string url = canonical_x_post_url(post);
    const auto expected_id = x_post_id_from_url(url);
    if (!expected_id) throw Error("canonical X post URL is missing a status id");
    return agent::tool_result_json(reply_on_page(*page_, post, text, url, *expected_id, wait, stop));
  }

 private:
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
    const std::string text = kit::checked_write_text(input, "post");
    return agent::tool_result_json(publish(text, x_wait_seconds(input), context.stop_token()));
  }

 private:
  Json publish(const std::string& text, double wait, std::stop_token stop) const {
    const cdp::PageSession& page = *page_;
    const std::string home_url = "https://" + std::string(kXHost) + "/home";
    std::string current;
    try {
      current = site_page_url(page, stop);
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

    kit::WriteDescription write = x_typed_write(
        "post",
        {"x:post:" + handle + ":" + text, "x", actions::SocialActionKind::kPublish, {handle, home_url},
         {handle, "@" + handle}, actions::ActionPreview{text, nullptr}},
        wait);
    write.where = {{"url", home_url}};
    write.replayed = {{"text", text}};
    write.submitted = {{"platform_api_called", false}};
    write.proof_member = "post_id";
    write.baseline = before;
    write.account_member = "actor";
    write.draft = {"postDraftState", std::nullopt};
    write.submit = {"postSubmitTarget", std::nullopt, kReplyEditorWaitSeconds};
    write.rendered = {"renderedPostState", text_args};
    write.close = [&page, stop] { close_x_post_composer(page, stop); };
    write.reasons.changed_before_submit = "actor_changed_before_submit";
    return PostFromHome(page, std::move(write), composer, stop).run();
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
