#include "sites/dy/page/search_submit.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sites/dy/page/douyin_page.h"
#include "sites/kit/page_reply.h"
#include "sites/dy/page/timing.h"
#include "sites/dy/urls.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::dy {
namespace {

bool is_path_segment_byte(unsigned char byte) {
  if (byte <= 0x20 || byte >= 0x7F) return false;
  switch (byte) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '^':
    case '`':
    case '{':
    case '}':
    case '/':
    case '%':
    case '\\':
      return false;
    default:
      return true;
  }
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_path_segment_byte(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

nlohmann::json synthetic_search_state(std::string_view reason, std::string_view query, const cdp::PageSession& page,
                                      const nlohmann::json& last, std::stop_token stop) {
  return {{"ok", false},
          {"reason", reason},
          {"query", query},
          {"observed_url", kDouyinPage.url_or_empty(page, std::move(stop))},
          {"observed_state", last}};
}

// An outcome that also carries the tab's URL, read once the outcome is known.
nlohmann::json outcome_with_url(const cdp::PageSession& page, bool ok, std::string_view strategy,
                                const nlohmann::json& state, std::stop_token stop) {
  nlohmann::json result = {{"ok", ok}, {"strategy", strategy}, {"state", state}};
  result["url"] = kDouyinPage.current_url(page, std::move(stop));
  return result;
}

}  // namespace

std::optional<std::pair<double, double>> dy_owned_point(const nlohmann::json& box) {
  if (!kit::flag(box, "hit_owned")) return std::nullopt;
  const auto x = kit::finite_number(box, "x");
  const auto y = kit::finite_number(box, "y");
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

std::string dy_search_url(std::string_view query) {
  return std::string(kDouyinOrigin) + "/search/" + encode_path_segment(query) + "?type=general";
}

bool dy_search_ready(const nlohmann::json& state) {
  if (kit::flag(state, "blank_or_throttled") || !kit::flag(state, "query_in_url")) return false;
  if (kit::unsigned_count(state, "card_count").value_or(0) > 0) return true;
  return kit::flag(state, "has_no_results");
}

std::optional<std::string> dy_blocked_reason(const nlohmann::json& state) {
  if (kit::flag(state, "challenge_required")) return "challenge_required";
  if (kit::flag(state, "login_required")) return "login_required";
  const std::string reason = kit::text(state, "reason");
  if (reason == "search_navigation_timeout" || reason == "navigation_timeout") return reason;
  return std::nullopt;
}

nlohmann::json dy_wait_for_search_transition(const cdp::PageSession& page, std::string_view query,
                                             double timeout_seconds, std::stop_token stop) {
  const double seconds = std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, 0.5, 330.0) : 330.0;
  const Deadline deadline =
      Deadline::in(std::chrono::duration<double>(seconds)).capped_by(cdp::command_deadline_cap());
  const DyTiming& timing = dy_timing();
  nlohmann::json last = nlohmann::json::object();
  int settled = 0;
  // No page command outlives the wait by more than the grace; the last look
  // after it gets its own short deadline.
  std::optional<cdp::CommandDeadlineScope> cap(std::in_place, cdp::wait_command_cap(deadline));
  while (!deadline.expired()) {
    nlohmann::json state;
    try {
      state = kDouyinPage.call_object(page, "searchState", nlohmann::json{{"query", query}}, stop);
    } catch (const Error& e) {
      if (page.is_disconnected()) throw;
      kit::pause(timing.transition_retry, stop, "Douyin search cancelled");
      state = {{"ok", false}, {"reason", "search_transition_in_progress"}, {"error", e.what()}};
    }
    last = state;
    if (dy_search_ready(state) || dy_blocked_reason(state)) return state;
    const bool complete = kit::text_is(state, "ready_state", "complete");
    if (complete && !kit::flag(state, "blank_or_throttled") && !kit::flag(state, "query_in_url")) {
      if (++settled > 9) return synthetic_search_state("search_navigation_rejected", query, page, last, stop);
    } else {
      settled = 0;
    }
    kit::pause(timing.transition_poll, stop, "Douyin search cancelled");
  }
  cap.reset();
  const cdp::CommandDeadlineScope last_look(Deadline::in(cdp::kLastLookDeadline));
  return synthetic_search_state("search_navigation_timeout", query, page, last, stop);
}

nlohmann::json dy_submit_search(const cdp::PageSession& page, std::string_view query, double wait_seconds,
                                std::stop_token stop) {
  const DyTiming& timing = dy_timing();
  const double least = std::chrono::duration<double>(timing.min_transition_wait).count();
  const double transition = std::isfinite(wait_seconds) ? std::max(wait_seconds, least) : 330.0;

  kDouyinPage.navigate(page, dy_search_url(query), stop);
  nlohmann::json state = dy_wait_for_search_transition(page, query, transition, stop);
  if (dy_search_ready(state)) return outcome_with_url(page, true, "direct_search_url", state, stop);
  if (dy_blocked_reason(state)) {
    nlohmann::json result = outcome_with_url(page, false, "direct_search_url", state, stop);
    result["error"] = kit::optional_text(state, "reason").value_or("search_navigation_failed");
    return result;
  }

  // The direct URL was turned away: use the site's own search box.
  const nlohmann::json located = kDouyinPage.call_object(page, "searchInput", std::nullopt, stop);
  if (!kit::flag(located, "ok")) {
    return {{"ok", false},
            {"strategy", "search_input_unavailable"},
            {"state", located},
            {"error", kit::text(located, "error")}};
  }
  const nlohmann::json* input_box = kit::member(located, "input");
  if (const auto point = input_box != nullptr ? dy_owned_point(*input_box) : std::nullopt) {
    page.click_at(point->first, point->second, stop);
    kit::pause(timing.search_step_pause, stop, "Douyin search cancelled");
  }
  bool typed = false;
  const nlohmann::json selected = kDouyinPage.call_object(page, "selectSearchInput", std::nullopt, stop);
  if (kit::flag(selected, "ok")) {
    page.type_text(query, stop);
    kit::pause(timing.search_step_pause, stop, "Douyin search cancelled");
    const nlohmann::json reread = kDouyinPage.call_object(page, "searchInput", std::nullopt, stop);
    const std::optional<std::string> value = kit::optional_text(reread, "value");
    typed = value && unicode::trim_white_space(*value) == unicode::trim_white_space(query);
  }
  if (!typed) {
    const nlohmann::json filled = kDouyinPage.call_object(page, "setSearchInput", nlohmann::json{{"query", query}}, stop);
    if (!kit::flag(filled, "ok")) {
      return {{"ok", false},
              {"strategy", "set_search_input_failed"},
              {"state", filled},
              {"error", kit::text(filled, "error")}};
    }
  }
  page.press_key("Enter", stop);
  const nlohmann::json after_enter = dy_wait_for_search_transition(page, query, transition, stop);
  if (dy_search_ready(after_enter)) {
    return outcome_with_url(page, true, typed ? "input_type_enter" : "input_set_value_enter", after_enter, stop);
  }

  const nlohmann::json again = kDouyinPage.call_object(page, "searchInput", std::nullopt, stop);
  const nlohmann::json* submit_box = kit::member(again, "submit");
  const auto button = submit_box != nullptr ? dy_owned_point(*submit_box) : std::nullopt;
  if (button && button->first > 0 && button->second > 0) {
    page.click_at(button->first, button->second, stop);
    state = dy_wait_for_search_transition(page, query, transition, stop);
    if (dy_search_ready(state)) return outcome_with_url(page, true, "search_button_click", state, stop);
  }

  nlohmann::json result = outcome_with_url(page, false, "manual_submit_failed", after_enter, stop);
  if (kit::flag(after_enter, "challenge_required")) {
    result["error"] = "challenge_required";
  } else if (kit::flag(after_enter, "login_required")) {
    result["error"] = "login_required";
  } else if (kit::flag(after_enter, "blank_or_throttled")) {
    result["error"] = "blank_or_throttled";
  } else {
    result["error"] = "Search did not transition to a Douyin result page";
  }
  return result;
}

}  // namespace norva::sites::dy
