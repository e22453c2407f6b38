#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// The prepare step of a publication: checks and stages the images, fills the
// creator editor up to the final publish control without clicking it, and
// leaves a prepared receipt with its evidence.
namespace norva::sites::xhs::publish {

struct XhsPublishInput {
  std::vector<std::string> media;  // local image paths, in the caller's order
  std::string title;
  std::string text;  // the note body
};

// "norva xhs commit-action --action-id " + the id.
std::string commit_action_hint(std::string_view action_id);

// Prepares the publication of `input` on the run's page and returns the
// prepare record (also written as "prepare.json" into the action's evidence
// directory): {"ok": true, "status": "prepared", "action_id", "actor",
// "media_count", "upload_state", "publish_control", "evidence", "next",
// "receipt"}. A receipt of the same intent answers at once instead, without
// touching the editor or writing evidence: still prepared gives
// "idempotent_replay" with "next"; a reserved submit attempt gives "ok" false,
// "status" "commit_unknown" and the reason; a finished one its status.
// Inputs are checked before any page or file work. Throws on every failure;
// a failure before the receipt is written leaves none for a new publication.
nlohmann::json prepare_xhs_publish(const cdp::PageSession& page, const XhsPublishInput& input,
                                   std::stop_token stop);

}  // namespace norva::sites::xhs::publish
