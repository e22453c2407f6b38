#include "sites/kit/receipt_replay.h"

#include <algorithm>

namespace norva::sites::kit {

using actions::SocialActionStatus;

ReceiptReplay replay_receipt(const actions::ActionStore& store, actions::ActionReceipt receipt,
                             const std::optional<std::vector<std::string>>& rendered_ids) {
  ReceiptReplay replay;
  switch (receipt.status) {
    case SocialActionStatus::kDraft:
    case SocialActionStatus::kPrepared:
      replay.step = ReplayStep::kGoOn;
      break;
    case SocialActionStatus::kCommitting:
    case SocialActionStatus::kCommitUnknown:
      replay.step = ReplayStep::kStillUnknown;
      if (rendered_ids) {
        replay.reconciled_id =
            first_new_target_id(*rendered_ids, receipt.precommit_target_ids.value_or(std::vector<std::string>{}));
        if (replay.reconciled_id) {
          receipt = store.reconcile(receipt.action_id, *replay.reconciled_id);
          replay.step = ReplayStep::kFinished;
        }
      }
      break;
    case SocialActionStatus::kCommitted:
    case SocialActionStatus::kReconciled:
      replay.step = ReplayStep::kFinished;
      break;
  }
  replay.receipt = std::move(receipt);
  return replay;
}

nlohmann::json replay_answer(const ReceiptReplay& replay, std::string_view reserved_reason) {
  nlohmann::json answer = {{"action_id", replay.receipt.action_id}, {"receipt", receipt_json(replay.receipt)}};
  if (replay.step == ReplayStep::kFinished) {
    answer["ok"] = true;
    answer["status"] = std::string(actions::to_string(replay.receipt.status));
    answer["idempotent_replay"] = true;
  } else {
    answer["ok"] = false;
    answer["status"] = "commit_unknown";
    answer["reason"] = std::string(reserved_reason);
  }
  return answer;
}

nlohmann::json receipt_json(const actions::ActionReceipt& receipt) { return nlohmann::json(receipt.to_json()); }

std::optional<std::string> first_new_target_id(const std::vector<std::string>& ids,
                                               const std::vector<std::string>& excluded) {
  for (const std::string& id : ids) {
    if (std::find(excluded.begin(), excluded.end(), id) == excluded.end()) return id;
  }
  return std::nullopt;
}

}  // namespace norva::sites::kit
