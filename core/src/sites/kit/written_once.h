#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/actions/action_store.h"
#include "sites/kit/receipt_replay.h"

// The write routine every social write of the sites runs once its page is
// checked and the signed-in account known: the receipt's draft and its
// replay, the editor, typing and its read-back, the last checks, the
// reservation of the single submit, the one click, the watch of the page and
// the receipt's settlement. A site describes its write (page scripts, the
// member naming the account, the receipt's intent, timing) and adds only what
// its page needs beyond that.
//
// From the reservation on the rules are the same for every site: an error of
// the click, of a reading or of the store never ends the call, it is reported
// in `dispatch_error`, `reconcile_error` or `receipt_error`, and the receipt
// ends commit_unknown unless a new id proves the write; a stop always ends the
// call and leaves the receipt committing, so that the next call answers the
// still-unknown replay and never clicks; and only readings of the receipt's
// own account can settle it.
namespace norva::sites::kit {

// The text exactly as given: a JSON string, non-empty, without white space at
// either end, at most 10000 Unicode scalar values. `what` names the text in
// the errors ("reply", "comment", ...).
std::string checked_write_text(const nlohmann::json& input, std::string_view what);

// Throws Error("comment text must not contain line breaks or control
// characters") when the text holds U+0000-U+001F or U+007F: the comment tools
// type their text key by key, and a typed line feed presses Enter, which
// submits a comment box before its submit is reserved.
void check_comment_text_characters(std::string_view text);

using Point = std::pair<double, double>;

// A page script of the site's package and its arguments, called once, or
// polled until its result is final for `poll_seconds` when that is positive.
struct PageCall {
  std::string name;
  std::optional<nlohmann::json> args;
  double poll_seconds = 0;
};

// What the editor may hold once it is focused: nothing at all (any text is
// somebody's draft, compared byte for byte), or, compared trimmed, nothing or
// exactly the text, which an earlier refusal left there and which is then not
// typed again.
enum class DraftRule { kEmpty, kEmptyOrTheText };
enum class Typing { kNone, kType };
// Whether a refusal after the editor was opened closes it when the editor
// holds text that is not the write's (the site's own close is always called
// otherwise).
enum class ForeignDraft { kLeave, kClose };

struct WriteTiming {
  std::chrono::milliseconds editor_pause{150};
  std::chrono::milliseconds draft_budget{5000};
  std::chrono::milliseconds draft_poll{150};
  std::chrono::milliseconds observe_poll{500};
};

struct WriteReasons {
  std::string already_shown = "exact_comment_preexists";
  std::string editor_unavailable = "comment_editor_unavailable";
  std::string editor_not_ready = "comment_editor_not_empty_or_focused";
  std::string draft_mismatch = "comment_draft_mismatch";
  std::string submit_unavailable = "comment_submit_unavailable";
  std::string changed_before_submit = "actor_or_comment_state_changed_before_submit";
  std::string reserved = std::string(kReservedSubmitReason);
  std::string actor_changed = "signed-in actor changed after submit dispatch";
};

// What the receipt binds the idempotency key to.
struct WriteIntent {
  std::string key;
  std::string platform;
  actions::SocialActionKind kind = actions::SocialActionKind::kComment;
  actions::ActionTarget target;
  actions::ActionActor actor;
  actions::ActionPreview preview;
};

// A refusal: its members and its reason.
struct Refusal {
  nlohmann::json members;
  std::string reason;
};

// The last checks the comment writes make before their submit: the page
// reads (the page state first) and their gate, then, read once each in this
// order, the page's target, the draft and the submit control. The gate is
// checked right after the page reads, or after the submit control's point;
// then the target and the draft must still be the write's.
struct SubmitChecks {
  enum class Gate { kFirst, kAfterSubmitPoint };
  std::vector<PageCall> page_reads;
  Gate gate_at = Gate::kFirst;
  std::function<std::optional<Refusal>(const std::vector<nlohmann::json>& page)> gate;
  PageCall target;
  std::function<bool(const std::vector<nlohmann::json>& page, const nlohmann::json& target)> shows_target;
};

// The checks of a write whose page state alone gates the submit: read first,
// and unless `writable` holds for it, the refusal is its blocked reason, else
// "page_gate_before_submit".
SubmitChecks gated_by_page_state(std::function<bool(const nlohmann::json& page_state)> writable, PageCall target,
                                 std::function<bool(const nlohmann::json& target)> shows_target);

struct WriteDescription {
  std::string site;  // the package whose page scripts run
  WriteIntent intent;
  double wait_seconds = 30;  // the watch after the click
  // Members of every answer (the target and its address), then those of the
  // replays and of the submitted answer (the text), then those of the
  // submitted answer only.
  nlohmann::json where = nlohmann::json::object();
  nlohmann::json replayed = nlohmann::json::object();
  nlohmann::json submitted = nlohmann::json::object();
  std::string interaction = "trusted_pointer_and_keyboard";
  // The member of the submitted answer holding the last reading, and that
  // reading before the first one.
  std::string observation_member = "reconcile";
  nlohmann::json first_observation = {{"ok", false}, {"status", "not_observed"}, {"ids", nlohmann::json::array()}};
  // The member given the id that proved the write, in the submitted answer
  // ("" when none did) and in a replay that reconciled; none when empty.
  std::string proof_member;
  // The first reading of the rendered state, taken before the draft.
  nlohmann::json baseline;
  // The member of a reading that names the signed-in account ("author",
  // "actor.id"); empty when the readings name none, which then never settle
  // a receipt on a replay.
  std::string account_member;
  Typing typing = Typing::kType;
  DraftRule draft_rule = DraftRule::kEmpty;
  ForeignDraft foreign_draft = ForeignDraft::kLeave;
  PageCall editor;
  PageCall draft;
  PageCall submit;
  // Read right before the reservation (its ids are the precommit ids) unless
  // `read_before_submit` is off, and again and again after the click.
  PageCall rendered;
  bool read_before_submit = true;
  std::function<std::optional<Point>(const nlohmann::json&)> owned_point;
  // Whether a reading shows the exact text already (by anyone).
  std::function<bool(const nlohmann::json&)> shown;
  // Closes an opened editor, best effort.
  std::function<void()> close;
  std::optional<SubmitChecks> submit_checks;
  WriteReasons reasons;
  WriteTiming timing;
  std::string cancelled = "cancelled";  // the text of a stop during a pause
};

// The description of a comment on `site`, whose package names its comment
// scripts alike (commentEditorTarget, commentDraftState, commentSubmitTarget
// with `target_args`; renderedCommentState with them and the text), its
// account `actor.id` and its exact-text count `total_exact_count`; the
// baseline is the rendered state read before the draft. The site adds its
// owned point, last checks and timing.
WriteDescription comment_write(std::string site, WriteIntent intent, double wait_seconds, nlohmann::json where,
                               nlohmann::json baseline, const nlohmann::json& target_args);

// A refusal of a write before its reservation: `members` with
// `submit_click_count` 0, `ok` false and the reason.
nlohmann::json write_refusal(nlohmann::json members, std::string_view reason);

// One call of the write. Its steps are `draft_or_replay`, `write` (up to the
// click) and `verify`; `run` runs them in order.
class WrittenOnce {
 public:
  WrittenOnce(const cdp::PageSession& page, WriteDescription description, std::stop_token stop);
  virtual ~WrittenOnce() = default;
  WrittenOnce(const WrittenOnce&) = delete;
  WrittenOnce& operator=(const WrittenOnce&) = delete;

  // The call's answer. Throws before the reservation (a failed page call,
  // click, typing or store operation) and on a stop; afterwards every other
  // failure is reported inside the answer.
  nlohmann::json run();

 protected:
  // The draft under the key, then what its status allows: the call's answer,
  // or nothing when the write goes on (the receipt is then a draft).
  std::optional<nlohmann::json> draft_or_replay();
  // Editor, typing, last checks, the reservation and the click.
  nlohmann::json write();
  // Watches the page after the click and settles the receipt.
  nlohmann::json verify(nlohmann::json dispatch_error);

  // Hooks of a site whose write differs; each default is the comment's.
  // The answer when the baseline shows the write already: by default the
  // refusal `reasons.already_shown` when `shown` holds for it.
  virtual std::optional<nlohmann::json> already_there();
  // The editor's click point, or the answer that ends the call: by default
  // the owned point of the editor script's reading.
  virtual std::optional<nlohmann::json> locate_editor(Point& point);
  // The submit's click point, or the answer that ends the call: by default
  // `submit_checks` when given, else the owned point of the submit script.
  virtual std::optional<nlohmann::json> last_checks(Point& point);
  // The answer when the reading right before the reservation forbids the
  // submit: by default unless it is ok, names the write's account and does
  // not show the text yet.
  virtual std::optional<nlohmann::json> check_before_submit(const nlohmann::json& reading);
  // The ids a reading renders for the write: by default its `ids` strings.
  virtual std::vector<std::string> rendered_ids(const nlohmann::json& reading) const;
  // Whether a reading after the click ends the watch without proof.
  virtual bool watch_ends(const nlohmann::json& reading) const;
  // Adds the site's members to the submitted answer.
  virtual void finish(nlohmann::json& answer);

  // For the hooks.
  const cdp::PageSession& page() const { return page_; }
  std::stop_token stop() const { return stop_; }
  const WriteDescription& description() const { return description_; }
  const nlohmann::json& observation() const { return observation_; }
  nlohmann::json call(const PageCall& script) const;
  // Whether the account member of a reading names the write's account.
  bool names_the_account(const nlohmann::json& reading) const;
  // Whether a draft reading holds exactly the text (trimmed by the
  // kEmptyOrTheText rule).
  bool holds_text(const nlohmann::json& draft) const;
  // The refusal of `reason` with `members` and the members of every answer,
  // the opened editor closed first; and an answer that ends the call the
  // same way without a refusal (`ok` given by the members).
  nlohmann::json refusal(nlohmann::json members, std::string_view reason);
  nlohmann::json ended(nlohmann::json members);
  // The owned point of a target reading, or its refusal: the reading's
  // `status`, else `fallback`, the reading under `member`.
  std::optional<nlohmann::json> take_point(const nlohmann::json& reading, std::string_view member,
                                           std::string_view fallback, Point& point);
  // From now on a refusal closes the editor first.
  void opened() { opened_ = true; }
  void pause(std::chrono::milliseconds length) const;

 private:
  std::optional<nlohmann::json> checks_before_submit(const SubmitChecks& checks, Point& point);
  nlohmann::json with_members(nlohmann::json answer, const nlohmann::json& members) const;

  const cdp::PageSession& page_;
  WriteDescription description_;
  std::stop_token stop_;
  actions::ActionStore store_;
  actions::ActionReceipt receipt_;
  std::vector<std::string> precommit_ids_;
  nlohmann::json observation_;
  bool opened_ = false;
};

}  // namespace norva::sites::kit
