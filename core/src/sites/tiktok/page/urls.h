#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

// TikTok's addresses: turning the ids, handles, addresses and short links a
// user or the agent names into the addresses the tools open, telling TikTok
// addresses from others, and recognising the search page of a query. All pure.
namespace norva::sites::tiktok {

inline constexpr std::string_view kTikTokDomain = "tiktok.com";
inline constexpr std::string_view kTikTokHosts[] = {kTikTokDomain};
inline constexpr std::string_view kTikTokOrigin = "https://www.tiktok.com";
inline constexpr std::string_view kTikTokShortHosts[] = {"vm.tiktok.com", "vt.tiktok.com"};

inline constexpr std::string_view kInvalidVideoReference = "invalid TikTok video id or URL";
inline constexpr std::string_view kInvalidAuthorReference = "invalid TikTok author handle or URL";

// Trimmed; "//x" gets "https:" and a text starting "www." or a short-link
// host gets "https://"; anything else as it is.
std::string normalize_tiktok_reference(std::string_view text);

// An https address without user name, password or explicit port on
// tiktok.com or below it; nothing otherwise.
std::optional<url::Url> parse_tiktok_url(std::string_view text);

// The piece after the first "/video/" (else "/player/v1/") or "/@", cut at
// the first "/", "?", "#" or "&" and trimmed; empty when there is none. Not
// decoded, not checked.
std::string tiktok_video_id_from_url(std::string_view text);
std::string tiktok_handle_from_url(std::string_view text);

// The address to open for a video id, a video address or a short link;
// throws Error kInvalidVideoReference.
std::string canonical_tiktok_video_url(std::string_view reference);
// The address to open for a handle (with or without at signs) or a creator
// address; throws Error kInvalidAuthorReference.
std::string canonical_tiktok_author_url(std::string_view reference);

// Every UTF-8 byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string tiktok_search_query_encoding(std::string_view query);
// kTikTokOrigin + "/search?q=" + the encoded query.
std::string tiktok_search_url(std::string_view query);

// Whether `text` is TikTok's search page (path "/search", trailing slashes
// ignored) whose decoded `q` equals `query` byte for byte.
bool is_tiktok_search_url_for(std::string_view text, std::string_view query);

// Where a navigation wants the tab; `match` says whether the address is one
// to compare with.
struct TikTokNavigationTarget {
  std::string url;
  bool match = false;
};

// True unless the target is to be matched and its address equals the
// current one once both lose their fragment.
bool tiktok_url_differs(const TikTokNavigationTarget& target, std::string_view current_url);

// What opening an address did: the address the tab showed before (empty when
// unreadable) and whether a navigation was started.
struct TikTokOpening {
  std::string previous_url;
  bool navigated = false;
};

// The names the TikTok tools use for the operations above.
inline std::optional<url::Url> tiktok_parse_site_url(std::string_view text) { return parse_tiktok_url(text); }
inline std::string tiktok_video_url(std::string_view locator) { return canonical_tiktok_video_url(locator); }
inline std::string tiktok_author_url(std::string_view reference) { return canonical_tiktok_author_url(reference); }
inline std::string tiktok_video_id_from_text(std::string_view text) { return tiktok_video_id_from_url(text); }
inline std::string tiktok_handle_from_text(std::string_view text) { return tiktok_handle_from_url(text); }
inline std::string tiktok_encode_query(std::string_view text) { return tiktok_search_query_encoding(text); }
inline bool tiktok_search_url_matches(std::string_view text, std::string_view query) {
  return is_tiktok_search_url_for(text, query);
}
// True when no navigation was started, else when the page left the previous
// address (fragments ignored).
inline bool tiktok_left_previous_url(const TikTokOpening& opening, std::string_view current_url) {
  return tiktok_url_differs({opening.previous_url, opening.navigated}, current_url);
}

}  // namespace norva::sites::tiktok
