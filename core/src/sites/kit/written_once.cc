#include "sites/kit/written_once.h"

#include "sites/kit/page_reply.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::kit {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWriteScalars = 10000;
constexpr std::int64_t kReservationSeconds = 300;

// The text at a dotted path ("actor.id"), else empty.
std::string text_at(const json& reply, std::string_view path) {
  const json* at = &reply;
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    at = member(*at, path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (at == nullptr) return {};
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

}  // namespace

std::string checked_write_text(const json& input, std::string_view what) {
  const auto it = input.is_object() ? input.find("text") : input.end();
  if (it == input.end() || !it->is_string()) throw Error("missing required argument: text");
  std::string value = it->get<std::string>();
  if (value.empty() || unicode::trim_white_space(value) != value) {
    throw Error(std::string(what) + " text must be non-empty and have no leading or trailing whitespace");
  }
  std::size_t scalars = 0;
  for (std::size_t pos = 0; pos < value.size(); ++scalars) unicode::decode_next(value, pos);
  if (scalars > kMaxWriteScalars) throw Error(std::string(what) + " text must contain at most 10000 characters");
  return value;
}

void check_comment_text_characters(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) throw Error("comment text must not contain line breaks or control characters");
  }
}

WriteDescription comment_write(std::string site, WriteIntent intent, double wait_seconds, json where, json baseline,
                               const json& target_args) {
  const std::string text_to_write = intent.preview.text.value_or("");
  json rendered_args = target_args;
  rendered_args["text"] = text_to_write;
  const json* count = member(baseline, "count");
  const bool counted = count != nullptr && count->is_number_unsigned();

  WriteDescription write;
  write.site = std::move(site);
  write.intent = std::move(intent);
  write.wait_seconds = wait_seconds;
  write.where = std::move(where);
  write.replayed = {{"comment", text_to_write}};
  write.submitted = {{"platform_api_called", false},
                     {"baseline_exact_comment_count", counted ? count->get<std::uint64_t>() : 0}};
  write.baseline = std::move(baseline);
  write.account_member = "actor.id";
  write.editor = {"commentEditorTarget", target_args};
  write.draft = {"commentDraftState", target_args};
  write.submit = {"commentSubmitTarget", target_args};
  write.rendered = {"renderedCommentState", std::move(rendered_args)};
  write.shown = [](const json& reading) {
    const json* exact = member(reading, "total_exact_count");
    return exact != nullptr && exact->is_number_unsigned() && exact->get<std::uint64_t>() > 0;
  };
  return write;
}

SubmitChecks gated_by_page_state(std::function<bool(const json&)> writable, PageCall target,
                                 std::function<bool(const json&)> shows_target) {
  SubmitChecks checks;
  checks.page_reads = {{"pageState", std::nullopt}};
  checks.gate = [writable = std::move(writable)](const std::vector<json>& page) -> std::optional<Refusal> {
    const json& page_state = page.front();
    if (writable(page_state)) return std::nullopt;
    const auto blocked = blocked_reason(page_state);
    return Refusal{{{"page_state", page_state}}, blocked ? std::string(*blocked) : "page_gate_before_submit"};
  };
  checks.target = std::move(target);
  checks.shows_target = [shows_target = std::move(shows_target)](const std::vector<json>&, const json& shown) {
    return shows_target(shown);
  };
  return checks;
}

json write_refusal(json members, std::string_view reason) {
  members["submit_click_count"] = 0;
  return set_result_reason(std::move(members), reason);
}

WrittenOnce::WrittenOnce(const cdp::PageSession& page, WriteDescription description, std::stop_token stop)
    : page_(page),
      description_(std::move(description)),
      stop_(std::move(stop)),
      store_(actions::actions_root(), stop_),
      observation_(description_.first_observation) {}

json WrittenOnce::run() {
  if (auto ended = draft_or_replay()) return std::move(*ended);
  return write();
}

std::optional<json> WrittenOnce::draft_or_replay() {
  const WriteIntent& intent = description_.intent;
  receipt_ = store_.draft(intent.key, intent.platform, intent.kind, intent.target, intent.actor, intent.preview);
  if (receipt_.status == actions::SocialActionStatus::kPrepared) {
    receipt_ = store_.unprepare(receipt_.action_id, intent.actor.id, intent.target.id);
  }
  // Only the account the receipt was made for can show that its submit
  // went out.
  std::optional<std::vector<std::string>> rendered;
  if (names_the_account(description_.baseline)) rendered = rendered_ids(description_.baseline);
  const ReceiptReplay replay = replay_receipt(store_, receipt_, rendered);
  receipt_ = replay.receipt;
  if (replay.step == ReplayStep::kGoOn) return already_there();

  json answer = with_members(replay_answer(replay, description_.reasons.reserved), description_.where);
  answer = with_members(std::move(answer), description_.replayed);
  answer["submit_click_count"] = 0;
  if (replay.reconciled_id && !description_.proof_member.empty()) {
    answer[description_.proof_member] = *replay.reconciled_id;
  }
  return answer;
}

json WrittenOnce::write() {
  const WriteDescription& d = description_;
  const std::string text_to_write = d.intent.preview.text.value_or("");
  if (d.typing == Typing::kType) {
    Point editor;
    if (auto ended = locate_editor(editor)) return std::move(*ended);
    page_.click_at(editor.first, editor.second, stop_);
    opened();
    pause(d.timing.editor_pause);

    json draft = call(d.draft);
    const std::string held = optional_text(draft, "value").value_or("");
    const std::string compared =
        d.draft_rule == DraftRule::kEmptyOrTheText ? std::string(unicode::trim_white_space(held)) : held;
    const bool may_write =
        compared.empty() || (d.draft_rule == DraftRule::kEmptyOrTheText && compared == text_to_write);
    if (!flag(draft, "ok") || !flag(draft, "focused") || !may_write) {
      // Text that is not the write's stays as its writer left it.
      if (d.foreign_draft == ForeignDraft::kLeave && !compared.empty() && compared != text_to_write) opened_ = false;
      return refusal({{"draft", draft}}, d.reasons.editor_not_ready);
    }
    if (compared.empty()) {
      page_.type_text(text_to_write, stop_);
      const auto deadline = Clock::now() + d.timing.draft_budget;
      for (;;) {
        draft = call(d.draft);
        if (holds_text(draft)) break;
        if (Clock::now() >= deadline) return refusal({{"draft", draft}}, d.reasons.draft_mismatch);
        pause(d.timing.draft_poll);
      }
    }
  }

  Point submit;
  if (auto ended = last_checks(submit)) return std::move(*ended);
  if (d.read_before_submit) {
    const json before = call(d.rendered);
    if (auto ended = check_before_submit(before)) return std::move(*ended);
    precommit_ids_ = rendered_ids(before);
  }

  // From begin_commit on the receipt says a submit may have happened: no
  // later call clicks for this key again.
  store_.prepare(receipt_.action_id, d.intent.actor.id, d.intent.target.id, kReservationSeconds);
  receipt_ = store_.begin_commit(receipt_.action_id, d.intent.actor.id, d.intent.target.id, precommit_ids_);

  json dispatch_error = nullptr;
  try {
    page_.click_at(submit.first, submit.second, stop_);
  } catch (const std::exception& error) {
    // The click may have reached the page all the same.
    dispatch_error = error.what();
  }
  return verify(std::move(dispatch_error));
}

json WrittenOnce::verify(json dispatch_error) {
  const WriteDescription& d = description_;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d.wait_seconds));
  json reconcile_error = nullptr;
  std::optional<std::string> proven;
  for (;;) {
    json reading;
    try {
      reading = call(d.rendered);
    } catch (const std::exception& error) {
      reconcile_error = error.what();
      break;
    }
    observation_ = std::move(reading);
    if (watch_ends(observation_)) break;
    if (!d.account_member.empty() && !names_the_account(observation_)) {
      reconcile_error = d.reasons.actor_changed;
      break;
    }
    proven = first_new_target_id(rendered_ids(observation_), precommit_ids_);
    if (proven || Clock::now() >= deadline) break;
    pause(d.timing.observe_poll);
  }

  bool ok = false;
  json receipt = nullptr;
  json receipt_error = nullptr;
  try {
    if (proven) {
      receipt = receipt_json(store_.reconcile(receipt_.action_id, *proven));
      ok = true;
    } else {
      receipt = receipt_json(store_.finish_commit(receipt_.action_id, false));
    }
  } catch (const std::exception& error) {
    receipt_error = error.what();
  }

  json answer = {{"ok", ok},
                 {"status", ok ? "committed" : "commit_unknown"},
                 {"action_id", receipt_.action_id},
                 {"interaction", d.interaction},
                 {"submit_click_count", 1},
                 {"dispatch_error", std::move(dispatch_error)},
                 {"reconcile_error", std::move(reconcile_error)},
                 {"receipt_error", std::move(receipt_error)},
                 {"receipt", std::move(receipt)},
                 {d.observation_member, observation_}};
  answer = with_members(std::move(answer), d.where);
  answer = with_members(std::move(answer), d.replayed);
  answer = with_members(std::move(answer), d.submitted);
  if (!d.proof_member.empty()) answer[d.proof_member] = proven.value_or("");
  finish(answer);
  return answer;
}

std::optional<json> WrittenOnce::already_there() {
  const json& baseline = description_.baseline;
  if (!description_.shown || !description_.shown(baseline)) return std::nullopt;
  return refusal(with_members({{"reconcile", baseline}}, description_.replayed), description_.reasons.already_shown);
}

std::optional<json> WrittenOnce::locate_editor(Point& point) {
  return take_point(call(description_.editor), "editor", description_.reasons.editor_unavailable, point);
}

std::optional<json> WrittenOnce::last_checks(Point& point) {
  if (description_.submit_checks) return checks_before_submit(*description_.submit_checks, point);
  return take_point(call(description_.submit), "submit", description_.reasons.submit_unavailable, point);
}

std::optional<json> WrittenOnce::check_before_submit(const json& reading) {
  const bool shown = description_.shown && description_.shown(reading);
  if (flag(reading, "ok") && names_the_account(reading) && !shown) return std::nullopt;
  return refusal({{"reconcile", reading}}, description_.reasons.changed_before_submit);
}

std::vector<std::string> WrittenOnce::rendered_ids(const json& reading) const {
  std::vector<std::string> ids;
  const json* list = member(reading, "ids");
  if (list == nullptr || !list->is_array()) return ids;
  for (const json& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

bool WrittenOnce::watch_ends(const json&) const { return false; }

void WrittenOnce::finish(json&) {}

json WrittenOnce::call(const PageCall& script) const {
  if (script.poll_seconds > 0) {
    return run_checked_browser_tool(page_, description_.site, script.name, script.args, script.poll_seconds, stop_);
  }
  return call_site_browser_tool(page_, description_.site, script.name, script.args, stop_);
}

bool WrittenOnce::names_the_account(const json& reading) const {
  if (description_.account_member.empty()) return false;
  const std::string account = text_at(reading, description_.account_member);
  return !account.empty() && account == description_.intent.actor.id;
}

bool WrittenOnce::holds_text(const json& draft) const {
  const std::optional<std::string> value = optional_text(draft, "value");
  if (!value) return false;
  const std::string expected = description_.intent.preview.text.value_or("");
  if (description_.draft_rule == DraftRule::kEmptyOrTheText) return unicode::trim_white_space(*value) == expected;
  return *value == expected;
}

json WrittenOnce::refusal(json members, std::string_view reason) {
  return write_refusal(ended(std::move(members)), reason);
}

json WrittenOnce::ended(json members) {
  if (opened_ && description_.close) description_.close();
  json answer = with_members(std::move(members), description_.where);
  answer["submit_click_count"] = 0;
  return answer;
}

std::optional<json> WrittenOnce::take_point(const json& reading, std::string_view member_name,
                                            std::string_view fallback, Point& point) {
  if (const auto found = description_.owned_point(reading)) {
    point = *found;
    return std::nullopt;
  }
  return refusal({{std::string(member_name), reading}}, optional_text(reading, "status").value_or(std::string(fallback)));
}

void WrittenOnce::pause(std::chrono::milliseconds length) const {
  if (!sleep_for(length, stop_)) throw Cancelled(description_.cancelled);
}

std::optional<json> WrittenOnce::checks_before_submit(const SubmitChecks& checks, Point& point) {
  std::vector<json> page;
  for (const PageCall& read : checks.page_reads) page.push_back(call(read));
  const auto gate = [&]() -> std::optional<json> {
    if (auto refused = checks.gate(page)) return refusal(std::move(refused->members), refused->reason);
    return std::nullopt;
  };
  if (checks.gate_at == SubmitChecks::Gate::kFirst) {
    if (auto ended = gate()) return ended;
  }
  const json target = call(checks.target);
  const json last_draft = call(description_.draft);
  const json submit = call(description_.submit);
  if (auto ended = take_point(submit, "submit", description_.reasons.submit_unavailable, point)) return ended;
  if (checks.gate_at == SubmitChecks::Gate::kAfterSubmitPoint) {
    if (auto ended = gate()) return ended;
  }
  if (!checks.shows_target(page, target) || !holds_text(last_draft)) {
    return refusal({{"page_state", page.empty() ? json() : page.front()}, {"detail", target}, {"draft", last_draft}},
                   "volatile_state_changed_before_submit");
  }
  return std::nullopt;
}

json WrittenOnce::with_members(json answer, const json& members) const {
  if (!members.is_object()) return answer;
  for (const auto& [key, value] : members.items()) answer[key] = value;
  return answer;
}

}  // namespace norva::sites::kit
