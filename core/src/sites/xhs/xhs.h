#pragma once

#include <chrono>
#include <string_view>

// Xiaohongshu's addresses and the waits of the Xiaohongshu code.
namespace norva::sites::xhs {

inline constexpr std::string_view kXhsSiteId = "xhs";
// The web domain: a page is on the site when its host is this domain or lies
// below it.
inline constexpr std::string_view kXhsDomain = "xiaohongshu.com";
// The web origin that navigation targets and built addresses use.
inline constexpr std::string_view kXhsOrigin = "https://www.xiaohongshu.com";
// The domain of the site's short share links.
inline constexpr std::string_view kXhsShortLinkDomain = "xhslink.com";

// Every wait and pause of the Xiaohongshu code, in one place so that tests
// can shorten them.
struct XhsTiming {
  // How long xhs_login_state keeps asking while the sidebar is not rendered,
  // and the pause between two asks.
  std::chrono::milliseconds login_state_wait{6000};
  std::chrono::milliseconds login_state_poll{200};
  // The site guard's navigation to the explore page.
  std::chrono::milliseconds guard_navigation{15000};
};
XhsTiming& xhs_timing();

}  // namespace norva::sites::xhs
