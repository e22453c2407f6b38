#include "sites/xhs/tools/comment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stop_token>

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_result.h"
#include "cdp/page_session.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/written_once.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::xhs {

using nlohmann::json;
// Named rather than anonymous: the unity build joins this file with its
// neighbours, whose anonymous helpers have the same short names.
namespace comment_action {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCommentChars = 1000;
constexpr auto kNavigation = std::chrono::seconds(60);

json page_call(const cdp::PageSession& page, std::string_view callable, const std::optional<json>& args,
               std::stop_token stop) {
  return call_site_browser_tool(page, kXhsSiteId, callable, args, stop);
}

void pause(std::chrono::milliseconds interval, std::stop_token stop) {
  if (!sleep_for(interval, stop)) throw Cancelled("Xiaohongshu comment cancelled");
}

// The kit's lenient reads of page-script replies.
using kit::actor_field;
using kit::flag;
using kit::member;
using kit::optional_text;
using kit::status_or;

agent::ToolResult refuse(json body, std::string_view reason) {
  return agent::tool_result_json(kit::write_refusal(std::move(body), reason));
}

// The input, checked in its order; throws the first failure.
struct CommentInput {
  std::string note;
  std::string text;
  double wait_seconds = 30;
  std::string url;
  std::string note_id;
};

CommentInput read_comment_input(const json& input) {
  CommentInput read;
  read.note = agent::missing_required_argument(input, "note");
  read.text = kit::checked_write_text(input, "comment");
  if (unicode::char_count(read.text) > kMaxCommentChars) {
    throw Error("comment text must contain at most 1000 characters");
  }
  kit::check_comment_text_characters(read.text);
  read.wait_seconds = xhs_comment_wait_seconds(input);
  read.url = canonical_xhs_note_url(read.note);
  const auto id = xhs_note_id_from_url(read.url);
  if (!id) throw Error("canonical Xiaohongshu URL is missing a note id");
  read.note_id = *id;
  return read;
}

class CommentTool final : public agent::AgentTool {
 public:
  explicit CommentTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "comment"; }
  std::string description() const override {
    return "Comment on an explicitly selected Xiaohongshu note with real CDP pointer and keyboard events. Refuses "
           "login gates, ambiguous editors, existing drafts or exact comments, route changes, and submit retries.";
  }
  json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"note", {{"type", "string"}}},
              {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 1000}}},
              {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
            {"required", json::array({"note", "text"})}};
  }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const CommentInput in = read_comment_input(input);
    const cdp::PageSession& page = *page_;
    const XhsCommentTiming& timing = xhs_comment_timing();
    const json comment_args = {{"note_id", in.note_id}, {"text", in.text}};

    page.navigate(in.url, kNavigation, stop);
    const json state = page_call(page, "pageState", std::nullopt, stop);
    if (const auto gate = xhs_page_block_reason(state)) {
      return refuse({{"note", in.note}, {"url", in.url}, {"page_state", state}}, *gate);
    }

    const auto login_deadline = Clock::now() + timing.login_wait;
    json login = page_call(page, "loginState", std::nullopt, stop);
    while (optional_text(login, "login") != "in" && optional_text(login, "login") != "out" &&
           Clock::now() < login_deadline) {
      pause(timing.login_poll, stop);
      login = page_call(page, "loginState", std::nullopt, stop);
    }
    if (optional_text(login, "login") != "in") {
      return refuse({{"note", in.note}, {"url", in.url}, {"login_state", login}},
                    optional_text(login, "login") == "out" ? "login_required" : "login_state_unknown");
    }

    const json hydration = page_call(
        page, "noteWithWait", json{{"timeout_ms", std::llround(in.wait_seconds * 1000)}, {"settle_ms", 500}}, stop);
    const json* inner = member(hydration, "note");
    const json detail = inner != nullptr ? *inner : hydration;
    if (!flag(hydration, "ready") || optional_text(detail, "note_id").value_or("") != in.note_id) {
      const std::string reason =
          flag(hydration, "ready") ? "wrong_note" : optional_text(hydration, "reason").value_or("note_unavailable");
      return refuse({{"note", in.note},
                     {"expected_note_id", in.note_id},
                     {"url", in.url},
                     {"detail", detail},
                     {"hydration", hydration}},
                    reason);
    }

    const json comments = page_call(page, "commentsWithWait",
                                    json{{"timeout_ms", std::llround(std::min(in.wait_seconds, 30.0) * 1000)},
                                         {"settle_ms", 1200},
                                         {"empty_settle_ms", 2200},
                                         {"prefer_hot", false},
                                         {"max_comments", 0}},
                                    stop);
    if (!flag(comments, "ready")) {
      return refuse({{"note_id", in.note_id}, {"url", in.url}, {"comment_hydration", comments}},
                    "comments_not_stably_hydrated");
    }

    const json preflight = page_call(page, "renderedCommentState", comment_args, stop);
    if (!flag(preflight, "ok")) {
      return refuse({{"note_id", in.note_id}, {"url", in.url}, {"reconcile", preflight}},
                    status_or(preflight, "comment_preflight_failed"));
    }
    const std::string actor_id = actor_field(preflight, "id");
    const std::string display_name = actor_field(preflight, "display_name");
    if (actor_id.empty() || display_name.empty()) {
      return refuse({{"note_id", in.note_id}, {"url", in.url}, {"reconcile", preflight}}, "current_user_unknown");
    }

    kit::WriteDescription write =
        kit::comment_write(std::string(kXhsSiteId),
                           {fmt::format("xhs:comment:{}:{}:{}", actor_id, in.note_id, in.text),
                            std::string(kXhsSiteId),
                            actions::SocialActionKind::kComment,
                            {in.note_id, fmt::format("{}/explore/{}", kXhsOrigin, in.note_id)},
                            {actor_id, display_name},
                            actions::ActionPreview{in.text, nullptr}},
                           in.wait_seconds, {{"note_id", in.note_id}, {"url", in.url}}, preflight,
                           {{"note_id", in.note_id}});
    write.owned_point = [note_id = in.note_id](const json& reply) { return owned_note_hit_point(reply, note_id); };
    write.submit_checks = kit::SubmitChecks{
        {{"pageState", std::nullopt}, {"loginState", std::nullopt}},
        kit::SubmitChecks::Gate::kAfterSubmitPoint,
        [](const std::vector<json>& page_reads) -> std::optional<kit::Refusal> {
          const json& page_state = page_reads.at(0);
          const json& login_state = page_reads.at(1);
          if (const auto gate = xhs_page_block_reason(page_state)) {
            return kit::Refusal{{{"page_state", page_state}}, *gate};
          }
          if (optional_text(login_state, "login") != "in") {
            return kit::Refusal{{{"login_state", login_state}}, "login_required_before_submit"};
          }
          return std::nullopt;
        },
        {"note", std::nullopt},
        [note_id = in.note_id](const std::vector<json>& page_reads, const json& detail) {
          return optional_text(page_reads.at(0), "state") == "note_detail" &&
                 optional_text(detail, "note_id") == note_id;
        }};
    write.timing = {timing.editor_pause, timing.draft_budget, timing.draft_poll, timing.observe_poll};
    write.cancelled = "Xiaohongshu comment cancelled";
    return agent::tool_result_json(kit::WrittenOnce(page, std::move(write), stop).run());
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace comment_action

std::string canonical_xhs_note_url(std::string_view note) {
  const std::string_view text = unicode::trim_white_space(note);
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    throw Error(
        "comment requires a complete Xiaohongshu note URL; a bare note id cannot preserve the desktop access token");
  }
  const url::ParseResult parsed = url::parse_with_reason(text);
  if (!parsed.url) throw Error(parsed.error);
  const url::Url& address = *parsed.url;
  const std::string host = address.host.value_or("");
  const bool on_site = host == kXhsDomain || host.ends_with("." + std::string(kXhsDomain));
  const std::string href = address.href();
  if (address.scheme != "https" || !on_site || !xhs_note_id_from_url(href)) {
    throw Error("note URL must be an HTTPS Xiaohongshu note URL");
  }
  return href;
}

std::optional<std::string> xhs_note_id_from_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || parsed->has_opaque_path) return std::nullopt;
  const std::vector<std::string>& segments = parsed->path_segments;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& segment = segments[i];
    if (segment != "explore" && segment != "discovery" && segment != "search_result") continue;
    // /discovery/item/<id>: the id follows "item", as the page scripts read
    // it; taking "item" itself would give every such note one id.
    if (segment == "discovery" && segments[i + 1] == "item") {
      if (i + 2 < segments.size() && !segments[i + 2].empty()) return segments[i + 2];
      continue;
    }
    if (!segments[i + 1].empty()) return segments[i + 1];
  }
  return std::nullopt;
}

std::optional<std::string> xhs_page_block_reason(const json& page_state) {
  if (const auto reason = blocked_reason(page_state)) return std::string(*reason);
  const json* search = comment_action::member(page_state, "search");
  if (search == nullptr) return std::nullopt;
  if (comment_action::flag(*search, "security_verification")) return "challenge_required";
  if (comment_action::flag(*search, "rate_limited")) return "rate_limited";
  return std::nullopt;
}

std::optional<std::pair<double, double>> owned_note_hit_point(const json& reply, std::string_view note_id) {
  if (!comment_action::flag(reply, "ok") || !comment_action::flag(reply, "hit_owned") ||
      comment_action::optional_text(reply, "note_id") != note_id)
    return std::nullopt;
  const json* x = comment_action::member(reply, "x");
  const json* y = comment_action::member(reply, "y");
  if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return std::nullopt;
  return std::pair{x->get<double>(), y->get<double>()};
}

std::vector<std::string> rendered_comment_ids(const json& reply) {
  std::vector<std::string> ids;
  const json* list = comment_action::member(reply, "ids");
  if (list == nullptr || !list->is_array()) return ids;
  for (const json& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

double xhs_comment_wait_seconds(const json& input) {
  double wait = 30;
  if (const json* value = comment_action::member(input, "wait_seconds"); value != nullptr && value->is_number()) {
    const double number = value->get<double>();
    if (std::isfinite(number)) wait = number;
  }
  return std::clamp(wait, 1.0, 330.0);
}

XhsCommentTiming& xhs_comment_timing() {
  static XhsCommentTiming timing;
  return timing;
}

void bind_xhs_comment_tool() {
  bind_xhs_tool_slot(
      "comment", [](const XhsToolState& state) { return std::make_shared<comment_action::CommentTool>(state.page); });
}

}  // namespace norva::sites::xhs
