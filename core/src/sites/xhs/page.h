#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "media/image/image_records.h"
#include "sites/kit/page_diagnostics.h"

// The foundation of the Xiaohongshu page driver: calling the page scripts of
// the built-in "xhs" skill, the site guard, the page and login state, the
// shared text slot and the small URL and list utilities the driver shares.
namespace norva::sites::xhs {

// The per-call media state of the note tools; defined with them.
struct NoteMediaState;

// What every driver operation receives from its tool: the run's page, the
// tool set's shared text slot (the id of the note read last) and, for the
// note tools, their media state.
struct XhsPageContext {
  std::shared_ptr<cdp::PageSession> page;
  std::shared_ptr<media::image::SharedString> shared_text = std::make_shared<media::image::SharedString>();
  std::shared_ptr<NoteMediaState> media;
};
using XhsPageDriver = XhsPageContext;

// Runs the "xhs" skill's browser tool `name` on the context's page (the
// runner checks declaration, domains, arguments and declared result) and
// returns its object. Throws the runner's errors unchanged, or
// "XHS page script <name> returned <kind>, expected object".
nlohmann::json call_xhs_page_script(const XhsPageContext& context, std::string_view name,
                                    const std::optional<nlohmann::json>& args,
                                    std::stop_token stop);
// The same for a callable that answers with an array ("..., expected array").
std::vector<nlohmann::json> call_xhs_page_script_array(const XhsPageContext& context, std::string_view name,
                                                       const std::optional<nlohmann::json>& args,
                                                       std::stop_token stop);

// True when the URL's host is the Xiaohongshu domain or lies below it. A
// domain that merely appears elsewhere in the URL (its query, its path)
// does not count.
bool url_on_xhs_site(std::string_view url);

// The site guard. Does nothing on a page of the site; otherwise opens the
// explore page when `navigate` is set (the navigation's outcome is the
// result), else throws "Current page is not Xiaohongshu: <url>" ("unknown"
// for an empty URL or a blank tab).
void ensure_xhs_page(const XhsPageContext& context, bool navigate, std::stop_token stop);

// The page's URL; "" when its page information holds none.
std::string xhs_current_url(const XhsPageContext& context, std::stop_token stop);

// The site guard without navigation, then the pageState object as it is.
nlohmann::json xhs_page_state(const XhsPageContext& context, std::stop_token stop);

// Whether the account is signed out. Runs the site guard, then asks
// loginState until it answers "in" (false) or "out" (true); a page that stays
// undecided for the whole wait counts as signed in (false). The first ask
// comes without a pause.
bool xhs_login_state(const XhsPageContext& context, bool navigate, std::stop_token stop);

// One loginState call without guard or polling: true only for "in".
bool xhs_login_state_raw(const XhsPageContext& context, std::stop_token stop);

// Replaces the slot's text; the lock is held for the replacement only.
void set_shared_string(media::image::SharedString& slot, std::string text);

// The kit's page scan, and the same on a context's page (a context without
// a page is left alone).
using kit::detect_xhs_block;
void detect_xhs_block(const XhsPageContext& context, nlohmann::json& result, std::stop_token stop);

// ---- utilities ----

// The note id of a note URL: the piece after the first "explore" or
// "search_result" piece of the path, or after "discovery/item"; "" when none.
std::string note_id_from_url(std::string_view url);
// The name other parts of the driver use for the same reading.
inline std::string note_id_of_xhs_url(std::string_view url) { return note_id_from_url(url); }

// Whether the first "/board/<id>" of the URL is followed by its end, "?" or
// "#". False for an empty id.
bool url_shows_board(std::string_view url, std::string_view board_id);

// Whether the URL's query holds exactly "key=value" (no decoding).
bool url_has_query_pair(std::string_view url, std::string_view key, std::string_view value);

// "text@x,y" per item joined by "|": equal signatures mean the same items in
// the same places.
std::string item_layout_signature(const std::vector<nlohmann::json>& items);
// The same over the album cards in view, with their board ids.
std::string album_layout_signature(const std::vector<nlohmann::json>& albums);
// The favourites sub-tabs are items with a text (they carry no board id nor
// an in-view flag), so their signature is the item signature.
inline std::string xhs_subtab_signature(const std::vector<nlohmann::json>& subtabs) {
  return item_layout_signature(subtabs);
}

// {"ok": false, "reason": reason, "error": the page result's `error` text or ""}.
nlohmann::json xhs_failure_json(std::string_view reason, const nlohmann::json& page_result);
inline nlohmann::json xhs_script_failure(std::string_view reason, const nlohmann::json& page_result) {
  return xhs_failure_json(reason, page_result);
}

// The string elements that are not blank, unchanged, in order.
std::vector<std::string> non_blank_strings(const std::vector<nlohmann::json>& values);

// The finite number under `key` of an object, else `fallback`.
double json_f64_or(const nlohmann::json& object, std::string_view key, double fallback);

// A viewport point a page script named for a click or a hover.
struct XhsPagePoint {
  double x = 0;
  double y = 0;
};
// The reply's `x` and `y` when both are finite numbers; nothing otherwise. A
// control the reply gives no position for counts as not found: the pointer
// never goes to the page's corner instead.
std::optional<XhsPagePoint> xhs_page_point(const nlohmann::json& reply);

}  // namespace norva::sites::xhs
