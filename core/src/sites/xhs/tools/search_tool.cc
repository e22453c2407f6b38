#include "sites/xhs/tools/search_tool.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/tool_output_fit.h"
#include "agent/tools/tool_result.h"
#include "media/image/image_enrichment.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/page/filters.h"
#include "sites/xhs/page/search.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/scan_records.h"
#include "sites/xhs/tools/search_filters.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using SearchClock = std::chrono::steady_clock;

constexpr double kSearchSettleSeconds = 2.0;
constexpr double kSearchFilterSettleSeconds = 1.5;
constexpr std::int64_t kSearchDefaultNotes = 10;
constexpr std::int64_t kSearchBudgetSeconds = 720;
constexpr std::uint64_t kSearchStaleRounds = 3;
constexpr std::uint64_t kSearchFailureLimit = 3;
constexpr std::size_t kPreviewOcrChars = 1200;

std::shared_ptr<spdlog::logger> search_log() { return log::logger("norva_core::sites::xhs::tools"); }

std::uint64_t search_ms_since(SearchClock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SearchClock::now() - since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string search_url_or_empty(const XhsPageContext& page, std::stop_token stop) {
  try {
    return xhs_current_url(page, stop);
  } catch (const Error&) {
    return "";
  }
}

json search_text_or_null(const json& object, std::string_view key) {
  const std::string* text = kit::find_text(object, key);
  return text != nullptr ? json(*text) : json(nullptr);
}

const std::vector<std::string>& search_preview_properties() {
  static const std::vector<std::string> properties = {"author_url",       "cover_url",     "xsec_token",
                                                      "position",         "already_analyzed", "history_level",
                                                      "history_include_media"};
  return properties;
}

// One scroll of the results feed when the cursor has passed the cards shown,
// as the card collector scrolls: down, and when nothing arrives a nudge up
// and down again. The number of cards shown afterwards; a page that refuses
// the scroll counts as a feed that did not grow.
std::size_t scroll_search_feed_for_more(const XhsPageContext& page, std::size_t shown, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  try {
    kit::pause(timing.feed_scroll_pause, stop, "search cancelled");
    xhs_scroll_feed(page, false, stop);
    std::size_t now = wait_for_more_search_cards(page, shown, timing.more_cards_wait, stop).size();
    if (now > shown) return now;
    xhs_scroll_feed(page, true, stop);
    return wait_for_more_search_cards(page, shown, timing.more_cards_wait, stop).size();
  } catch (const Error& e) {
    search_log()->warn("search feed scroll failed error={}", e.what());
    return shown;
  }
}

std::string transcribe_description() {
  return "For opened video notes, download the video file and transcribe its audio: with the cloud speech service "
         "when the user is signed in to the hosted account, else with local Whisper small. Ignored in preview mode.";
}

}  // namespace

void append_search_debug_event(const agent::ToolContext& context, json event) {
  if (event.is_object()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    event["recorded_at_ms"] = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  // Beneath the run's guarded folder: a link planted at the name or a
  // folder of it is refused, not followed.
  const std::filesystem::path path = context.output_dir() / "stats" / "search.jsonl";
  try {
    fs::append_file(path, event.dump(-1, ' ', false, json::error_handler_t::replace) + '\n');
  } catch (const std::exception& e) {
    search_log()->warn("failed to append XHS search debug event path={} error={}", path.string(), e.what());
  }
}

std::string SearchTool::description() const {
  return "Xiaohongshu search — the single XHS search tool. Default (full scan): search → optional search filters → "
         "collect up to `num_notes` cards in page order (scrolling only if the first page is too small) → open each "
         "note and read its body + top comments → return one compact bundle (search results + selected cards + note "
         "bodies + comments). Pass `download_media=true` to download note images/videos into the run dir, include "
         "local paths, and emit a stable media_manifest_path. Pass `ocr=true` to OCR each opened note locally "
         "(PP-OCRv6 small) — every carousel image, or a video note's cover — and attach a per-note ocr_text; it "
         "downloads what it reads, but video files still require download_media. Pass `preview=true` for a fast "
         "cards-only pass that returns result cards (titles/likes/covers) without opening any note. Defaults to 10 "
         "notes; pass a larger `num_notes` to scan more (each note is opened, so latency scales with it). Prefer "
         "this for XHS topic/keyword research. Do not repeat the same search unless the previous one was clearly "
         "insufficient.";
}

json SearchTool::input_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}}},
        {"filters", filter_selection_schema()},
        {"num_notes",
         {{"type", "integer"},
          {"default", 10},
          {"minimum", 1},
          {"description",
           "Number of notes to read (body + top comments each). The first results page is used directly; only if it "
           "holds fewer than this does the feed scroll for more. Each note is opened, so latency scales with this. "
           "In preview mode, the number of cards to collect by scrolling."}}},
        {"num_comments",
         {{"type", "integer"},
          {"default", 5},
          {"minimum", 0},
          {"description",
           "Comments to load per note. Scrolls the comment area and expands reply threads to reach this many; "
           "replies count toward the total. Higher values add latency per note. Ignored in preview mode."}}},
        {"download_media",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "Download note images/videos into the command run_dir, include local_path fields in returned notes, and "
           "write a stable media_manifest.json surfaced by media_manifest_path. Ignored in preview mode."}}},
        {"ocr",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "Run local OCR (PP-OCRv6 small). Full scan: OCR each opened note — every carousel image, or a video "
           "note's cover — downloading what it reads (video files still require download_media); returned notes "
           "expose OCR for at most their first two cover-first images. Preview: OCR each card's cover image and "
           "attach its ocr_text. Full per-image ocr_text/ocr_ms and OCR diagnostics are kept in the artifact."}}},
        {"transcribe_audio", {{"type", "boolean"}, {"default", false}, {"description", transcribe_description()}}},
        {"preview",
         {{"type", "boolean"},
          {"default", false},
          {"description",
           "Fast cards-only mode: return result cards (titles/likes/covers) without opening notes or reading "
           "bodies/comments. Off by default (full scan)."}}}}},
      {"required", json::array({"query"})}};
}

std::optional<json> SearchTool::prepare_input(const json& input) const {
  return normalize_scan_options(input, true, always_download_media_, always_ocr_);
}

agent::ToolResult SearchTool::call(json input, const agent::ToolContext& context) {
  const auto query = input.is_object() ? input.find("query") : input.end();
  if (query == input.end() || !query->is_string()) throw Error("missing query");
  if (!page_) throw Error("search needs the run's browser page");
  return kit::flag(input, "preview") ? preview(input, context) : full_scan(input, context);
}

agent::ToolResult SearchTool::preview(const json& input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string query = input.at("query").get<std::string>();
  const auto filters = input.find("filters");
  const std::int64_t num_notes = std::max<std::int64_t>(get_i64_or(input, "num_notes", kSearchDefaultNotes), 1);
  const bool ocr = always_ocr_ || kit::flag(input, "ocr");
  if (ocr) warm_ocr_engine();
  XhsPageContext page;
  page.page = page_;

  json result;
  try {
    XhsSearchRequest request{.query = query, .max_cards = static_cast<std::uint64_t>(num_notes),
                             .wait_seconds = kSearchSettleSeconds};
    if (filters != input.end() && !filters->is_null()) request.filters = *filters;
    result = xhs_search(page, request, stop);
  } catch (const Error& e) {
    result = json{{"ok", false}, {"query", query}, {"reason", "search_failed"}, {"error", e.what()},
                  {"cards", json::array()}};
    detect_xhs_block(page, result, stop);
  }
  lift_page_diagnosis(result);
  if (result.is_object() && result.contains("cards") && history_) history_->mark_cards(result["cards"]);

  if (ocr && result.is_object() && result.contains("cards") && result["cards"].is_array()) {
    const std::uint64_t count = result["cards"].size();
    send_note_progress(context, kProgressOcr, kProgressItemStarted, std::nullopt, std::nullopt, 0, count);
    const media::MediaProcessor downloader = xhs_media_downloader(context.output_dir(), nullptr, preview_reach_);
    std::vector<json> cards(result["cards"].begin(), result["cards"].end());
    const auto started = SearchClock::now();
    const std::chrono::nanoseconds predict = media::image::ocr_cover_download_batch(
        cards, std::string(kXhsOrigin) + "/explore", downloader, stop);
    result["cards"] = json(std::move(cards));
    write_ocr_json(context, count, predict, SearchClock::now() - started);
    send_note_progress(context, kProgressOcr, kProgressFinished, std::nullopt, std::nullopt, count, count);
  }
  if (result.is_object() && result.contains("filters")) {
    if (auto block = search_filters_block(result["filters"])) {
      result["filters"] = std::move(*block);
    } else {
      result.erase("filters");
    }
  }
  if (!(result.is_object() && result.contains("ok") && result["ok"] == false)) {
    const std::size_t count = result.contains("cards") && result["cards"].is_array() ? result["cards"].size() : 0;
    const std::optional<std::string> artifact =
        write_scan_artifact(context, "xhs_search_preview_" + note_slug(query), result, "search",
                            fmt::format("Search preview: {} ({} cards)", query, count), "search_preview");
    for (const char* key : {"submit", "ok", "filters"}) result.erase(key);
    // A reason stays only when the feed had fewer cards than asked for.
    if (result.value("reason", std::string()).empty()) result.erase("reason");
    if (result.contains("cards") && result["cards"].is_array()) {
      for (json& card : result["cards"]) {
        if (!card.is_object()) continue;
        if (const auto text = card.find("ocr_text"); text != card.end() && text->is_string()) {
          *text = agent::truncate_chars(text->get_ref<const std::string&>(), kPreviewOcrChars);
        }
        if (const auto link = card.find("link"); link != card.end()) {
          json value = std::move(*link);
          card.erase("link");
          card["url"] = std::move(value);
        }
        retain_preview_card_keys(card);
      }
    }
    trim_note_properties(result, artifact, search_preview_properties());
  }
  hosted_login_guidance(*page_, result);
  return agent::tool_result_json(result);
}

agent::ToolResult SearchTool::full_scan(const json& input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string query = input.at("query").get<std::string>();
  std::optional<json> filters;
  if (const auto it = input.find("filters"); it != input.end() && !it->is_null()) filters = *it;
  const std::int64_t num_notes = std::max<std::int64_t>(get_i64_or(input, "num_notes", kSearchDefaultNotes), 1);
  const NoteScanFlags flags = note_scan_flags(input, always_download_media_, always_ocr_, context);
  NoteScanState state = begin_note_scan(context, flags, history_, vision_, static_cast<std::uint64_t>(num_notes),
                                        scan_comments_per_note(input));
  const std::map<std::string, HistoryEntry> history_at_start =
      history_ ? history_->entries_snapshot() : std::map<std::string, HistoryEntry>{};
  XhsPageContext page;
  page.page = page_;

  const auto run_search = [&](const std::optional<json>& with_filters) {
    json result;
    try {
      XhsSearchRequest request{.query = query, .filters = with_filters, .wait_seconds = kSearchSettleSeconds};
      result = xhs_search(page, request, stop);
    } catch (const Error& e) {
      result = json{{"ok", false}, {"reason", "search_failed"}, {"error", e.what()}};
      detect_xhs_block(page, result, stop);
    }
    return result;
  };

  json search = run_search(std::nullopt);
  if (!(search.is_object() && search.value("ok", json(false)) == true)) {
    const auto reason = search.is_object() ? search.find("reason") : search.end();
    const bool named = reason != search.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty();
    json result{{"ok", false},
                {"query", query},
                {"search", search},
                {"notes", json::array()},
                {"reason", named ? reason->get<std::string>() : std::string("search_failed")}};
    lift_page_diagnosis(result);
    assemble_scan_result(result);
    hosted_login_guidance(*page_, result);
    return agent::tool_result_json(result);
  }
  append_search_debug_event(context, {{"event", "search_ready"}, {"query", query}, {"url", search_url_or_empty(page, stop)}});

  json filters_state = json::object();
  if (filters) filters_state = apply_xhs_search_filters(page, *filters, kSearchFilterSettleSeconds, stop);

  const XhsTiming& timing = xhs_timing();
  const auto browse_started = SearchClock::now();
  const auto deadline = browse_started + timing.search_browse_budget;
  std::size_t cursor = 0;
  std::uint64_t stale_rounds = 0;
  std::uint64_t consecutive_failures = 0;
  bool recovery_spent = false;
  bool feed_exhausted = false;
  const auto elapsed = [&] { return search_ms_since(browse_started); };
  const auto stop_with = [&](std::string reason, std::optional<std::string> message) {
    state.stop_reason = std::move(reason);
    state.stop_message = std::move(message);
  };

  try {
    while (state.notes.size() < state.target) {
      if (SearchClock::now() >= deadline) {
        stop_with("search_timeout", fmt::format("search browse phase exceeded {}s", kSearchBudgetSeconds));
        append_search_debug_event(context, {{"event", "search_timeout"},
                                            {"elapsed_ms", elapsed()},
                                            {"timeout_seconds", kSearchBudgetSeconds},
                                            {"notes_attempted", state.notes.size()}});
        break;
      }
      const std::string url = search_url_or_empty(page, stop);
      if (url.find("/search_result") == std::string::npos) {
        stop_with("search_route_lost", "search left the results page");
        append_search_debug_event(context, {{"event", "search_route_lost"},
                                            {"elapsed_ms", elapsed()},
                                            {"url", url},
                                            {"notes_preserved", state.notes.size()}});
        break;
      }
      std::vector<XhsNoteCard> cards;
      try {
        cards = read_xhs_search_cards(page, stop);
      } catch (const Error& e) {
        const std::string error = e.what();
        const std::string failed_url = search_url_or_empty(page, stop);
        append_search_debug_event(context, {{"event", "search_page_read_failed"},
                                            {"elapsed_ms", elapsed()},
                                            {"url", failed_url},
                                            {"error", error},
                                            {"recovery_already_attempted", recovery_spent}});
        if (failed_url != "about:blank") {
          stop_with("search_page_read_failed", error);
          break;
        }
        if (recovery_spent) {
          stop_with("page_lost", error);
          break;
        }
        recovery_spent = true;
        const auto recovery_started = SearchClock::now();
        append_search_debug_event(
            context, {{"event", "search_recovery_started"}, {"elapsed_ms", elapsed()}, {"reason", "about_blank"}});
        std::optional<std::string> failure;
        json again;
        try {
          XhsSearchRequest request{.query = query, .filters = filters, .wait_seconds = kSearchSettleSeconds};
          again = xhs_search(page, request, stop);
          if (!(again.is_object() && again.value("ok", json(false)) == true)) {
            const auto reason = again.is_object() ? again.find("reason") : again.end();
            failure = reason != again.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty()
                          ? reason->get<std::string>()
                          : std::string("search_recovery_failed");
          }
        } catch (const Error& recovery_error) {
          failure = recovery_error.what();
        }
        if (failure) {
          append_search_debug_event(context, {{"event", "search_recovery_failed"},
                                              {"elapsed_ms", elapsed()},
                                              {"recovery_ms", search_ms_since(recovery_started)},
                                              {"url", search_url_or_empty(page, stop)},
                                              {"error", *failure}});
          stop_with("page_recovery_failed", *failure);
          break;
        }
        search = std::move(again);
        const auto new_filters = search.find("filters");
        filters_state = new_filters != search.end() && !new_filters->is_null() ? *new_filters : json::object();
        cursor = 0;
        stale_rounds = 0;
        append_search_debug_event(context, {{"event", "search_recovery_succeeded"},
                                            {"elapsed_ms", elapsed()},
                                            {"recovery_ms", search_ms_since(recovery_started)},
                                            {"url", search_url_or_empty(page, stop)},
                                            {"notes_preserved", state.notes.size()}});
        continue;
      }

      if (cursor >= cards.size()) {
        // The first page falls short of the target: the feed is scrolled for
        // more before each stale round, and only a feed that stopped growing
        // is checked for its end.
        if (stale_rounds < kSearchStaleRounds) {
          stale_rounds += 1;
          if (scroll_search_feed_for_more(page, cards.size(), stop) > cursor) continue;
          kit::pause(timing.search_card_poll, stop, "search cancelled");
          continue;
        }
        json probe{{"ok", false}};
        detect_xhs_block(page, probe, stop);
        const auto block = block_reason(probe);
        feed_exhausted = !block;
        if (block) {
          json marker = probe.contains("security_verification_marker") ? probe["security_verification_marker"]
                                                                        : probe.value("rate_limit_marker", json());
          stop_with(*block, marker.is_string() ? std::optional<std::string>(marker.get<std::string>()) : std::nullopt);
          append_search_debug_event(context, {{"event", "search_blocked"},
                                              {"elapsed_ms", elapsed()},
                                              {"reason", *block},
                                              {"url", search_url_or_empty(page, stop)},
                                              {"notes_attempted", state.notes.size()}});
        }
        break;
      }
      const XhsNoteCard card = cards[cursor];
      stale_rounds = 0;
      cursor += 1;
      const std::string key = card_key(card);
      if (!state.seen.insert(key).second) continue;
      state.selected.push_back(card);
      const StartedNote started = start_scan_note(state, context, card);

      const std::string url_before = search_url_or_empty(page, stop);
      append_search_debug_event(context, {{"event", "note_started"},
                                          {"elapsed_ms", started.chosen_at_ms},
                                          {"item_index", started.index},
                                          {"source_position", card.position},
                                          {"note_id", card.note_id},
                                          {"url", url_before}});
      const ScannedNote scanned = scan_one_note(state, page, context, card, started);
      const json& note = state.notes[scanned.position];
      const bool read = (note.contains("ok") && note["ok"] == true) || note.contains("skipped");
      consecutive_failures = read ? 0 : consecutive_failures + 1;
      const std::string url_after = search_url_or_empty(page, stop);
      const std::uint64_t now_ms = state.elapsed_ms();
      const auto ok = note.find("ok");
      json note_reason = search_text_or_null(note, "reason");
      if (!note.contains("reason")) note_reason = search_text_or_null(note, "error");
      const auto close_ok = scanned.close.is_object() ? scanned.close.find("ok") : scanned.close.end();
      append_search_debug_event(
          context, {{"event", "note_closed"},
                    {"elapsed_ms", elapsed()},
                    {"item_index", started.index},
                    {"note_id", card.note_id},
                    {"note_ok", ok != note.end() && ok->is_boolean() ? *ok : json(nullptr)},
                    {"note_reason", note_reason},
                    {"consecutive_failures", consecutive_failures},
                    {"total_ms", now_ms > started.chosen_at_ms ? now_ms - started.chosen_at_ms : 0},
                    {"close_ms", scanned.close_ms},
                    {"close_ok", close_ok != scanned.close.end() && close_ok->is_boolean() ? *close_ok : json(nullptr)},
                    {"close_strategy", search_text_or_null(scanned.close, "strategy")},
                    {"close_error", search_text_or_null(scanned.close, "error")},
                    {"url_before_note", url_before},
                    {"url_after_close", url_after}});
      if (scanned.block) {
        stop_with(*scanned.block, std::nullopt);
        break;
      }
      if (consecutive_failures >= kSearchFailureLimit) {
        stop_with("consecutive_note_failures",
                  fmt::format("{} consecutive notes failed to open or read", consecutive_failures));
        break;
      }
    }
  } catch (...) {
    join_pending_scan_jobs(state);
    throw;
  }

  FinishedNoteScan finished = finish_note_scan(state, context);
  if (search.contains("cards")) XhsHistory::already_analyzed(history_at_start, search["cards"]);

  json result{{"ok", state.stop_reason.empty()},
              {"query", query},
              {"search", search},
              {"notes", std::move(state.notes)},
              {"sampling",
               {{"num_notes", num_notes},
                {"selected", state.selected.size()},
                {"comments_per_note", state.comments_per_note},
                {"include_media", false},
                {"download_media", flags.needs_media},
                {"ocr", flags.ocr},
                {"transcribe_audio", flags.transcribe_audio}}},
              {"timing", {{"media", std::move(finished.timing_media)}}}};
  if (!state.stop_reason.empty()) result["reason"] = state.stop_reason;
  if (state.stop_message) result["error"] = *state.stop_message;
  // Fewer notes than asked for because the feed ran out is no failure, but
  // it is said: the notes read are all the feed held.
  if (feed_exhausted) result["feed_exhausted"] = true;
  lift_page_diagnosis(result);
  if (auto block = search_filters_block(filters_state)) result["filters"] = std::move(*block);
  for (auto it = finished.manifest_fields.begin(); it != finished.manifest_fields.end(); ++it) result[it.key()] = *it;

  const std::optional<std::string> artifact =
      write_scan_artifact(context, "xhs_search_" + note_slug(query), result, "search",
                          fmt::format("Search: {} ({} notes)", query, result["notes"].size()), "search");
  assemble_scan_result(result);
  trim_note_properties(result, artifact, trimmed_note_properties());
  return agent::tool_result_json(result);
}

void bind_xhs_search_tool() {
  bind_xhs_tool_slot("search", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<SearchTool>(state);
  });
}

}  // namespace norva::sites::xhs
