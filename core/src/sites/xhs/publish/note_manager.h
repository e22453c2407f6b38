#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// The creator's note manager: which notes the account has already published,
// read before the single submit click and again when reconciling it.
namespace norva::sites::xhs::publish {

// The note manager's address on the creator site.
inline constexpr std::string_view kNoteManagerUrl =
    "https://creator.xiaohongshu.com/new/note-manager?source=official";

// The two note-manager page scripts, each with the shared card rules in place:
// the pre-submit scan pass ({note_ids, total_count, at_end, next_clicked,
// body_excerpt}) and the card pass of reconciliation ({url, cards,
// loaded_card_count, total_count, at_end, next_clicked, body_excerpt}). Both
// scroll and click through norvaAction, so they run with run_paced_action.
std::string note_manager_scan_script();
std::string note_manager_cards_script();

// The complete, sorted list of note ids in the note manager of the creator
// `expected_actor_id`, read in a background tab of the page's browser
// context (the page itself is never touched). The tab is closed on every
// path, a stop included. Throws when the account changes, the cards expose no
// ids or the list is not proven complete within the scan window.
std::vector<std::string> precommit_manager_scan(const cdp::PageSession& page, std::string_view expected_actor_id,
                                                std::stop_token stop);

}  // namespace norva::sites::xhs::publish
