#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/actions/action_receipt.h"

// How the publishing steps see a creator page and who is signed in there.
// Every step acts for exactly one creator account in one browser profile and
// refuses to go on when either changed between steps.
namespace norva::sites::xhs::publish {

// The creator-page probe's object: "url", "body_excerpt", "actor",
// "actor_avatar", "title", "text", "editor_ready", "image_input_ready",
// "media_count", "file_signature", "media_signature", "published",
// "login_required" and "browser_context_id", always all of them.
using CreatorEditorState = nlohmann::json;
using CreatorStateCondition = std::function<bool(const CreatorEditorState& state)>;

// Runs the probe script on the page, then adds the tab's browser context
// from Target.getTargetInfo ("default" when the browser names none). Throws
// the page's or the protocol's error; a probe that answers with anything but
// an object throws "creator page probe did not return an object".
CreatorEditorState probe_creator_page(const cdp::PageSession& page, std::stop_token stop);

// Probes every poll interval until `condition` holds and returns that state.
// A page that asks for a login ends it at once with "Xiaohongshu creator
// account is logged out"; a failing probe only leaves the last state null.
// At the deadline (tested before each probe): "<label>; last state: <last
// state as compact JSON>". A stop throws Cancelled.
CreatorEditorState wait_for_creator_state(const cdp::PageSession& page, std::chrono::milliseconds timeout,
                                          std::string_view label, const CreatorStateCondition& condition,
                                          std::stop_token stop);

// wait_for_creator_state until a creator name shows, labelled "creator
// account did not become ready".
CreatorEditorState ensure_creator_login(const cdp::PageSession& page, std::chrono::milliseconds timeout,
                                        std::stop_token stop);

// The creator identity of a state: "xhs-creator:" + SHA-256 over the tag,
// the browser context, the display name and the avatar address, so the same
// account in another profile, or another account in this one, is another
// actor. Throws "could not identify the logged-in creator account", "could
// not identify the Chrome profile context" or "could not identify the visible
// creator avatar", checked in that order.
actions::ActionActor creator_actor(const CreatorEditorState& state);

// Writes `value` pretty-printed (two spaces, no final line feed) to
// dir/file_name, creating the folder. The file is replaced atomically: a
// crash leaves the old file or the new one, never a torn one beside a
// receipt that moved on.
void write_evidence_json(const std::filesystem::path& dir, std::string_view file_name, const nlohmann::json& value);

}  // namespace norva::sites::xhs::publish
