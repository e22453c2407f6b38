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

// The sites' write routine without typing: draft, (unprepare), replay,
// pre-click check, prepare, begin_commit, click, observation, reconcile or
// finish_commit. Throws only before the click is reserved (a store error or a
// failed target call) and on a stop; from the reservation on, every other
// failure is reported inside the result.
nlohmann::json commit_x_one_click(const cdp::PageSession& page, const XOneClickRequest& request,
                                  std::stop_token stop);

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
