#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/actions/action_receipt.h"
#include "sites/actions/action_store.h"
#include "sites/actions/submitted_write.h"

// One trusted click that commits a like or a follow on X, bound to a receipt
// of the action store so that one idempotency key is clicked at most once:
// the click is reserved durably before it is dispatched, and a reserved click
// is never dispatched again.
namespace norva::sites::x {

struct XOneClickRequest {
  actions::SocialActionKind kind = actions::SocialActionKind::kLike;
  std::string idempotency_key;
  std::string target_id;   // numeric post id or lower-case username
  std::string target_url;  // recorded in the receipt and the result
  std::string target_tool;  // the target script used for the check and the observation
  nlohmann::json tool_args;
  std::string identity_key;  // "post_id" or "username"
  std::string state_key;     // "liked" or "following"
  double wait_seconds = 30;
  nlohmann::json first_result;  // the caller's own first answer of the target tool
};

// Draft, (unprepare), pre-click check, prepare, begin_commit, click,
// observation, reconcile or finish_commit. Throws only before the click is
// reserved (a store error or a failed target call); from the reservation on,
// every failure is reported inside the result.
nlohmann::json commit_x_one_click(const cdp::PageSession& page, const XOneClickRequest& request,
                                  std::stop_token stop = {});

// The receipt's end after the single submit is shared with the other sites'
// write actions.
using actions::SettledReceipt;
using actions::settle_submitted_receipt;

// Reserves the receipt for `actor` and `target` (prepare, then begin_commit
// with the ids already shown) and sends the one trusted submit click at
// `point`. From the reservation on nothing fails the call: a click that fails
// may still have reached the page, so its error is returned (null when the
// click went out) for the result, never retried. A stop is passed on.
nlohmann::json reserve_and_click_x_submit(const cdp::PageSession& page, const actions::ActionStore& store,
                                          actions::ActionReceipt& receipt, const std::string& actor,
                                          const std::string& target, std::vector<std::string> precommit_ids,
                                          std::pair<double, double> point, std::stop_token stop);

// The owned click point of a target result whose identity key holds the
// expected value.
std::optional<std::pair<double, double>> x_owned_hit_point_with_identity(const nlohmann::json& result,
                                                                        std::string_view identity_key,
                                                                        std::string_view identity_value);

// {url, state, submit_click_count} with the identity field added.
nlohmann::json one_click_failure_result(std::string_view target_url, const nlohmann::json& target_result,
                                        int click_count, std::string_view identity_key,
                                        std::string_view identity_value);

// Sets the identity key on an object; other values pass unchanged.
nlohmann::json with_x_target_field(nlohmann::json value, std::string_view identity_key,
                                   std::string_view identity_value);

std::shared_ptr<agent::AgentTool> new_x_like_tool(std::shared_ptr<cdp::PageSession> page);
std::shared_ptr<agent::AgentTool> new_x_follow_tool(std::shared_ptr<cdp::PageSession> page);
// reply (x_reply.cc): one exact reply on the post's own page or from the
// timeline's reply overlay, bound to one receipt for both.
std::shared_ptr<agent::AgentTool> new_x_reply_tool(std::shared_ptr<cdp::PageSession> page);
// post (x_reply.cc): one exact post through the home timeline's composer.
std::shared_ptr<agent::AgentTool> new_x_post_tool(std::shared_ptr<cdp::PageSession> page);

}  // namespace norva::sites::x
