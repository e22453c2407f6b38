#include "sites/tiktok/page/identity.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/states.h"
#include "sites/tiktok/page/timing.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/text.h"

namespace norva::sites::tiktok {
namespace {

constexpr std::string_view kBrowserErrorScheme = "chrome-error://";

}  // namespace

bool TikTokIdentityJudge::identity_matches(const nlohmann::json& state) const {
  const std::string observed = kit::text(state, key_);
  if (expected_.empty()) return !observed.empty();
  return text::equals_ignore_case(observed, expected_);
}

TikTokIdentityJudge::Verdict TikTokIdentityJudge::judge(const nlohmann::json& state, std::string_view url,
                                                        Clock::time_point now) {
  const bool left = tiktok_left_previous_url(opening_, url);
  // An error page is final only once it has loaded.
  if (left && url.size() >= kBrowserErrorScheme.size() && url.starts_with(kBrowserErrorScheme) &&
      kit::text_is(state, "ready_state", "complete")) {
    return Verdict::NavigationFailed;
  }
  // The old page, or a page off TikTok, is not judged: the login timer stands.
  if (!left || !tiktok_parse_site_url(url)) return Verdict::Poll;
  if (kit::flag(state, "ok") && identity_matches(state)) return Verdict::Accept;
  if (kit::flag(state, "unavailable") && kit::text_is(state, "ready_state", "complete")) return Verdict::Accept;
  if (kit::flag(state, "login_required")) {
    // A login wall often flashes while the page hydrates; only one that
    // stays is reported.
    if (!login_seen_) login_seen_ = now;
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(now - *login_seen_);
    return shown >= tiktok_timing().login_wall_persistence ? Verdict::Accept : Verdict::Poll;
  }
  if (tiktok_state_blocked(state)) return Verdict::Accept;
  login_seen_.reset();
  return Verdict::Poll;
}

double tiktok_identity_wait(double seconds) {
  if (!std::isfinite(seconds)) return 330.0;
  return std::clamp(seconds, 0.5, 330.0);
}

TikTokAnswerWait tiktok_answer_wait(double wait_seconds) {
  const double seconds = tiktok_identity_wait(wait_seconds);
  return {Deadline::in(std::chrono::duration<double>(seconds)).capped_by(cdp::command_deadline_cap()), seconds};
}

std::string tiktok_silent_site_message(double seconds) {
  return fmt::format("TikTok did not answer within {:g} s", seconds);
}

bool tiktok_site_was_silent(const nlohmann::json& state) {
  return kit::text_is(state, "reason", "navigation_timeout") && !kit::text(state, "error").empty() &&
         !state.contains("observed_url");
}

std::optional<TikTokOpening> open_tiktok_url_within(const cdp::PageSession& page, std::string_view url,
                                                    const TikTokAnswerWait& answer, std::stop_token stop) {
  try {
    const cdp::CommandDeadlineScope cap(answer.by);
    return open_tiktok_url(page, url, std::move(stop));
  } catch (const Error&) {
    if (page.is_disconnected()) throw;
    return std::nullopt;
  }
}

nlohmann::json wait_for_tiktok_page_identity(const cdp::PageSession& page, std::string_view state_callable,
                                             std::string_view identity_key, std::string_view expected_identity,
                                             double timeout_seconds, const TikTokOpening& opening,
                                             std::stop_token stop, std::optional<TikTokAnswerWait> answer) {
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(tiktok_identity_wait(timeout_seconds)))
                                .capped_by(cdp::command_deadline_cap());
  TikTokIdentityJudge judge(std::string(identity_key), std::string(expected_identity), opening);
  const TikTokTiming& timing = tiktok_timing();
  const auto pause = [&stop](std::chrono::milliseconds duration) {
    kit::pause(duration, stop, "waiting for the TikTok page cancelled");
  };
  nlohmann::json last = nlohmann::json::object();
  // No page command outlives the wait by more than the grace; the last look
  // after it gets its own short deadline.
  std::optional<cdp::CommandDeadlineScope> cap(std::in_place, cdp::wait_command_cap(deadline));
  bool answered = false;
  while (!deadline.expired()) {
    // Until the site answers, no page command outlives the time it has to.
    std::optional<cdp::CommandDeadlineScope> answer_cap;
    if (answer && !answered) answer_cap.emplace(answer->by);
    try {
      last = kTikTokPage.call_object(page, state_callable, std::nullopt, stop);
    } catch (Error& e) {
      if (page.is_disconnected()) {
        e.add_context("TikTok CDP transport closed during page navigation");
        throw;
      }
      pause(timing.identity_failed_call_pause);
      last = {{"ok", false}, {"reason", "page_transition_in_progress"}, {"error", kit::outermost_message(e)}};
    }
    const std::string url = kTikTokPage.url_or_empty(page, stop);
    // A TikTok page is an answer, and so is a finished error page: the
    // navigation ended, and the judgement below says how.
    const bool error_page = url.starts_with(kBrowserErrorScheme) && kit::text_is(last, "ready_state", "complete");
    if (tiktok_left_previous_url(opening, url) && (tiktok_parse_site_url(url) || error_page)) answered = true;
    if (answer && !answered && answer->by.expired()) {
      return {{"ok", false},
              {"reason", "navigation_timeout"},
              {"expected_identity", expected_identity},
              {"error", tiktok_silent_site_message(answer->seconds)}};
    }
    switch (judge.judge(last, url, TikTokIdentityJudge::Clock::now())) {
      case TikTokIdentityJudge::Verdict::Accept:
        return last;
      case TikTokIdentityJudge::Verdict::NavigationFailed:
        return {{"ok", false},
                {"reason", "navigation_failed"},
                {"expected_identity", expected_identity},
                {"observed_url", url},
                {"observed_state", last}};
      case TikTokIdentityJudge::Verdict::Poll:
        break;
    }
    pause(timing.identity_poll);
  }
  if (answer && !answered) {
    return {{"ok", false},
            {"reason", "navigation_timeout"},
            {"expected_identity", expected_identity},
            {"error", tiktok_silent_site_message(answer->seconds)}};
  }
  cap.reset();
  const cdp::CommandDeadlineScope last_look(Deadline::in(cdp::kLastLookDeadline));
  return {{"ok", false},
          {"reason", "navigation_timeout"},
          {"expected_identity", expected_identity},
          {"observed_url", kTikTokPage.url_or_empty(page, stop)},
          {"observed_state", last}};
}

}  // namespace norva::sites::tiktok
