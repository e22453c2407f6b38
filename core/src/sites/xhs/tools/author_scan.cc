#include "sites/xhs/tools/author_scan.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/tools/tool_result.h"
#include "media/image/image_enrichment.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/profile_tool.h"
#include "sites/xhs/tools/scan_records.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace author_scan_detail {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kGridScrollPixels = 900;
constexpr std::uint64_t kGridStallReadings = 3;

std::string url_or_empty(const XhsPageContext& page, std::stop_token stop) {
  try {
    return xhs_current_url(page, stop);
  } catch (const Error&) {
    return "";
  }
}

std::vector<XhsNoteCard> cards_of(const std::vector<json>& answer) {
  std::vector<XhsNoteCard> cards;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (auto card = xhs_note_card_from_json(answer[i], static_cast<std::int64_t>(i))) cards.push_back(std::move(*card));
  }
  return cards;
}

json flag_property(std::string_view description) {
  return {{"type", "boolean"}, {"default", false}, {"description", description}};
}

bool ascii_alnum(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string timeout_message(std::chrono::milliseconds budget) {
  return fmt::format("author scan browse phase exceeded {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(budget).count());
}

}  // namespace author_scan_detail

using nlohmann::json;

std::string author_scan_author_id(const json& input) {
  const auto it = input.is_object() ? input.find("author_id") : input.end();
  if (it == input.end() || !it->is_string()) throw Error("missing author_id");
  const std::string_view id = unicode::trim_white_space(it->get_ref<const std::string&>());
  if (id.empty()) throw Error("missing author_id");
  if (!author_scan_detail::ascii_alnum(id)) throw Error("author_id must be non-empty ASCII letters/digits");
  return std::string(id);
}

json open_xhs_profile(const XhsPageContext& page, std::string_view author_id, std::chrono::milliseconds wait,
                      std::stop_token stop) {
  if (author_id.empty()) throw Error("author id is required");
  bool signed_out = false;
  try {
    signed_out = xhs_login_state(page, true, stop);
  } catch (const Error& e) {
    json outcome{{"ok", false}, {"reason", "page_access_failed"}, {"error", e.what()}};
    detect_xhs_block(page, outcome, stop);
    return outcome;
  }
  if (signed_out) return json{{"ok", false}, {"url", author_scan_detail::url_or_empty(page, stop)}, {"reason", "login_required"}};

  const XhsTiming& timing = xhs_timing();
  const std::string address = std::string(kXhsOrigin) + "/user/profile/" + std::string(author_id);
  try {
    page.page->navigate(address, timing.profile_navigation, stop);
  } catch (const Error& e) {
    json outcome{{"ok", false}, {"reason", "navigation_failed"}, {"error", e.what()}};
    detect_xhs_block(page, outcome, stop);
    return outcome;
  }

  const auto deadline = author_scan_detail::Clock::now() + std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(1));
  json state;
  bool login_required = false;
  for (;;) {
    state = call_xhs_page_script(page, "pageState", std::nullopt, stop);
    login_required = kit::flag(state, "login_required");
    if (kit::text(state, "state") == "profile_page" || login_required ||
        author_scan_detail::Clock::now() >= deadline) {
      break;
    }
    kit::pause(timing.profile_page_poll, stop, "author profile wait cancelled");
  }
  const bool ok = kit::text(state, "state") == "profile_page";
  json outcome{{"ok", ok},
               {"url", xhs_current_url(page, stop)},
               {"reason", ok ? "" : (login_required ? "login_required" : "not_profile_page")}};
  if (!ok && !login_required) detect_xhs_block(page, outcome, stop);
  return outcome;
}

ProfileCards collect_profile_cards(const XhsPageContext& page, std::optional<std::uint64_t> target,
                                   std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  ProfileCards out;
  if (!target) {
    out.cards = author_scan_detail::cards_of(call_xhs_page_script_array(page, "profileCards", std::nullopt, stop));
    return out;
  }
  std::set<std::string> seen;
  std::uint64_t stalls = 0;
  for (;;) {
    bool added = false;
    for (XhsNoteCard& card : author_scan_detail::cards_of(call_xhs_page_script_array(page, "profileCards", std::nullopt, stop))) {
      if (!seen.insert(card_key(card)).second) continue;
      out.cards.push_back(std::move(card));
      added = true;
      if (out.cards.size() >= *target) return out;
    }
    stalls = added ? 0 : stalls + 1;
    if (stalls >= author_scan_detail::kGridStallReadings) {
      out.grid_exhausted = true;
      return out;
    }
    // A grid that keeps growing would keep the tab here without end.
    if (author_scan_detail::Clock::now() >= deadline) {
      out.budget_spent = true;
      return out;
    }
    page.page->scroll_by(author_scan_detail::kGridScrollPixels, stop);
    kit::pause(xhs_timing().author_grid_scroll_pause, stop, "author card collection cancelled");
  }
}

ProfileHeader read_xhs_profile_header(const XhsPageContext& page, const std::string& opened_url,
                                      std::optional<std::uint64_t> target,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const json info = call_xhs_page_script(page, "profileInfo", std::nullopt, stop);
  ProfileCards collected = collect_profile_cards(page, target, deadline, stop);
  ProfileHeader header;
  header.profile = xhs_author_header_from_info(info, opened_url);
  header.profile.note_cards = std::move(collected.cards);
  header.budget_spent = collected.budget_spent;
  header.grid_exhausted = collected.grid_exhausted;
  return header;
}

std::string AuthorScanTool::description() const {
  return "Xiaohongshu author/creator scan: open an author's profile page by id → read the author header (display "
         "name, xhs id, avatar url, bio, IP location, gender when shown, official-verification/认证 status when "
         "present, follower/following/liked-&-collected counts) → collect their note summary cards in page order "
         "(pass `num_notes` to scroll the grid for more, omit for just the first screen) → open each collected note "
         "and read its body + top comments (like `search`; latency scales with the card count). Pass `ocr=true` to "
         "OCR each opened note locally (PP-OCRv6 small) — every carousel image, or a video note's cover — and attach "
         "a per-note ocr_text; it downloads what it reads, but video files still require download_media. Pass "
         "`preview=true` for a fast cards-only pass that returns the note cards (titles/likes/covers) without "
         "opening any note. Use this for creator research — it's like `search` but scoped to one author instead of "
         "a query.";
}

json AuthorScanTool::input_schema() const {
  return {
      {"type", "object"},
      {"required", json::array({"author_id"})},
      {"properties",
       {{"author_id",
         {{"type", "string"}, {"description", "Xiaohongshu user id — the trailing segment of /user/profile/<id>."}}},
        {"num_notes",
         {{"type", "integer"},
          {"minimum", 1},
          {"description",
           "Collect at least this many note cards, scrolling the profile grid (lazy-loaded). Omit for the first "
           "screen only."}}},
        {"num_comments",
         {{"type", "integer"},
          {"default", 5},
          {"minimum", 0},
          {"description",
           "Comments to load per note. Scrolls the comment area and expands reply threads to reach this many; "
           "replies count toward the total. Higher values add latency per note. Ignored in preview mode."}}},
        {"preview",
         author_scan_detail::flag_property("Fast cards-only mode: return the note cards (titles/likes/covers) without opening "
                               "notes or reading bodies/comments. Off by default (full scan: each note opened for "
                               "its body + top comments).")},
        {"download_media",
         author_scan_detail::flag_property("Download each note's images/videos into the run dir, include local_path fields, and "
                               "emit a stable media_manifest_path. Ignored in preview mode.")},
        {"ocr",
         author_scan_detail::flag_property("Run local OCR (PP-OCRv6 small) on each opened note — every carousel image, or a "
                               "video note's cover — retaining per-image ocr_text in the artifact and returning at "
                               "most the first two cover-first image texts per note. Downloads what it reads on its "
                               "own; video files still require download_media. In preview mode, OCRs each note "
                               "card's cover instead.")},
        {"transcribe_audio",
         author_scan_detail::flag_property("For opened video notes, download the video file and transcribe its audio: with the "
                               "cloud speech service when signed in to the hosted account, else with local Whisper "
                               "small. Ignored in preview mode.")}}}};
}

std::optional<json> AuthorScanTool::prepare_input(const json& input) const {
  return normalize_scan_options(input, false, always_download_media_, always_ocr_);
}

agent::ToolResult AuthorScanTool::call(json input, const agent::ToolContext& context) {
  // The id goes into the address of the signed-in tab: it is checked before
  // any page action.
  const std::string author_id = author_scan_author_id(input);
  if (!page_) throw Error("author_scan needs the run's browser page");
  const std::stop_token stop = context.stop_token();
  const XhsTiming& timing = xhs_timing();

  const bool preview = kit::flag(input, "preview");
  NoteScanFlags flags;
  if (preview) {
    flags.ocr = always_ocr_ || kit::flag(input, "ocr");
  } else {
    flags = note_scan_flags(input, always_download_media_, always_ocr_, context);
  }
  std::optional<std::uint64_t> target;
  if (const std::int64_t wanted = get_i64_or(input, "num_notes", 0); wanted >= 1) {
    target = static_cast<std::uint64_t>(wanted);
  }
  const std::int64_t comments_per_note = preview ? 0 : scan_comments_per_note(input);
  NoteScanState state = begin_note_scan(context, flags, history_, nullptr, 0, comments_per_note);
  const std::map<std::string, HistoryEntry> history_at_start =
      history_ ? history_->entries_snapshot() : std::map<std::string, HistoryEntry>{};
  XhsPageContext page;
  page.page = page_;

  const json opened = open_xhs_profile(page, author_id, timing.profile_page_wait, stop);
  if (!(opened.contains("ok") && opened["ok"] == true)) {
    const std::string reason = kit::text(opened, "reason");
    json failure{{"ok", false},
                 {"author_id", author_id},
                 {"notes", json::array()},
                 {"reason", reason.empty() ? std::string("open_profile_failed") : reason}};
    kit::attach_xhs_page_diagnostics(failure, opened);
    hosted_login_guidance(*page_, failure);
    return agent::tool_result_json(failure);
  }

  // One budget for the browse phase, card collection and note reading alike.
  const auto deadline = author_scan_detail::Clock::now() + timing.author_browse_budget;
  const auto stop_on_budget = [&] {
    state.stop_reason = "author_scan_timeout";
    state.stop_message = author_scan_detail::timeout_message(timing.author_browse_budget);
  };
  ProfileHeader header =
      read_xhs_profile_header(page, kit::text(opened, "url"), target, deadline, stop);
  if (header.budget_spent) stop_on_budget();
  const std::vector<XhsNoteCard> cards = header.profile.note_cards;
  json profile = xhs_author_profile_json(header.profile);
  XhsHistory::already_analyzed(history_at_start, profile["note_cards"]);

  FinishedNoteScan finished;
  if (preview) {
    if (flags.ocr && profile["note_cards"].is_array()) {
      const std::uint64_t count = profile["note_cards"].size();
      send_note_progress(context, kProgressOcr, kProgressItemStarted, std::nullopt, std::nullopt, 0, count);
      const media::MediaProcessor downloader = xhs_media_downloader(context.output_dir(), nullptr);
      std::vector<json> covers(profile["note_cards"].begin(), profile["note_cards"].end());
      const auto started = author_scan_detail::Clock::now();
      const std::chrono::nanoseconds predict =
          media::image::ocr_cover_download_batch(covers, std::string(kXhsOrigin) + "/explore", downloader, stop);
      profile["note_cards"] = json(std::move(covers));
      write_ocr_json(context, count, predict, author_scan_detail::Clock::now() - started);
      send_note_progress(context, kProgressOcr, kProgressFinished, std::nullopt, std::nullopt, count, count);
    }
  } else {
    state.target = cards.size();
    state.progress.total = cards.size();
    try {
      for (const XhsNoteCard& card : cards) {
        if (!state.stop_reason.empty()) break;
        if (author_scan_detail::Clock::now() >= deadline) {
          stop_on_budget();
          break;
        }
        const StartedNote started = start_scan_note(state, context, card);
        const ScannedNote scanned = scan_one_note(state, page, context, card, started);
        if (scanned.block) state.stop_reason = *scanned.block;
      }
    } catch (...) {
      join_pending_scan_jobs(state);
      throw;
    }
    finished = finish_note_scan(state, context);
  }

  json record{{"ok", state.stop_reason.empty()},
              {"author_id", author_id},
              {"profile", std::move(profile)},
              {"notes", preview ? json::array() : std::move(state.notes)},
              {"sampling",
               {{"num_notes", target ? json(*target) : json(nullptr)},
                {"collected", cards.size()},
                {"preview", preview},
                {"comments_per_note", comments_per_note},
                {"download_media", flags.needs_media},
                {"ocr", flags.ocr},
                {"transcribe_audio", flags.transcribe_audio}}},
              {"timing", {{"media", std::move(finished.timing_media)}}}};
  if (!state.stop_reason.empty()) {
    record["reason"] = state.stop_reason;
  } else if (header.grid_exhausted) {
    record["reason"] = "feed_exhausted";  // fewer notes than num_notes: the author has no more
  }
  if (state.stop_message) record["error"] = *state.stop_message;
  lift_page_diagnosis(record);
  for (auto it = finished.manifest_fields.begin(); it != finished.manifest_fields.end(); ++it) {
    record[it.key()] = *it;
  }

  const std::string shown_name = header.profile.display_name.empty() ? author_id : header.profile.display_name;
  const std::optional<std::string> artifact =
      write_scan_artifact(context, "xhs_author_scan_" + note_slug(author_id), record, "author_scan",
                          fmt::format("Author scan: {} ({} notes)", shown_name, cards.size()), "author_scan");
  assemble_scan_result(record);
  trim_note_properties(record, artifact, trimmed_note_properties());
  return agent::tool_result_json(record);
}

void bind_xhs_author_scan_tool() {
  bind_xhs_tool_slot("author_scan", [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> {
    return std::make_shared<AuthorScanTool>(state);
  });
}

}  // namespace norva::sites::xhs
