#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/tiktok/page/urls.h"
#include "util/deadline.h"

// Confirming that a navigation arrived: the tab left the page it showed, is on
// TikTok, and the page scripts see the entity asked for (or a page that says
// why not). The wait only reads the page; deciding what a returned state
// means is its caller's work.
namespace norva::sites::tiktok {

// The judgement of one polling pass of the identity wait, kept apart from the
// polling so that its rules can be checked without a browser. It remembers
// when a login wall was first seen, which is why it is an object.
class TikTokIdentityJudge {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Poll, Accept, NavigationFailed };

  TikTokIdentityJudge(std::string identity_key, std::string expected_identity, TikTokOpening opening)
      : key_(std::move(identity_key)), expected_(std::move(expected_identity)), opening_(std::move(opening)) {}

  // Judges the pass whose last state is `state` while the tab shows `url`.
  Verdict judge(const nlohmann::json& state, std::string_view url, Clock::time_point now);

 private:
  bool identity_matches(const nlohmann::json& state) const;

  std::string key_;
  std::string expected_;
  TikTokOpening opening_;
  std::optional<Clock::time_point> login_seen_;
};

// The wait's allowance for `seconds`: 330 when not finite, else within 0.5..330.
double tiktok_identity_wait(double seconds);

// The time a site has to answer at all: by `by`, counted as `seconds` from
// the start of the step.
struct TikTokAnswerWait {
  Deadline by;
  double seconds = 0;
};
// An answer wait of `wait_seconds` (as tiktok_identity_wait holds it) from
// now, no later than this thread's command deadline cap.
TikTokAnswerWait tiktok_answer_wait(double wait_seconds);
// What a result says of a site that never answered: "TikTok did not answer
// within N s".
std::string tiktok_silent_site_message(double seconds);
// True for the identity wait's answer about a site that never answered.
bool tiktok_site_was_silent(const nlohmann::json& state);

// open_tiktok_url with every page command of the opening capped by
// `answer.by`. A tab stuck on a site that never answers makes the opening
// fail: that gives nullopt, except on a lost connection, which throws.
std::optional<TikTokOpening> open_tiktok_url_within(const cdp::PageSession& page, std::string_view url,
                                                    const TikTokAnswerWait& answer, std::stop_token stop);

// Polls the object callable `state_callable` (no arguments) and the tab's URL
// until the judge accepts the answer (returned unchanged), the tab shows a
// finished browser error page ({ok false, reason "navigation_failed",
// expected_identity, observed_url, observed_state}) or the wait runs out
// ({ok false, reason "navigation_timeout", expected_identity, observed_url,
// observed_state}). A failing call on a live page becomes the last state
// {ok false, reason "page_transition_in_progress", error}; on a lost
// connection the wait throws "TikTok CDP transport closed during page
// navigation" over the call's error.
// With `answer`, a tab that by `answer.by` has shown no TikTok page since the
// opening (the site does not answer; until it does, no page command outlives
// `answer.by`) ends the wait with {ok false, reason "navigation_timeout",
// expected_identity, error "TikTok did not answer within N s"}: no address,
// since it would be the browser's own error page or the page before.
nlohmann::json wait_for_tiktok_page_identity(const cdp::PageSession& page, std::string_view state_callable,
                                             std::string_view identity_key, std::string_view expected_identity,
                                             double timeout_seconds, const TikTokOpening& opening,
                                             std::stop_token stop,
                                             std::optional<TikTokAnswerWait> answer = std::nullopt);

}  // namespace norva::sites::tiktok
