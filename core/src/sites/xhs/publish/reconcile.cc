#include "sites/xhs/publish/reconcile.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sites/actions/action_store.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/publication_time.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/publish/note_manager.h"
#include "sites/xhs/publish/publish.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/time.h"
#include "util/unicode.h"

namespace norva::sites::xhs::publish {
namespace {

using actions::ActionReceipt;
using actions::SocialActionStatus;

// The note manager lists no earlier than this before the reservation...
constexpr auto kWindowBeforeReservation = std::chrono::seconds(90);
// ...and no later than this after the current time.
constexpr auto kWindowAfterNow = std::chrono::seconds(300);

nlohmann::json reconcile_receipt_json(const ActionReceipt& receipt) { return nlohmann::json::parse(receipt.to_json_text()); }

bool is_card_total(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool has_note_id(const nlohmann::json& card) { return !kit::text(card, "note_id").empty(); }

time_util::SystemTime to_system(actions::Timestamp at) {
  return std::chrono::time_point_cast<time_util::SystemTime::duration>(at);
}

// Passes over the note manager until exactly one new card with the title
// lies in the window of a complete list; the ReconcileObservation of it.
nlohmann::json find_published_card(const cdp::PageSession& page, const ActionReceipt& receipt,
                                   const std::string& title, std::stop_token stop) {
  NoteManagerMatchContext context;
  context.earlier_note_ids = {receipt.precommit_target_ids->begin(), receipt.precommit_target_ids->end()};
  context.expected_title = title;
  const time_util::SystemTime started = to_system(*receipt.commit_started_at);
  context.earliest = started - kWindowBeforeReservation;
  const Deadline deadline = Deadline::in(xhs_timing().reconcile_scan_window);
  const std::string script = note_manager_cards_script();
  std::map<std::string, nlohmann::json> cards;
  nlohmann::json last = nullptr;
  for (;;) {
    if (deadline.expired()) {
      throw Error(
          "a unique post-reservation note ID was not found across the complete note-manager result set; scanned " +
          std::to_string(cards.size()) + " IDs; last state: " + json::dump_lossy(last));
    }
    const CreatorEditorState state = probe_creator_page(page, stop);
    std::optional<actions::ActionActor> actor;
    try {
      actor = creator_actor(state);
    } catch (const Error&) {
      kit::pause(xhs_timing().creator_state_poll, stop, "cancelled: reconcile scan");
      continue;
    }
    if (actor->id != receipt.actor.id) throw Error("creator account changed before reconciliation");
    last = page.run_paced_action(script, stop);
    const auto pass = last.is_object() ? last.find("cards") : last.end();
    if (!last.is_object() || pass == last.end() || !pass->is_array()) {
      throw Error("note manager did not expose structured cards");
    }
    bool every_card_has_id = true;
    for (const nlohmann::json& card : *pass) {
      if (has_note_id(card)) {
        cards[card["note_id"].get<std::string>()] = card;
      } else {
        every_card_has_id = false;
      }
    }
    const auto total = last.find("total_count");
    const bool counted = total != last.end() && is_card_total(*total);
    const bool complete = counted ? cards.size() >= total->get<std::uint64_t>()
                                  : kit::flag(last, "at_end") && !kit::flag(last, "next_clicked") && every_card_has_id;
    context.latest = std::chrono::system_clock::now() + kWindowAfterNow;
    std::vector<NoteManagerCardMatch> matches;
    for (const auto& [id, card] : cards) {
      if (auto match = match_note_manager_card(context, card)) matches.push_back(std::move(*match));
    }
    if (matches.size() >= 2) {
      throw Error("multiple post-reservation note-manager cards match the receipt; reconciliation is ambiguous");
    }
    if (complete && matches.size() == 1) {
      const nlohmann::json& card = matches.front().card;
      const auto url = last.find("url");
      return {{"commit_started_at", time_util::format_rfc3339_utc(started)},
              {"cover_src", card.value("cover_src", nlohmann::json())},
              {"note_id", card.value("note_id", nlohmann::json())},
              {"published_at", time_util::format_rfc3339_utc(matches.front().published_at)},
              {"reported_total_count", counted ? *total : nlohmann::json()},
              {"scanned_unique_note_ids", cards.size()},
              {"title", card.value("title", nlohmann::json())},
              {"url", url != last.end() ? *url : nlohmann::json()}};
    }
    kit::pause(xhs_timing().reconcile_pass_pause, stop, "cancelled: reconcile scan");
  }
}

}  // namespace

nlohmann::json reconcile_xhs_publish(std::string_view action_id, const cdp::PageSession& page,
                                     std::stop_token stop) {
  // 1-3. The receipt and the answers that need no page.
  const actions::ActionStore store(actions::actions_root(), stop);
  const ActionReceipt receipt = store.load(unicode::trim_white_space(action_id));
  if (receipt.platform != kPublishPlatform || receipt.action != actions::SocialActionKind::kPublish) {
    throw Error("action receipt is not an XHS publish action");
  }
  switch (receipt.status) {
    case SocialActionStatus::kReconciled:
      return {{"action_id", receipt.action_id},
              {"idempotent_replay", true},
              {"ok", true},
              {"receipt", reconcile_receipt_json(receipt)},
              {"status", "reconciled"}};
    case SocialActionStatus::kDraft:
    case SocialActionStatus::kPrepared:
      throw Error("action has no reserved submit attempt to reconcile");
    case SocialActionStatus::kCommitting:
    case SocialActionStatus::kCommitted:
    case SocialActionStatus::kCommitUnknown:
      break;
  }

  // 4-7. The note manager, and what the receipt must hold to read it.
  page.navigate(kNoteManagerUrl, xhs_timing().creator_navigation, stop);
  const nlohmann::json& evidence = receipt.preview.evidence;
  const auto title = evidence.is_object() ? evidence.find("title") : evidence.end();
  if (!evidence.is_object() || title == evidence.end() || !title->is_string()) {
    throw Error("publish receipt is missing title");
  }
  if (!receipt.commit_started_at) throw Error("action receipt is missing its durable commit reservation time");
  if (!receipt.precommit_target_ids) throw Error("action receipt is missing its complete precommit manager scan");

  // 8. The scan; its failure is an answer, not an error.
  std::optional<nlohmann::json> observation;
  std::string reason;
  try {
    observation = find_published_card(page, receipt, title->get<std::string>(), stop);
  } catch (const Error& e) {
    reason = e.what();
  }

  // 9-13. Evidence, the receipt, the record.
  const std::filesystem::path evidence_dir = store.evidence_dir(receipt.action_id);
  const std::filesystem::path screenshot = evidence_dir / "note-manager-reconcile.png";
  nlohmann::json screenshot_error = nullptr;
  try {
    page.save_screenshot(screenshot, stop);
  } catch (const Error& e) {
    screenshot_error = e.what();
  }
  nlohmann::json record;
  if (!observation) {
    record = {{"action_id", receipt.action_id},
              {"committed", nullptr},
              {"evidence", {{"note_manager", path_to_string(screenshot)}}},
              {"ok", false},
              {"reason", reason},
              {"receipt", reconcile_receipt_json(receipt)},
              {"screenshot_error", screenshot_error},
              {"status", "reconcile_unknown"}};
  } else {
    const auto note_id = observation->find("note_id");
    if (note_id == observation->end() || !note_id->is_string()) {
      throw Error("positive reconciliation is missing a platform note ID");
    }
    const ActionReceipt reconciled = store.reconcile(receipt.action_id, note_id->get<std::string>());
    record = {{"action_id", reconciled.action_id},
              {"committed", true},
              {"evidence", {{"note_manager", path_to_string(screenshot)}}},
              {"observation", *observation},
              {"ok", true},
              {"receipt", reconcile_receipt_json(reconciled)},
              {"screenshot_error", screenshot_error},
              {"status", "reconciled"}};
  }
  write_evidence_json(evidence_dir, "reconcile.json", record);
  return record;
}

}  // namespace norva::sites::xhs::publish
