#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

// X addresses: the post and profile addresses accepted from the model or the
// command line, and the canonical addresses the X tools open. Pure text
// functions; each returns its result or throws one Error whose message the
// tool passes on before it touches the page.
namespace norva::sites::x {

// First path segments that are never usernames.
inline constexpr std::array<std::string_view, 12> RESERVED_X_PATHS = {
    "i", "home", "login", "share", "intent", "search", "signup", "compose", "explore", "messages", "settings",
    "notifications"};

// A profile named by the user: the lower-case username and, when the address
// named one, the timeline tab ("posts", "replies", ...).
struct XProfile {
  std::string username;
  std::optional<std::string> tab;

  bool operator==(const XProfile&) const = default;
};

// Throws unless `address` is https, on x.com, www.x.com, twitter.com or
// www.twitter.com, and carries no user name or password. `kind` ("post" or
// "profile") names the address in the message.
void validate_x_url(const url::Url& address, std::string_view kind);

// The canonical address of a post given as a post URL or a bare numeric id
// (at least five digits): https://x.com/i/web/status/<id> or
// https://x.com/<username>/status/<id>, without port, query or fragment.
std::string canonical_x_post_url(std::string_view input);

// The post id of a status address on any host, or nothing.
std::optional<std::string> x_post_id_from_url(std::string_view text);

// A username (leading '@'s allowed) or a profile URL, with its tab when the
// URL has a second segment.
XProfile parse_x_profile(std::string_view input);

// Throws "invalid X username or profile URL: <input>" unless `candidate` is
// 1 to 15 ASCII letters, digits or '_' and not a reserved segment.
void validate_x_username(std::string_view candidate, std::string_view input);

// The timeline tab a word names; empty gives "posts".
std::string normalize_profile_tab(std::string_view text);

// The search address of a query and a result filter (top, latest, people,
// media or lists; any other filter is the top results).
std::string x_search_url(std::string_view query, std::string_view filter);

}  // namespace norva::sites::x
