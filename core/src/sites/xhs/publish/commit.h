#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// The commit step of a publication: proves the prepared receipt, the staged
// files and the creator page still agree, reserves the single submit attempt
// in the receipt, clicks the final publish control exactly once and records
// what the page showed afterwards.
namespace norva::sites::xhs::publish {

// "norva xhs reconcile-action --action-id " + the id.
std::string reconcile_action_hint(std::string_view action_id);

// Commits the prepared action `action_id` on the run's page (which still
// shows the prepared editor; it is never navigated). A committed or
// reconciled receipt answers with "idempotent_replay"; a reserved one
// (committing, commit_unknown) with "ok" false and the reason; neither
// touches the page. Otherwise the full record (also "commit.json"): "ok",
// "status" ("committed" or "commit_unknown"), "click_count" 1, "error",
// "evidence", "final_publish_clicked", "next", "observation",
// "publish_control", "receipt" and "screenshot_error". Every failure before
// the reservation throws with the receipt still prepared and nothing
// clicked. Once reserved, the click is sent and the outcome recorded whatever
// happens, a stop included: a stop during the watch ends it as not observed.
nlohmann::json commit_xhs_publish(std::string_view action_id, const cdp::PageSession& page,
                                  std::stop_token stop);

}  // namespace norva::sites::xhs::publish
