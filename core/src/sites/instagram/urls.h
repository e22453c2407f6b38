#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/url.h"

// Instagram addresses: user input (addresses, shortcodes, user names) turned
// into canonical post and profile addresses, the origin every accepted
// address must have, the sign-in pages, and whether a page was put back as
// it was. Pure: nothing here touches a page or the network.
namespace norva::sites::instagram {

// A shortcode ("AbC12", at least 5 of A-Z a-z 0-9 - _) becomes
// https://www.instagram.com/p/<code>/; an Instagram address naming a post or
// Reel keeps its host and path and loses its query and fragment. Throws
// "invalid Instagram post URL or shortcode: <input>", the origin error, or
// "Instagram post URL must identify a post or Reel".
std::string canonical_instagram_post_url(std::string_view text);

// The shortcode of /p/<code>, /reel/<code> or /<owner>/(p|reel)/<code>;
// nothing otherwise (the origin is not checked here).
std::optional<std::string> instagram_post_shortcode(std::string_view url);

// A user name ("@@Name.x" becomes /name.x/) or an Instagram address of one
// profile or its Reels tab (query and fragment dropped). Throws "invalid
// Instagram username or profile URL: <input>", the origin error, or
// "Instagram profile URL must identify one profile or its Reels tab".
std::string canonical_instagram_profile_url(std::string_view text);

// 1 or more of A-Z a-z 0-9 . _ and, in lower case, none of the 20 reserved
// route names (explore, reels, accounts, ...).
bool is_valid_instagram_username(std::string_view name);

// Throws "Instagram URL must use HTTPS on instagram.com without credentials"
// unless the address is https, on instagram.com or a subdomain, without user
// name or password.
void check_instagram_origin(const url::Url& url);

// The root page (the sign-in form of a signed-out visitor),
// /accounts/login and /accounts/emailsignup, trailing slashes ignored; false
// for text that is not an address.
bool is_instagram_login_url(std::string_view url);

// Whether the page is back where it was: the same address, no gate, a
// readable hydrated page of the same type, and the search query, profile and
// results of the origin reading (two pageState readings).
bool origin_restored(std::string_view origin_url, const nlohmann::json& origin_state, std::string_view current_url,
                     const nlohmann::json& current_state);

}  // namespace norva::sites::instagram
