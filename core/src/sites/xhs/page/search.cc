#include "sites/xhs/page/search.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/page/filters.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

void search_pause(milliseconds duration, std::stop_token stop) {
  kit::pause(duration, stop, "Xiaohongshu search cancelled");
}

const cdp::PageSession& search_page(const XhsPageContext& context) {
  if (!context.page) throw Error("Xiaohongshu page context has no page session");
  return *context.page;
}

Deadline seconds_from_now(double seconds) {
  return Deadline::in(std::chrono::duration<double>(seconds));
}

json cards_json(const std::vector<XhsNoteCard>& cards) {
  json out = json::array();
  for (const XhsNoteCard& card : cards) out.push_back(xhs_note_card_to_json(card));
  return out;
}

json early_search_result(const std::string& query, std::string reason) {
  return json{{"ok", false}, {"query", query}, {"count", 0}, {"cards", json::array()}, {"reason", std::move(reason)}};
}

std::vector<XhsNoteCard> collect_search_cards(const XhsPageContext& context, std::uint64_t wanted,
                                              std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  std::vector<XhsNoteCard> cards = read_xhs_search_cards(context, stop);
  int stalls = 0;
  while (cards.size() < wanted) {
    const std::size_t previous = cards.size();
    search_pause(timing.feed_scroll_pause, stop);
    xhs_scroll_feed(context, false, stop);
    cards = wait_for_more_search_cards(context, previous, timing.more_cards_wait, stop);
    if (cards.size() > previous) {
      stalls = 0;
      continue;
    }
    xhs_scroll_feed(context, true, stop);
    cards = wait_for_more_search_cards(context, previous, timing.more_cards_wait, stop);
    if (cards.size() > previous) {
      stalls = 0;
      continue;
    }
    if (++stalls >= 3) break;
  }
  if (cards.size() > wanted) cards.resize(static_cast<std::size_t>(wanted));
  return cards;
}

}  // namespace

std::string normalize_search_keyword(std::string_view text) {
  return unicode::to_lower(unicode::collapse_white_space(text));
}

bool search_state_settled(const json& state, std::string_view keyword) {
  if (kit::flag(state, "security_verification") || kit::flag(state, "rate_limited")) return false;
  if (kit::text(state, "page_state") != "search_results") return false;
  const std::string wanted = normalize_search_keyword(keyword);
  if (!wanted.empty()) {
    const std::string input = normalize_search_keyword(kit::text(state, "input_keyword"));
    const std::string from_url = normalize_search_keyword(kit::text(state, "url_keyword"));
    if (!input.empty() && input != wanted) return false;
    if (!from_url.empty() && from_url != wanted) return false;
  }
  if (kit::unsigned_count(state, "card_count").value_or(0) > 0) return true;
  if (kit::flag(state, "loading")) return false;
  return kit::flag(state, "has_no_results");
}

std::optional<std::string> search_block_reason(const json& state) {
  if (kit::flag(state, "security_verification")) return "security_verification";
  if (kit::flag(state, "rate_limited")) return "rate_limited";
  return std::nullopt;
}

bool is_ai_search_state(const json& state) {
  return kit::text(state, "url").find("/search_result_ai") != std::string::npos;
}

std::string xhs_search_url(std::string_view keyword) {
  std::string url = std::string(kXhsOrigin) + "/search_result/?keyword=";
  for (const unsigned char byte : keyword) {
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      url.push_back(static_cast<char>(byte));
    } else {
      url += fmt::format("%{:02X}", byte);
    }
  }
  return url;
}

bool is_xhs_explore_url(std::string_view url) {
  if (!url_on_xhs_site(url)) return false;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/explore";
}

json wait_xhs_search_state(const XhsPageContext& context, std::string_view keyword, double wait_seconds,
                           std::stop_token stop) {
  const Deadline deadline = seconds_from_now(std::isfinite(wait_seconds) ? std::max(wait_seconds, 0.2) : 0.2);
  json last = json::object();
  while (!deadline.expired()) {
    last = call_xhs_page_script(context, "searchState", std::nullopt, stop);
    if (kit::flag(last, "security_verification") || kit::flag(last, "rate_limited") ||
        search_state_settled(last, keyword) || is_ai_search_state(last)) {
      return last;
    }
    search_pause(xhs_timing().search_state_poll, stop);
  }
  if (last.empty()) last = call_xhs_page_script(context, "searchState", std::nullopt, stop);
  return last;
}

json submit_xhs_search(const XhsPageContext& context, std::string_view keyword, double wait_seconds,
                       std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  const cdp::PageSession& page = search_page(context);
  const double least = std::chrono::duration<double>(timing.search_state_min_wait).count();
  const double wait = std::isfinite(wait_seconds) && wait_seconds > least ? wait_seconds : least;
  const auto settled_result = [&](std::string_view strategy, json state) {
    return json{{"ok", true}, {"strategy", strategy}, {"state", std::move(state)}, {"url", xhs_current_url(context, stop)}};
  };

  json input = call_xhs_page_script(context, "searchInput", std::nullopt, stop);
  if (!kit::flag(input, "ok")) {
    input["strategy"] = "search_input_unavailable";
    detect_xhs_block(context, input, stop);
    return input;
  }
  const auto box = input.find("input");
  if (const auto point = box != input.end() ? xhs_page_point(*box) : std::nullopt) {
    page.click_at(point->x, point->y, stop);
    search_pause(timing.search_step_pause, stop);
  }
  const json selection = call_xhs_page_script(context, "selectSearchInput", std::nullopt, stop);
  bool typed = false;
  if (kit::flag(selection, "ok")) {
    page.type_text(keyword, stop);
    search_pause(timing.search_step_pause, stop);
    const json state = call_xhs_page_script(context, "searchState", std::nullopt, stop);
    typed = normalize_search_keyword(kit::text(state, "input_keyword")) == normalize_search_keyword(keyword);
  }
  if (!typed) {
    const json set = call_xhs_page_script(context, "setSearchInput", json{{"query", keyword}}, stop);
    if (!kit::flag(set, "ok")) {
      json failed = {
          {"ok", false},
          {"strategy", "set_search_input_failed"},
          {"state", set},
          {"error", kit::optional_text(set, "error").value_or("Search input did not accept the requested keyword")}};
      detect_xhs_block(context, failed, stop);
      return failed;
    }
  }

  search_pause(timing.search_step_pause, stop);
  page.press_key("Enter", stop);
  json state = wait_xhs_search_state(context, keyword, wait, stop);
  if (search_state_settled(state, keyword)) {
    return settled_result(typed ? "click_input_type_enter" : "click_input_set_value_enter", std::move(state));
  }
  // The AI-search page has no submit button worth trying: its ranking differs.
  if (!is_ai_search_state(state)) {
    const json again = call_xhs_page_script(context, "searchInput", std::nullopt, stop);
    const auto submit = again.find("submit");
    if (submit != again.end() && submit->is_object() && json_f64_or(*submit, "x", 0) > 0 &&
        json_f64_or(*submit, "y", 0) > 0) {
      page.click_at(json_f64_or(*submit, "x", 0), json_f64_or(*submit, "y", 0), stop);
      state = wait_xhs_search_state(context, keyword, wait, stop);
      if (search_state_settled(state, keyword)) return settled_result("click_refreshed_search_button", std::move(state));
    }
  }
  if (const auto reason = search_block_reason(state)) {
    return json{{"ok", false}, {"strategy", "search_blocked"}, {"reason", *reason}, {"state", state},
                {"url", xhs_current_url(context, stop)}};
  }

  const json manual_state = state;
  json direct;
  if (kit::flag(state, "login_required")) {
    direct = json{{"ok", false}, {"skipped", "login_required"}};
  } else {
    bool navigated = true;
    try {
      page.navigate(xhs_search_url(keyword), timing.search_navigation, stop);
    } catch (const std::exception& e) {
      navigated = false;
      direct = json{{"ok", false}, {"error", e.what()}};
    }
    if (navigated) {
      state = wait_xhs_search_state(context, keyword, wait, stop);
      if (const auto reason = search_block_reason(state)) {
        return json{{"ok", false}, {"strategy", "search_blocked"}, {"reason", *reason},
                    {"manual_state", manual_state}, {"state", state}, {"url", xhs_current_url(context, stop)}};
      }
      if (search_state_settled(state, keyword)) {
        json result = settled_result("direct_search_result_navigation", std::move(state));
        result["recovered_from"] = "manual_submit_failed";
        result["manual_state"] = manual_state;
        return result;
      }
      direct = json{{"ok", false}, {"url", xhs_current_url(context, stop)}, {"state", state}};
    }
  }
  json failed = {
      {"ok", false},
      {"strategy", "all_search_submit_strategies_failed"},
      {"manual_state", manual_state},
      {"direct_navigation", std::move(direct)},
      {"state", state},
      {"url", xhs_current_url(context, stop)},
      {"error", kit::flag(state, "login_required") ? "login_required"
                                                    : "Search did not transition to a valid Xiaohongshu result page"},
  };
  detect_xhs_block(context, failed, stop);
  return failed;
}

std::vector<XhsNoteCard> read_xhs_search_cards(const XhsPageContext& context, std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  const std::vector<json> records = call_xhs_page_script_array(context, "searchCards", std::nullopt, stop);
  return xhs_note_cards_from_json(json(records));
}

json xhs_scroll_feed(const XhsPageContext& context, bool nudge_up, std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  return call_xhs_page_script(context, "scrollFeed", json{{"nudge_up", nudge_up}}, stop);
}

std::vector<XhsNoteCard> wait_for_more_search_cards(const XhsPageContext& context, std::size_t previous,
                                                    milliseconds timeout, std::stop_token stop) {
  const Deadline deadline = Deadline::in(timeout);
  while (true) {
    search_pause(xhs_timing().more_cards_poll, stop);
    std::vector<XhsNoteCard> cards = read_xhs_search_cards(context, stop);
    if (cards.size() > previous || deadline.expired()) return cards;
  }
}

json xhs_search(const XhsPageContext& context, const XhsSearchRequest& request, std::stop_token stop) {
  const std::string query(unicode::trim_white_space(request.query));
  if (query.empty()) throw Error("query is required");
  const XhsTiming& timing = xhs_timing();

  const std::string url = xhs_current_url(context, stop);
  if (url_on_xhs_site(url) && !is_xhs_explore_url(url)) {
    const json state = call_xhs_page_script(context, "searchState", std::nullopt, stop);
    if (const auto reason = search_block_reason(state)) {
      json early = early_search_result(query, *reason);
      early["state"] = state;
      return early;
    }
    search_page(context).navigate(std::string(kXhsOrigin) + "/explore",
                                  timing.guard_navigation, stop);
  }
  if (xhs_login_state(context, true, stop)) return early_search_result(query, "login_required");

  json submit = submit_xhs_search(context, query, request.wait_seconds, stop);
  const bool ok = kit::flag(submit, "ok");
  json filters = json::object();
  if (ok && request.filters) filters = apply_xhs_search_filters(context, *request.filters, request.wait_seconds, stop);

  std::vector<XhsNoteCard> cards;
  const std::uint64_t wanted = request.max_cards.value_or(0);
  if (ok) cards = wanted == 0 ? read_xhs_search_cards(context, stop) : collect_search_cards(context, wanted, stop);
  if (const auto state = submit.find("state"); state != submit.end() && state->is_object()) {
    state->erase("url_keyword");
  }
  std::string reason;
  if (!ok) {
    const auto given = submit.find("reason");
    if (given != submit.end()) {
      reason = given->is_string() ? given->get<std::string>() : "search_submit_failed";
    } else if (const auto error = submit.find("error"); error != submit.end() && error->is_string()) {
      reason = error->get<std::string>();
    } else {
      reason = "search_submit_failed";
    }
  } else if (cards.size() < wanted) {
    reason = "feed_exhausted";  // the feed stopped growing below the wanted count
  }
  json result = {
      {"ok", ok},
      {"query", query},
      {"submit", std::move(submit)},
      {"filters", std::move(filters)},
      {"url", xhs_current_url(context, stop)},
      {"count", cards.size()},
      {"cards", cards_json(cards)},
      {"reason", std::move(reason)},
  };
  if (!ok) detect_xhs_block(context, result, stop);
  return result;
}

}  // namespace norva::sites::xhs
