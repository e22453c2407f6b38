#include "sites/xhs/publish/commit.h"

#include <optional>

#include "sites/actions/action_store.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/receipt_replay.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/note_manager.h"
#include "sites/xhs/publish/publish.h"
#include "sites/xhs/publish/publish_intent.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "sites/xhs/publish/media_staging.h"
#include "util/stop.h"

namespace norva::sites::xhs::publish {
namespace {

using actions::ActionReceipt;
using actions::SocialActionStatus;

double coordinate(const nlohmann::json& control, const char* key) {
  if (const std::optional<double> value = kit::number(control, key)) return *value;
  throw Error(std::string("final publish control has no ") + key);
}

}  // namespace

std::string reconcile_action_hint(std::string_view action_id) {
  return "norva xhs reconcile-action --action-id " + std::string(action_id);
}

nlohmann::json commit_xhs_publish(std::string_view action_id, const cdp::PageSession& page, std::stop_token stop) {
  // 1-3. The receipt, and the answers that need no page.
  const actions::ActionStore store(actions::actions_root(), stop);
  const ActionReceipt receipt = store.load(action_id);
  if (receipt.platform != kPublishPlatform || receipt.action != actions::SocialActionKind::kPublish) {
    throw Error("action receipt is not an XHS publish action");
  }
  if (receipt.status == SocialActionStatus::kDraft) throw Error("action is still a draft; run prepare-publish again");
  if (const kit::ReceiptReplay replay = kit::replay_receipt(store, receipt); replay.step != kit::ReplayStep::kGoOn) {
    nlohmann::json answer = kit::replay_answer(replay);
    answer["final_publish_clicked"] = false;
    return answer;
  }

  // 4-6. Files, page and the note manager still agree with the receipt.
  verify_staged_media(receipt, store);
  check_creator_state_against_receipt(ensure_creator_login(page, std::chrono::seconds(15), stop), receipt);
  const std::vector<std::string> precommit_ids = precommit_manager_scan(page, receipt.actor.id, stop);

  // 7-10. Two lookups of the final control around a screenshot and a re-read
  // of the page: a control re-rendered in between is not the one checked.
  const nlohmann::json first = page.locate_button_by_text(kPublishButtonText, kPublishButtonClass, stop);
  check_final_publish_control(first);
  const std::filesystem::path evidence_dir = store.evidence_dir(receipt.action_id);
  const std::filesystem::path before = evidence_dir / "before-final-click.png";
  page.save_screenshot(before, stop);
  const CreatorEditorState shown = probe_creator_page(page, stop);
  check_creator_state_against_receipt(shown, receipt);
  const actions::ActionActor actor = creator_actor(shown);
  const std::string signature = creator_state_intent_signature(shown);
  const nlohmann::json control = page.locate_button_by_text(kPublishButtonText, kPublishButtonClass, stop);
  check_final_publish_control(control);
  if (first.value("backend_node_id", nlohmann::json()) != control.value("backend_node_id", nlohmann::json())) {
    throw Error("final publish control changed during commit validation");
  }
  const double x = coordinate(control, "x");
  const double y = coordinate(control, "y");

  // 11. The reservation: of two commits of one action only one gets past it.
  store.begin_commit(receipt.action_id, actor.id, signature, precommit_ids);

  // 12-13. One click, then the watch. From here on a stop no longer throws:
  // the click is sent, and the outcome is always recorded below.
  std::optional<std::string> outcome_error;
  nlohmann::json observation = nullptr;
  try {
    page.click_at(x, y, kNoStop);  // no stop: the single click, once decided, is made
  } catch (const Error& e) {
    outcome_error = e.what();
  }
  if (!outcome_error) {
    try {
      observation = wait_for_creator_state(
          page, xhs_timing().publish_observation, "publish result was not observed after the single click",
          [](const CreatorEditorState& state) {
            const auto it = state.find("published");
            return it != state.end() && it->is_boolean() && it->get<bool>();
          },
          stop);
    } catch (const Cancelled&) {
      outcome_error = "publish result was not observed after the single click; last state: null";
    } catch (const Error& e) {
      outcome_error = e.what();
    }
  }
  const bool committed = !outcome_error.has_value();

  // 14-17. The receipt, the after-click screenshot and the record.
  const actions::ActionStore recorder(store.root(), kNoStop);  // no stop: the outcome must land
  const ActionReceipt finished = recorder.finish_commit(receipt.action_id, committed);
  const std::filesystem::path after = evidence_dir / "after-final-click.png";
  nlohmann::json screenshot_error = nullptr;
  try {
    page.save_screenshot(after, kNoStop);  // no stop: the evidence of the click must land
  } catch (const Error& e) {
    screenshot_error = e.what();
  }
  const nlohmann::json record = {
      {"action_id", finished.action_id},
      {"click_count", 1},
      {"error", committed ? nlohmann::json() : nlohmann::json(*outcome_error)},
      {"evidence",
       {{"after_final_click", path_to_string(after)}, {"before_final_click", path_to_string(before)}}},
      {"final_publish_clicked", true},
      {"next", reconcile_action_hint(finished.action_id)},
      {"observation", committed ? observation : nlohmann::json()},
      {"ok", committed},
      {"publish_control", control},
      {"receipt", kit::receipt_json(finished)},
      {"screenshot_error", screenshot_error},
      {"status", committed ? "committed" : "commit_unknown"}};
  write_evidence_json(evidence_dir, "commit.json", record);
  return record;
}

}  // namespace norva::sites::xhs::publish
