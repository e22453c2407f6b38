#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"

// The deep read of a search or profile list: each post is opened by one
// trusted click on its card in the live timeline, read with its replies, and
// the tab is brought back to the same list at the same scroll offset through
// the browser history and scrolling. A post is never opened by loading its
// address, and nothing falls back to doing so.
namespace norva::sites::x {

// The records of the first `deep` posts of `results` (entries whose `id` is
// a digit string). Never fails; stops after a post whose list was not
// proven intact again.
nlohmann::json deep_read_timeline_posts(const std::shared_ptr<cdp::PageSession>& page,
                                        const agent::ToolContext& context, const nlohmann::json& results,
                                        std::int64_t deep, std::int64_t num_comments, double wait_seconds);

// The record of one post; throws when the source list cannot be read.
nlohmann::json deep_read_post(const std::shared_ptr<cdp::PageSession>& page, const agent::ToolContext& context,
                              const std::string& post_id, std::int64_t num_comments, double wait_seconds);

// Finding the card, scanning the list from the top when it is not in view.
// Located: the target; not located: the last target. Throws a failed call.
struct PostCardSearch {
  bool located = false;
  nlohmann::json target;
};
PostCardSearch locate_post_card(const cdp::PageSession& page, const nlohmann::json& card_args,
                                std::stop_token stop);

// The click point of a fresh card target, or the message that refuses it.
std::variant<std::pair<double, double>, std::string> validated_post_click_point(const nlohmann::json& target,
                                                                                const std::string& post_id);

// Returns to the list, then the record of a failure before the click.
nlohmann::json pre_click_failure_entry(nlohmann::json evidence, const cdp::PageSession& page,
                                       const std::string& post_id, const std::string& source_url,
                                       const nlohmann::json& source_state, std::string_view reason,
                                       double wait_seconds, std::stop_token stop);

// The record of an opened post; `comments_reason` when its replies ended
// below the count asked for.
nlohmann::json deep_post_entry(const std::string& post_id, const std::string& source_url, nlohmann::json entity,
                               nlohmann::json comments, nlohmann::json state, const nlohmann::json& stage_errors,
                               nlohmann::json close, std::string_view comments_reason = {});

// Brings the tab back to the source list (one history step when a post or a
// gate elsewhere is shown, then scrolling) and proves it. The close record;
// throws when the first probe, a scroll step or a probe of the scroll
// restore fails.
nlohmann::json restore_originating_list(const cdp::PageSession& page, const std::string& source_url,
                                        const nlohmann::json& source_state, double wait_seconds,
                                        std::stop_token stop);

// The same search (exact query) or profile at the same address, hydrated,
// ungated and ok.
bool is_source_surface(const std::string& source_url, const nlohmann::json& source_state,
                       const std::string& current_url, const nlohmann::json& current_state);

// Whether a post id of the source list still stands in the current one.
bool post_anchors_overlap(const nlohmann::json& source_state, const nlohmann::json& current_state);

}  // namespace norva::sites::x
