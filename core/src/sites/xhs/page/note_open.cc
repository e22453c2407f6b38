#include <chrono>
#include <cmath>
#include <utility>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/search.h"
#include "sites/kit/page_diagnostics.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The card script has scrolled the card into view; the page settles first.
constexpr std::chrono::milliseconds kBeforeClick{180};
constexpr double kLeastAttemptSeconds = 0.2;
constexpr double kLeastStaleCloseSeconds = 0.4;
constexpr int kMostStaleRetries = 2;
constexpr std::string_view kOverlayDidNotOpen =
    "Note overlay did not open after card-click attempts; site may be throttling or layout changed";

void card_pause(std::chrono::milliseconds duration, std::stop_token stop) {
  kit::pause(duration, stop, "Xiaohongshu card click cancelled");
}

double card_at_least(double value, double least) { return std::isnan(value) ? least : std::max(value, least); }

bool card_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

const cdp::PageSession& card_page(const XhsPageContext& context) {
  if (!context.page) throw Error("Xiaohongshu page context has no page session");
  return *context.page;
}

}  // namespace

json click_xhs_card(const XhsPageContext& context, const std::optional<std::string>& note_id,
                    std::optional<std::uint64_t> index, double wait_seconds, std::stop_token stop) {
  const std::vector<XhsNoteCard> cards = read_xhs_search_cards(context, stop);
  const XhsNoteCard* chosen = nullptr;
  const bool by_id = note_id && !note_id->empty();
  if (by_id) {
    for (const XhsNoteCard& card : cards) {
      if (card.note_id == *note_id) {
        chosen = &card;
        break;
      }
    }
  }
  if (!chosen && index && *index < cards.size()) chosen = &cards[static_cast<std::size_t>(*index)];
  if (!chosen) {
    json result{{"ok", false},
                {"url", xhs_current_url(context, stop)},
                {"strategy", "card_lookup_failed"},
                {"error", "card_not_found"}};
    detect_xhs_block(context, result, stop);
    return result;
  }

  const json target = xhs_note_card_to_json(*chosen);
  json args = json::object();
  if (!chosen->note_id.empty()) args["note_id"] = chosen->note_id;
  args["index"] = index ? json(*index) : json(chosen->position);

  const json first = call_xhs_page_script(context, "clickCard", args, stop);
  const std::optional<XhsPagePoint> first_point = kit::flag(first, "ok") ? xhs_page_point(first) : std::nullopt;
  if (!first_point) {
    json result{{"ok", false},
                {"target", target},
                {"url", xhs_current_url(context, stop)},
                {"state", first},
                {"strategy", "card_lookup_failed"},
                {"error", kit::optional_text(first, "error").value_or("card_not_found")}};
    detect_xhs_block(context, result, stop);
    return result;
  }
  set_shared_string(*context.shared_text, "");
  const double attempt_wait = card_at_least(wait_seconds * 0.5, kLeastAttemptSeconds);
  const std::string label = kit::optional_text(first, "target").value_or("cover");

  card_pause(kBeforeClick, stop);
  const json settled = call_xhs_page_script(context, "clickCard", args, stop);
  const XhsPagePoint point = (kit::flag(settled, "ok") ? xhs_page_point(settled) : std::nullopt).value_or(*first_point);
  card_page(context).click_at(point.x, point.y, stop);
  const json first_state = wait_xhs_note_state(context, attempt_wait, true, stop);
  if (kit::flag(first_state, "detail_ready")) {
    return json{{"ok", true},
                {"target", target},
                {"url", xhs_current_url(context, stop)},
                {"state", first_state},
                {"strategy", label + "_click"}};
  }

  const json retry = call_xhs_page_script(context, "clickCard", args, stop);
  if (const auto retry_point = kit::flag(retry, "ok") ? xhs_page_point(retry) : std::nullopt) {
    card_pause(kBeforeClick, stop);
    card_page(context).click_at(retry_point->x, retry_point->y, stop);
    const json second_state = wait_xhs_note_state(context, attempt_wait, true, stop);
    if (kit::flag(second_state, "detail_ready")) {
      return json{{"ok", true},
                  {"target", target},
                  {"url", xhs_current_url(context, stop)},
                  {"state", second_state},
                  {"strategy", "retry_" + kit::optional_text(retry, "target").value_or("card") + "_click"}};
    }
  }

  // The first wait's answer decides: a login wall seen then is the reason.
  const bool login_wall = kit::flag(first_state, "login_required");
  json result{{"ok", false},
              {"target", target},
              {"url", xhs_current_url(context, stop)},
              {"state", first_state},
              {"strategy", "card_click_failed"},
              {"error", login_wall ? std::string("login_required") : std::string(kOverlayDidNotOpen)}};
  if (!login_wall) detect_xhs_block(context, result, stop);
  return result;
}

json open_xhs_note(const XhsPageContext& context, std::optional<std::uint64_t> index,
                   const std::optional<std::string>& note_id, double wait_seconds, NoteReadOptions options,
                   std::stop_token stop) {
  const bool has_id = note_id && !note_id->empty();
  if (card_blank(options.note_id_fallback) && note_id && !card_blank(*note_id)) {
    options.note_id_fallback = std::string(unicode::trim_white_space(*note_id));
  }
  json perf = json::object();
  json open = nullptr;
  if (has_id || index) {
    const auto started = Clock::now();
    json clicked = click_xhs_card(context, note_id, index, wait_seconds, stop);
    int retries = 0;
    while (has_id && kit::flag(clicked, "ok") && retries < kMostStaleRetries) {
      const std::string opened = note_id_of_xhs_url(kit::optional_text(clicked, "url").value_or(""));
      if (opened.empty() || opened == *note_id) break;
      ++retries;
      try {
        close_xhs_note(context, card_at_least(wait_seconds * 0.5, kLeastStaleCloseSeconds), stop);
      } catch (const Error&) {
        // The next click shows whether the overlay went away.
      }
      clicked = click_xhs_card(context, note_id, index, wait_seconds, stop);
    }
    perf["open_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (retries > 0) perf["open_stale_retries"] = retries;
    if (const auto strategy = kit::optional_text(clicked, "strategy"); strategy && !strategy->empty()) {
      perf["open_strategy"] = *strategy;
    }
    if (!kit::flag(clicked, "ok")) {
      const auto error = kit::optional_text(clicked, "error");
      json result{{"ok", false}, {"open", clicked}, {"error", error.value_or("open_failed")}, {"perf", perf}};
      detect_xhs_block(context, result, stop);
      return result;
    }
    const json& card = clicked["target"];
    if (card_blank(options.poster_url_fallback)) {
      if (const auto cover = kit::optional_text(card, "cover_url"); cover && !card_blank(*cover)) {
        options.poster_url_fallback = *cover;
      }
    }
    if (card_blank(options.note_id_fallback)) {
      if (const auto id = kit::optional_text(card, "note_id"); id && !card_blank(*id)) options.note_id_fallback = *id;
    }
    open = std::move(clicked);
  }

  const XhsNote note = enrich_post_images(context, options, perf, wait_seconds, stop);
  json entity = xhs_note_to_json(note);
  if (has_id && !note.note_id.empty() && note.note_id != *note_id) {
    json result{{"ok", false},
                {"entity", std::move(entity)},
                {"open", std::move(open)},
                {"error", "stale_note: expected " + *note_id + ", got " + note.note_id},
                {"perf", std::move(perf)}};
    detect_xhs_block(context, result, stop);
    return result;
  }
  return json{{"ok", true}, {"entity", std::move(entity)}, {"open", std::move(open)}, {"perf", std::move(perf)}};
}

XhsNote extract_xhs_note_task(const NoteReadOptions& options, const XhsPageContext& context, double wait_seconds,
                              std::stop_token stop) {
  json timing = json::object();
  return enrich_post_images(context, options, timing, wait_seconds, std::move(stop));
}

std::vector<std::string> collect_xhs_carousel_images(const XhsPageContext& context, std::int64_t max_images,
                                                     std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  const json reply = call_xhs_page_script(context, "carouselImages", json{{"max_images", max_images}}, std::move(stop));
  std::vector<std::string> urls;
  const auto it = reply.find("image_urls");
  if (it == reply.end() || !it->is_array()) return urls;
  for (const json& value : *it) {
    if (value.is_string()) urls.push_back(value.get<std::string>());
  }
  return urls;
}

}  // namespace norva::sites::xhs
