#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page.h"
#include "sites/xhs/tools/xhs_tools.h"

// author_scan: opens an author's profile by user id, reads its header and
// collects the note cards of its grid in page order, then either returns the
// cards (preview) or reads every collected note through the note scan that
// search uses.
namespace norva::sites::xhs {

class AuthorScanTool final : public agent::AgentTool {
 public:
  explicit AuthorScanTool(const XhsToolState& state)
      : page_(state.page),
        history_(state.history),
        always_download_media_(state.force_download_media),
        always_ocr_(state.force_ocr) {}
  std::string name() const override { return "author_scan"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  std::optional<nlohmann::json> prepare_input(const nlohmann::json& input) const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
  std::shared_ptr<XhsHistory> history_;
  bool always_download_media_ = false;
  bool always_ocr_ = false;
};

// The author id of an author_scan input, trimmed. Throws "missing author_id"
// when it is absent, no text or blank, and "author_id must be non-empty
// ASCII letters/digits" when it holds anything else: the id becomes part of
// the address the signed-in tab is sent to.
std::string author_scan_author_id(const nlohmann::json& input);

// Opens /user/profile/<author_id> after a login check and waits (polling the
// page state) until the page is a profile page, shows a login wall, or
// `wait` (at least 1 s) has passed. The outcome: {"ok", "url", "reason"}
// with "page_access_failed", "login_required", "navigation_failed" or
// "not_profile_page" (and "error" where there is one), plus the block
// fields the page shows. Throws when the page state or the URL cannot be
// read.
nlohmann::json open_xhs_profile(const XhsPageContext& page, std::string_view author_id,
                                std::chrono::milliseconds wait, std::stop_token stop);

// The note cards of the open profile's grid. Without a target, one reading
// of the first screen as it is. With one, readings with a 900 px scroll and
// a pause in between, de-duplicated by card_key, until the target is
// reached, three readings in a row added nothing, or `deadline` passed
// (then `budget_spent`).
struct ProfileCards {
  std::vector<XhsNoteCard> cards;
  bool budget_spent = false;
  bool grid_exhausted = false;  // the grid stopped growing below the target
};
ProfileCards collect_profile_cards(const XhsPageContext& page, std::optional<std::uint64_t> target,
                                   std::chrono::steady_clock::time_point deadline, std::stop_token stop);

// The profile's header (profileInfo, read before the cards), with its cards
// collected as collect_profile_cards does; the profile URL falls back to
// `opened_url`.
struct ProfileHeader {
  XhsAuthorProfile profile;
  bool budget_spent = false;
  bool grid_exhausted = false;
};
ProfileHeader read_xhs_profile_header(const XhsPageContext& page, const std::string& opened_url,
                                      std::optional<std::uint64_t> target,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop);

// Puts author_scan into its slot of the tool sets.
void bind_xhs_author_scan_tool();

}  // namespace norva::sites::xhs
