#include "sites/xhs/tools/profile_tool.h"

#include <algorithm>
#include <set>
#include <utility>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/page.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

constexpr std::int64_t kProfileDefaultNotes = 20;
constexpr std::int64_t kProfileDefaultRounds = 6;
constexpr std::int64_t kProfileScrollPixels = 900;

}  // namespace

XhsAuthorProfile xhs_author_header_from_info(const json& info, const std::string& fallback_url) {
  XhsAuthorProfile profile;
  profile.display_name = kit::text(info, "display_name");
  profile.xhs_id = kit::text(info, "xhs_id");
  profile.avatar_url = kit::text(info, "avatar_url");
  profile.bio = kit::text(info, "bio");
  profile.ip_location = kit::text(info, "ip_location");
  profile.gender = kit::text(info, "gender");
  profile.verification = kit::text(info, "verification");
  profile.followers = kit::text(info, "followers");
  profile.following = kit::text(info, "following");
  profile.likes_and_collections = kit::text(info, "likes_and_collections");
  const std::string url = kit::text(info, "profile_url");
  profile.profile_url = url.empty() ? fallback_url : url;
  profile.verified = kit::flag(info, "verified");
  return profile;
}

std::string ExtractProfileTool::description() const {
  return "Extract the currently visible Xiaohongshu profile page (author display_name, xhs_id, bio, "
         "followers/following counts, and a paginated list of note cards by scrolling the page). Caller must have "
         "navigated to a profile URL first; this errors otherwise.";
}

json ExtractProfileTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"max_notes", {{"type", "integer"}, {"default", kProfileDefaultNotes}, {"minimum", 1}}},
            {"scroll_rounds", {{"type", "integer"}, {"default", kProfileDefaultRounds}, {"minimum", 1}}}}}};
}

agent::ToolResult ExtractProfileTool::call(json input, const agent::ToolContext& context) {
  if (!page_) throw Error("extract_profile needs the run's browser page");
  const std::stop_token stop = context.stop_token();
  const auto max_notes =
      static_cast<std::size_t>(std::max<std::int64_t>(get_i64_or(input, "max_notes", kProfileDefaultNotes), 1));
  const std::int64_t rounds = std::max<std::int64_t>(get_i64_or(input, "scroll_rounds", kProfileDefaultRounds), 1);
  XhsPageContext page;
  page.page = page_;

  json info;
  std::vector<XhsNoteCard> cards;
  try {
    ensure_xhs_page(page, false, stop);
    const json state = call_xhs_page_script(page, "pageState", std::nullopt, stop);
    if (kit::text(state, "state") != "profile_page") {
      throw Error("Current Xiaohongshu page is not a profile page: " + kit::text(state, "url"));
    }
    info = call_xhs_page_script(page, "profileInfo", std::nullopt, stop);
    // The grid loads lazily and re-renders while it grows: a card already
    // seen keeps its first place.
    std::set<std::string> seen;
    for (std::int64_t reading = 0; reading < rounds; ++reading) {
      const std::vector<json> answer = call_xhs_page_script_array(page, "profileCards", std::nullopt, stop);
      for (std::size_t i = 0; i < answer.size() && cards.size() < max_notes; ++i) {
        auto card = xhs_note_card_from_json(answer[i], static_cast<std::int64_t>(i));
        if (!card) continue;
        if (!seen.insert(card_key(*card)).second) continue;
        cards.push_back(std::move(*card));
      }
      if (cards.size() >= max_notes || reading >= rounds - 1) break;
      page_->scroll_by(kProfileScrollPixels, stop);
      kit::pause(xhs_timing().profile_scroll_pause, stop, "extract_profile cancelled");
    }
  } catch (const Error& e) {
    const std::string error = e.what();
    json failure{{"ok", false},
                 {"reason", error.find("not a profile page") != std::string::npos ? "not_profile_page"
                                                                                   : "extract_profile_failed"},
                 {"error", error}};
    detect_xhs_block(page, failure, stop);
    return agent::tool_result_json(failure);
  }

  std::string url;
  try {
    url = xhs_current_url(page, stop);
  } catch (const Error&) {
    url.clear();
  }
  XhsAuthorProfile profile = xhs_author_header_from_info(info, url);
  profile.note_cards = std::move(cards);
  return agent::tool_result_json(xhs_author_profile_json(profile));
}

void bind_xhs_profile_tool() {
  bind_xhs_tool_slot("extract_profile", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<ExtractProfileTool>(state.page);
  });
}

}  // namespace norva::sites::xhs
