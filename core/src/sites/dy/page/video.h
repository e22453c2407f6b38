#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Reading one Douyin work on the run's tab, and the two routines every
// Douyin page read shares: opening a URL unless the tab already shows it,
// and waiting until the page confirms whose page it is.
namespace norva::sites::dy {

// What `open_douyin_url` found and did: the URL the tab showed before (empty
// when it could not be read) and whether it navigated.
struct DouyinOpened {
  std::string previous_url;
  bool navigated = false;
};

// Navigates to `url` unless the tab already shows it (fragments ignored),
// clearing the page's resource timings first. Throws the page's error.
DouyinOpened open_douyin_url(const cdp::PageSession& page, std::string_view url, std::stop_token stop);

// Polls the state callable until the page answers `ok` with the expected
// identity under `key` (any non-empty text when `expected` is empty), says it
// is unavailable, or is blocked (a login wall only once it has lasted more
// than two whole seconds), and answers that state. A failed call on a page
// still connected is a document being replaced: it becomes the last state
// {"ok": false, "reason": "page_transition_in_progress", "error"} and polling
// goes on. At the deadline (timeout clamped to 0.5..330 s; not finite: 330)
// answers {"ok": false, "reason": "navigation_timeout", "expected_identity",
// "observed_url", "observed_state"}. Throws when the page is disconnected.
nlohmann::json wait_for_page_identity(const cdp::PageSession& page, std::string_view callable, std::string_view key,
                                      std::string_view expected, double timeout_seconds, const DouyinOpened& opened,
                                      std::stop_token stop);

// Reads the work `locator` names (id or URL): confirms the page, waits for a
// usable detail record (and briefly for an audio URL with `require_audio`),
// checks it and collects up to `num_comments` (at most 100) top-level
// comments with their replies. Answers {"ok": true, "entity"} or a failure
// object with `reason`; throws for a bad locator, a failing navigation or
// detail call, or a detail record that does not read as a work.
nlohmann::json read_douyin_video(const cdp::PageSession& page, std::string_view locator, double wait_seconds,
                                 std::uint64_t num_comments, bool require_audio, std::stop_token stop);

}  // namespace norva::sites::dy
