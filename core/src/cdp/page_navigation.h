#pragma once

#include <string>
#include <string_view>

namespace norva::cdp {

// Only web pages and the blank page may be opened: page content steering the
// agent must not make the browser open local files, browser-internal pages or
// script URLs.
bool is_navigable_url(std::string_view url);
// Throws Error "navigation to <url> refused: only http, https and about:blank
// can be opened" for any other URL.
void require_navigable_url(std::string_view url);

// Whether the page's document.readyState satisfies the wanted state (compared
// after ASCII lower-casing): load/complete need "complete",
// domcontentloaded/interactive accept "interactive" too; anything else never.
bool ready_state_satisfied(std::string_view wanted, std::string_view current);

// Seconds as the DOM-ready error prints them: plain decimal, no exponent, no
// fractional part when whole (15, 2.5, -1).
std::string format_timeout_secs(double secs);

}  // namespace norva::cdp
