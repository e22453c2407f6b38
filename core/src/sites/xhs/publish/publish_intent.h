#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/actions/action_receipt.h"
#include "sites/actions/action_store.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/media_staging.h"

// What makes two publication attempts the same intent, and the checks every
// step runs before it trusts a receipt, the staged files or the creator
// page. Each check changes nothing and throws its first failure; the texts
// reach the agent and the user unchanged.
namespace norva::sites::xhs::publish {

// "xhs-note:" + SHA-256 of "norva-xhs-image-note-v1", 0, title, 0, body and,
// per image in order, 0 and its hex digest. Hashes the texts as given.
std::string publish_intent_signature(std::string_view title, std::string_view text,
                                     const std::vector<StagedMedia>& media);
// The same signature from what the creator page shows and holds.
std::string creator_state_intent_signature(const CreatorEditorState& state);

// The "sha256" strings of a file signature; "upload-file identity is missing
// sha256" for an entry without one.
std::vector<std::string> upload_signature_hashes(const std::vector<nlohmann::json>& entries);
// The "sha256" strings of receipt media entries, "" where one has none.
std::vector<std::string> collect_sha256_fields(const std::vector<nlohmann::json>& entries);

// The receipt's staged copies are still inside its evidence directory and
// hold the recorded bytes.
void verify_staged_media(const actions::ActionReceipt& receipt, const actions::ActionStore& store);

// The page shows the prepared note for the same creator.
void check_creator_state(const CreatorEditorState& state, std::string_view actor_id, std::string_view title,
                         std::string_view text, std::size_t media_count, const nlohmann::json& file_signature,
                         const nlohmann::json& media_signature);
void check_creator_state_against_receipt(const CreatorEditorState& state, const actions::ActionReceipt& receipt);

// The located final control is enabled, unobscured and has a node identity
// and a click point.
void check_final_publish_control(const nlohmann::json& control);

// A receipt found under the same idempotency key belongs to this actor and
// holds exactly this content.
void check_existing_publish_action(const actions::ActionReceipt& receipt, std::string_view actor_id,
                                   std::string_view signature, std::string_view title, std::string_view text,
                                   const std::vector<StagedMedia>& media);

// A copy of the state's "media_signature" once it lists at least `images`
// previews.
nlohmann::json media_preview_identity(const CreatorEditorState& state, std::size_t images);

}  // namespace norva::sites::xhs::publish
