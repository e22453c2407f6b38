#include "sites/xhs/page/note.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "sites/kit/page_diagnostics.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kNoteStatePoll{150};
constexpr double kLeastWaitSeconds = 0.2;
constexpr double kHistoryBackLeastSeconds = 1.5;
constexpr std::string_view kDispatchEscape =
    "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', keyCode: 27, which: 27, "
    "bubbles: true}))";
constexpr std::string_view kHistoryBack = "history.back(); return {ok: true};";
constexpr std::string_view kCloseFailed =
    "Note modal did not close after Escape, JS-dispatch Escape, and close-button attempts";

constexpr double kCommentProbeSeconds = 5.0;
constexpr double kLeastCommentSeconds = 2.0;
constexpr std::int64_t kCommentScrollPixels = 1200;
constexpr milliseconds kCommentRoundPause{500};
constexpr int kMostUnchangedRounds = 2;

void note_pause(milliseconds duration, std::stop_token stop) {
  kit::pause(duration, stop, "Xiaohongshu note wait cancelled");
}

// max(value, least); a value that is not a number counts as `least`.
double note_at_least(double value, double least) { return std::isnan(value) ? least : std::max(value, least); }

const cdp::PageSession& note_page(const XhsPageContext& context) {
  if (!context.page) throw Error("Xiaohongshu page context has no page session");
  return *context.page;
}

json closed_result(const XhsPageContext& context, std::string_view strategy, json state, std::stop_token stop) {
  set_shared_string(*context.shared_text, "");
  return json{{"ok", true},
              {"strategy", strategy},
              {"state", std::move(state)},
              {"url", xhs_current_url(context, std::move(stop))}};
}

std::size_t reply_count(const json& comment) {
  const auto it = comment.find("sub_comments");
  return it != comment.end() && it->is_array() ? it->size() : 0;
}

std::int64_t counted_items(const std::vector<json>& comments) {
  std::int64_t total = 0;
  for (const json& comment : comments) total += 1 + static_cast<std::int64_t>(reply_count(comment));
  return total;
}

}  // namespace

json wait_xhs_note_state(const XhsPageContext& context, double wait_seconds, bool open, std::stop_token stop) {
  const Deadline deadline = Deadline::in(std::chrono::duration<double>(note_at_least(wait_seconds, kLeastWaitSeconds)));
  json last = json::object();
  while (!deadline.expired()) {
    last = call_xhs_page_script(context, "noteOpen", std::nullopt, stop);
    if (kit::flag(last, "detail_ready") == open) return last;
    note_pause(kNoteStatePoll, stop);
  }
  if (last.empty()) return call_xhs_page_script(context, "noteOpen", std::nullopt, stop);
  return last;
}

json close_xhs_note(const XhsPageContext& context, double wait_seconds, std::stop_token stop) {
  const double wait = note_at_least(wait_seconds, kLeastWaitSeconds);
  const cdp::PageSession& page = note_page(context);
  json first = call_xhs_page_script(context, "noteOpen", std::nullopt, stop);
  if (!kit::flag(first, "detail_ready")) {
    set_shared_string(*context.shared_text, "");
    return json{{"ok", true}, {"strategy", "already_closed"}, {"state", std::move(first)}};
  }

  page.press_key("Escape", stop);
  json state = wait_xhs_note_state(context, wait, false, stop);
  if (!kit::flag(state, "detail_ready")) return closed_result(context, "escape", std::move(state), stop);

  try {
    page.run_paced_action(kDispatchEscape, stop);
  } catch (const Error&) {
    // A page that refuses the script event is left to the next strategy.
  }
  const json after_dispatch = wait_xhs_note_state(context, wait, false, stop);
  if (!kit::flag(after_dispatch, "detail_ready")) {
    return closed_result(context, "escape_dispatch", after_dispatch, stop);
  }

  const json probe = call_xhs_page_script(context, "closeNote", std::nullopt, stop);
  if (const auto button = kit::flag(probe, "ok") ? xhs_page_point(probe) : std::nullopt) {
    page.click_at(button->x, button->y, stop);
    state = wait_xhs_note_state(context, wait, false, stop);
    if (!kit::flag(state, "detail_ready")) {
      json result = closed_result(context, "close_button", std::move(state), stop);
      result["selector"] = kit::text(probe, "selector");
      return result;
    }
  }

  if (kit::flag(first, "on_detail_route")) {
    try {
      page.run_paced_action(kHistoryBack, stop);
    } catch (const Error&) {
      // Navigation may tear the script's context down mid-answer.
    }
    state = wait_xhs_note_state(context, std::max(wait, kHistoryBackLeastSeconds), false, stop);
    if (!kit::flag(state, "detail_ready")) return closed_result(context, "history_back", std::move(state), stop);
  }

  json failed{{"ok", false},
              {"strategy", "close_failed"},
              {"state", after_dispatch},
              {"url", xhs_current_url(context, stop)},
              {"error", kCloseFailed}};
  detect_xhs_block(context, failed, stop);
  return failed;
}

std::vector<json> limit_comments_to_budget(std::vector<json> comments, std::int64_t budget) {
  if (budget < 1) return comments;
  std::vector<json> kept;
  std::int64_t used = 0;
  for (json& comment : comments) {
    if (used >= budget) break;
    used += 1;
    if (comment.is_object()) {
      if (const auto replies = comment.find("sub_comments"); replies != comment.end() && replies->is_array()) {
        const std::int64_t room = budget - used;
        if (static_cast<std::int64_t>(replies->size()) > room) {
          replies->erase(replies->begin() + static_cast<std::ptrdiff_t>(std::max<std::int64_t>(room, 0)),
                         replies->end());
        }
        used += static_cast<std::int64_t>(replies->size());
      }
    }
    kept.push_back(std::move(comment));
  }
  return kept;
}

json xhs_scroll_in_note(const XhsPageContext& context, std::int64_t pixels, std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  return call_xhs_page_script(context, "scrollInNote", json{{"pixels", pixels}}, std::move(stop));
}

std::vector<json> xhs_read_comments(const XhsPageContext& context, std::int64_t max_comments, std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  std::vector<json> values = call_xhs_page_script_array(
      context, "comments", json{{"prefer_hot", true}, {"max_comments", max_comments}}, std::move(stop));
  std::erase_if(values, [](const json& value) { return !value.is_object(); });
  return values;
}

json load_xhs_comments(const XhsPageContext& context, std::int64_t max_comments, double timeout_seconds,
                       std::stop_token stop) {
  ensure_xhs_page(context, false, stop);
  std::optional<json> probe;
  try {
    ensure_xhs_page(context, false, stop);
    const auto probe_ms = static_cast<std::int64_t>(std::max(kCommentProbeSeconds, 0.5) * 1000);
    probe = call_xhs_page_script(context, "commentsWithWait",
                                 json{{"prefer_hot", true}, {"max_comments", 0}, {"timeout_ms", probe_ms}}, stop);
  } catch (const Error&) {
    // An unanswered probe leaves readiness to the comments actually read.
  }

  const Deadline deadline =
      Deadline::in(std::chrono::duration<double>(note_at_least(timeout_seconds, kLeastCommentSeconds)));
  std::int64_t previous = -1;
  int unchanged = 0;
  std::int64_t rounds = 0;
  std::string stop_reason;
  for (;;) {
    json area = json::object();
    try {
      area = call_xhs_page_script(context, "commentAreaState", std::nullopt, stop);
    } catch (const Error&) {
      // Read as an empty area.
    }
    const std::int64_t loaded = kit::integer(area, "loaded_total").value_or(0);
    const std::int64_t pending = kit::integer(area, "pending_show_more").value_or(0);
    const bool has_end = kit::flag(area, "has_end");
    if (max_comments > 0 && loaded >= max_comments) {
      stop_reason = "budget_reached";
      break;
    }
    if (pending == 0 && has_end) {
      if (loaded == previous) {
        stop_reason = "exhausted";
        break;
      }
      unchanged = 0;
    } else if (loaded == previous) {
      if (++unchanged > kMostUnchangedRounds) {
        stop_reason = "stalled";
        break;
      }
    } else {
      unchanged = 0;
    }
    if (deadline.expired()) {
      stop_reason = "timeout";
      break;
    }
    previous = loaded;
    ++rounds;
    if (pending > 0) {
      try {
        call_xhs_page_script(context, "expandCommentReplies", std::nullopt, stop);
      } catch (const Error&) {
        // The next round reads what the expansion managed.
      }
      note_pause(kCommentRoundPause, stop);
    }
    if (!has_end) {
      try {
        xhs_scroll_in_note(context, kCommentScrollPixels, stop);
      } catch (const Error&) {
        // Likewise.
      }
    }
    note_pause(kCommentRoundPause, stop);
  }

  std::vector<json> read;
  try {
    read = xhs_read_comments(context, 0, stop);
  } catch (const Error&) {
    // Nothing readable: an empty list.
  }
  const auto loaded_primary = static_cast<std::int64_t>(read.size());
  const std::int64_t loaded_total = counted_items(read);
  std::vector<json> kept = limit_comments_to_budget(std::move(read), max_comments);
  const std::int64_t returned_total = counted_items(kept);
  bool ready = loaded_total > 0;
  if (probe) {
    if (const auto it = probe->find("ready"); it != probe->end() && it->is_boolean()) ready = it->get<bool>();
  }
  return json{{"ok", true},
              {"comments", std::move(kept)},
              {"loaded_primary", loaded_primary},
              {"loaded_total", loaded_total},
              {"returned_total", returned_total},
              {"rounds", rounds},
              {"stop_reason", stop_reason},
              {"ready", ready}};
}

}  // namespace norva::sites::xhs
