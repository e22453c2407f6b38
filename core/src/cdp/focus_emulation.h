#pragma once

#include <string>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "cdp/browser_connection.h"
#include "cdp/raw_cdp_client.h"

// Every tab norva works in is a background tab: the user may be working in the
// same browser, and activating a tab (Page.bringToFront) would take their focus.
// A background tab is a hidden page, though, and a hidden page runs no rendering
// steps: no scroll events, no IntersectionObserver callbacks, no animation
// frames, and its timers are throttled to about one a second. Sites load the
// next part of a list when a sentinel scrolls into view, so in a hidden tab
// their lists never grow. Two things make a background tab run as a visible
// one: focus emulation (its page is visible and focused to its scripts; it
// holds across navigations, also those that move the tab to a new renderer)
// and a screencast (PageSession::keep_drawn: the browser draws the tab, without
// which the page stops producing frames soon after loading). The tab opener
// does both, right after attaching.
namespace norva::cdp {

// The Target.createTarget parameters of a tab norva opens: blank (it is
// navigated once attached) and in the background.
nlohmann::json background_tab_params();

// Sends Emulation.setFocusEmulationEnabled {"enabled": true} on `session_id`.
// A browser that refuses it (an old one, a hosted one) leaves the tab hidden
// and the work goes on: the failure is logged once per browser connection and
// reported as false. Throws only Cancelled.
bool emulate_page_focus(const BrowserConnection& connection, const RawCdpClient& client,
                        const std::string& session_id, std::stop_token stop);

}  // namespace norva::cdp
