#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/actions/action_store.h"

// What the receipt a write finds under its idempotency key lets the call do,
// decided in one place for every write of the sites: a receipt from before
// the reservation lets it go on, one whose single submit was reserved answers
// without a click.
namespace norva::sites::kit {

inline constexpr std::string_view kReservedSubmitReason =
    "a submit attempt was already reserved; reconcile instead of retrying";

enum class ReplayStep {
  kGoOn,         // draft or prepared: nothing was submitted yet
  kStillUnknown,  // committing or commit_unknown: the submit may have gone out
  kFinished,     // committed or reconciled, now or before
};

struct ReceiptReplay {
  ReplayStep step = ReplayStep::kGoOn;
  actions::ActionReceipt receipt;             // as it stands after the look
  std::optional<std::string> reconciled_id;  // the id this look reconciled the receipt with
};

// The step for `receipt`. Given the ids the page renders for the write now,
// a committing or commit_unknown receipt is first looked for among them: the
// first id its precommit ids do not hold (all count when it recorded none)
// reconciles it, and the call answers as finished. Without them such a
// receipt is never settled here. Throws the store's error of that reconcile.
ReceiptReplay replay_receipt(const actions::ActionStore& store, actions::ActionReceipt receipt,
                             const std::optional<std::vector<std::string>>& rendered_ids = std::nullopt);

// The members of the answer of a still-unknown or finished replay: `ok`,
// `status` ("commit_unknown" or the receipt's own), `action_id`, `receipt`,
// and `reason` (still unknown) or `idempotent_replay` true (finished).
nlohmann::json replay_answer(const ReceiptReplay& replay, std::string_view reserved_reason = kReservedSubmitReason);

// The receipt as the JSON of a tool result.
nlohmann::json receipt_json(const actions::ActionReceipt& receipt);

// The first id of `ids` that `excluded` does not hold.
std::optional<std::string> first_new_target_id(const std::vector<std::string>& ids,
                                               const std::vector<std::string>& excluded);

}  // namespace norva::sites::kit
