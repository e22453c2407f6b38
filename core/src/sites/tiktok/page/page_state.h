#pragma once

#include <stop_token>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Waiting for a usable TikTok page: pageState is read until the page is no
// longer blank, or shows a login wall or a challenge, or the wait runs out.
namespace norva::sites::tiktok {

// The wait read_tiktok_page_state allows for `seconds`: 330 for a value that
// is not finite, else `seconds` within 0.5..330.
double tiktok_page_state_wait(double seconds);

// Reads pageState (the tab must still be on TikTok; nothing navigates) every
// 500 ms. Returns the first state that is blocked (tiktok_state_blocked) or
// has `blank_or_throttled` false; at the deadline the last state read, or a
// synthetic one: {ok false, blank_or_throttled true, reason
// "waiting_for_tiktok"} before any read, {..., reason "detect_state_failed",
// error, url} after a failed read. A failed read on a live connection only
// counts as not yet; on a lost one it throws with the context "TikTok CDP
// transport closed while waiting for page".
nlohmann::json read_tiktok_page_state(const cdp::PageSession& page, double wait_seconds, std::stop_token stop);

}  // namespace norva::sites::tiktok
