#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Scanning one Douyin creator's profile and works grid on the run's tab.
namespace norva::sites::dy {

// Opens the profile `author` names (sec_uid or URL), confirms it, and
// collects the works grid's cards: with `num` (1..100) at least that many by
// scrolling, cut to `num`; without, the first visible screen. The
// collection ends at its deadline (`wait_seconds` clamped to 5..30 s), after
// four passes without growth, or once a works list the site refused has
// been refused again after one refresh. Answers {"ok": true, "profile"} or a
// failure object with `reason` (and `state`, plus `profile` for a refused or
// unloaded works list). A page-script failure once cards are held ends the
// scan with reason "collection_interrupted", `error` and the `profile` holding
// them; before that it throws, as a bad author and a profile answer that does
// not read as a profile do.
nlohmann::json scan_douyin_author(const cdp::PageSession& page, std::string_view author,
                                  std::optional<std::int64_t> num, double wait_seconds, std::stop_token stop);

}  // namespace norva::sites::dy
