#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/xhs/page.h"

// The signed-in account's favourites albums: bringing the tab to the own
// profile's "收藏" tab and its "专辑" sub-tab as a user would (trusted clicks
// at points that held still), gathering the album cards, and opening one
// album by name to collect its note cards.
namespace norva::sites::xhs {

// The record the agent receives for one album; the members are copied from
// the album card when they are text, else empty.
struct XhsAlbum {
  std::string name;
  std::string board_id;
  std::string note_count;
};
std::optional<XhsAlbum> xhs_album_from_json(const nlohmann::json& card);
nlohmann::json xhs_album_to_json(const XhsAlbum& album);

// A tab step: nothing when the albums sub-tab is open, else the failure
// object ({"ok": false, "reason": ...}) the caller returns as it is.
using XhsTabStep = std::optional<nlohmann::json>;

XhsTabStep open_xhs_own_profile(const XhsPageContext& context, std::stop_token stop);
XhsTabStep open_xhs_favorites_tab(const XhsPageContext& context, std::stop_token stop);
XhsTabStep open_xhs_profile_tab(const XhsPageContext& context, std::string_view label, std::stop_token stop);
XhsTabStep open_xhs_album_subtab(const XhsPageContext& context, std::stop_token stop);

// Calls the script and, when it answers ok, once more after a short pause,
// then clicks the second answer's point (the first's when the second is not
// ok). The reply clicked, or the first reply unclicked when it is not ok.
nlohmann::json click_xhs_script_target(const XhsPageContext& context, std::string_view name,
                                       const std::optional<nlohmann::json>& args, std::stop_token stop);
// Reads the URL until the test holds (true) or the limit, at least 0.5 s,
// passes (false). The URL is read at least once.
bool wait_for_xhs_url(const XhsPageContext& context, const std::function<bool(std::string_view)>& test,
                      std::chrono::milliseconds limit, std::stop_token stop);
// A reply of the script whose point two reads in a row agree on, or nothing
// at the deadline.
std::optional<nlohmann::json> wait_stable_xhs_target(const XhsPageContext& context, std::string_view name,
                                                     const std::optional<nlohmann::json>& args,
                                                     std::chrono::milliseconds limit, std::stop_token stop);
// The favourites sub-tabs once two reads in a row show the same layout with
// a "专辑" tab, or nothing at the deadline.
std::optional<std::vector<nlohmann::json>> wait_stable_xhs_subtabs(const XhsPageContext& context,
                                                                   std::chrono::milliseconds limit,
                                                                   std::stop_token stop);

// A sub-tab's text up to its first middle dot ("专辑・3" is "专辑").
std::string xhs_subtab_label(std::string_view text);

// The album cards on the albums tab once an album is in view and the layout
// held still for one poll, else the last read at the time-out.
std::vector<nlohmann::json> read_xhs_favorite_albums(const XhsPageContext& context,
                                                     std::chrono::milliseconds timeout, std::stop_token stop);
// Every album of the tab, each board id once, scrolling down between reads.
std::vector<nlohmann::json> collect_xhs_favorite_albums(const XhsPageContext& context, std::stop_token stop);
inline std::vector<nlohmann::json> collect_xhs_albums(const XhsPageContext& context, std::stop_token stop) {
  return collect_xhs_favorite_albums(context, std::move(stop));
}

// {"albums": [...]} or the profile opener's failure object.
nlohmann::json list_xhs_albums(const XhsPageContext& context, std::stop_token stop);
// Finds the album by name (white space ignored), opens it and collects up to
// `limit` (1..100, default 100) note cards. Throws "album name is required".
nlohmann::json open_xhs_album(const XhsPageContext& context, std::string_view name,
                              std::optional<std::uint64_t> limit, std::stop_token stop);

}  // namespace norva::sites::xhs
