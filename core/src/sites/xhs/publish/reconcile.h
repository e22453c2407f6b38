#pragma once

#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// The reconcile step of a publication: finds, in the creator's note manager,
// the one note that the reserved submit created, without ever touching the
// publish controls.
namespace norva::sites::xhs::publish {

// Reconciles the reserved action `action_id` (surrounding white space
// trimmed) on the run's page, which it navigates to the note manager. A
// reconciled receipt answers with "idempotent_replay" and writes nothing; a
// draft or prepared one throws "action has no reserved submit attempt to
// reconcile" before navigating. Otherwise the record (also
// "reconcile.json"): "reconciled" with the found note in "observation" and
// the receipt moved on, or "reconcile_unknown" with the "reason" and the
// receipt unchanged, both with the note-manager screenshot in "evidence".
nlohmann::json reconcile_xhs_publish(std::string_view action_id, const cdp::PageSession& page,
                                     std::stop_token stop);

}  // namespace norva::sites::xhs::publish
