#include "sites/xhs/tools/direct_open.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/note_media.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/note_archive.h"
#include "sites/xhs/tools/note_read.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDirectLevel = "deep";
constexpr auto kNoteNavigation = std::chrono::seconds(60);
constexpr double kDirectCommentSeconds = 30.0;
constexpr std::int64_t kDirectSettleMs = 800;
constexpr std::uint64_t kDirectImages = 12;
constexpr std::uint64_t kDirectMediaImages = 100;

std::int64_t direct_elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool direct_ascii_alnum(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// blank is "+", every other byte "%XX".
std::string direct_form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool direct_has_text(const json& object, std::string_view key) {
  return !unicode::trim_white_space(kit::text(object, key)).empty();
}

bool direct_note_has_content(const json& note) {
  if (direct_has_text(note, "title") || direct_has_text(note, "author") || direct_has_text(note, "content"))
    return true;
  if (const auto count = note.find("image_count");
      count != note.end() && count->is_number_integer() && kit::integer(note, "image_count").value_or(0) >= 1) {
    return true;
  }
  return kit::text(note, "type") == "video";
}

json direct_comments_wait(const json& loaded) {
  return json{{"ready", kit::flag(loaded, "ready")},
              {"loaded_total", kit::integer(loaded, "loaded_total").value_or(0)},
              {"returned_total", kit::integer(loaded, "returned_total").value_or(0)},
              {"rounds", kit::integer(loaded, "rounds").value_or(0)},
              {"stop_reason", kit::text(loaded, "stop_reason")}};
}

// The open report once the note's page is up: {ok, url, reason} with the
// block fields of a page that is neither the detail nor the login wall.
json direct_wait_for_detail(const XhsPageContext& page, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  const Deadline deadline = Deadline::in(std::max<Clock::duration>(timing.note_detail_wait, std::chrono::seconds(1)));
  json reply;
  for (;;) {
    reply = call_xhs_page_script(page, "pageState", std::nullopt, stop);
    if (kit::reports_login_required(reply) || kit::text(reply, "state") == "note_detail") break;
    if (deadline.expired()) break;
    kit::pause(timing.note_detail_poll, stop, "note detail wait cancelled");
  }
  const std::string url = xhs_current_url(page, stop);
  const bool login = kit::reports_login_required(reply);
  const bool detail = kit::text(reply, "state") == "note_detail";
  json report{
      {"ok", detail && !login}, {"url", url}, {"reason", login ? "login_required" : (detail ? "" : "not_note_detail")}};
  if (!detail && !login) detect_xhs_block(page, report, stop);
  return report;
}

NoteReadOptions direct_read_options(const NoteLocator& locator, const DirectReadSwitches& switches) {
  NoteReadOptions options;
  options.level = std::string(kDirectLevel);
  options.note_id_fallback = locator.note_id;
  options.settle_ms = kDirectSettleMs;
  options.max_images = switches.media_needed ? kDirectMediaImages : kDirectImages;
  options.carousel = false;
  options.include_media = switches.media_needed;
  // Images and the poster come down with the read whenever media are wanted,
  // so that they can be recognised; the video file only when it is not left
  // to a background download.
  options.download_media = switches.media_needed;
  options.download_video_file = switches.inline_download;
  options.ocr = false;
  options.transcribe_audio = false;
  return options;
}

}  // namespace

std::string xhs_direct_note_url(std::string_view note_id, std::string_view xsec_token) {
  const std::string_view id = unicode::trim_white_space(note_id);
  const std::string_view token = unicode::trim_white_space(xsec_token);
  if (!direct_ascii_alnum(id)) throw Error("note_id must be non-empty ASCII letters/digits");
  if (token.empty()) throw Error("xsec_token is required");
  return std::string(kXhsOrigin) + "/explore/" + std::string(id) + "?xsec_token=" + direct_form_encode(token) +
         "&xsec_source=pc_search";
}

json read_xhs_note_direct(const NoteLocator& locator, std::int64_t source_position, std::int64_t num_comments,
                          const DirectReadSwitches& switches, const DirectReadEnvironment& environment) {
  const auto started = Clock::now();
  const XhsPageContext& page = environment.page;
  const agent::ToolContext& context = environment.context;
  const std::stop_token stop = context.stop_token();
  const std::string note_id(unicode::trim_white_space(locator.note_id));
  json perf = json::object();

  // The open step: an error of its own, or the report of the page it reached.
  std::optional<json> report;
  std::optional<std::string> open_error;
  try {
    const std::string url = xhs_direct_note_url(note_id, locator.xsec_token);
    ensure_xhs_page(page, true, stop);
    // A note reached by its address is never the repeat of the one read before.
    set_shared_string(*page.shared_text, "");
    bool navigated = false;
    try {
      page.page->navigate(url, kNoteNavigation, stop);
      navigated = true;
    } catch (const Error& e) {
      json failed{{"ok", false}, {"reason", "navigation_failed"}, {"error", e.what()}};
      detect_xhs_block(page, failed, stop);
      report = std::move(failed);
    }
    // A failing page script or address read fails the open step itself.
    if (navigated) report = direct_wait_for_detail(page, stop);
  } catch (const Error& e) {
    report.reset();
    open_error = e.what();
  }
  perf["open_ms"] = direct_elapsed_ms(started);

  if (open_error) {
    json entry{{"source_position", source_position},
               {"ok", false},
               {"entity", {{"note_id", note_id}}},
               {"error", *open_error},
               {"scan_perf", perf}};
    detect_xhs_block(page, entry, stop);
    return entry;
  }
  const auto report_ok = report->find("ok");
  if (report_ok == report->end() || *report_ok != true) {
    const auto url = report->find("url");
    return json{{"source_position", source_position},
                {"ok", false},
                {"entity", {{"note_id", note_id}, {"url", url != report->end() ? *url : json(nullptr)}}},
                {"error", kit::optional_text(*report, "reason").value_or("direct_open_failed")},
                {"open", *report},
                {"scan_perf", perf}};
  }

  // Failures after the open keep the report and get the page diagnosis.
  const auto failed = [&](json entity, std::string error) {
    json entry{{"source_position", source_position}, {"ok", false},     {"entity", std::move(entity)},
               {"error", std::move(error)},          {"open", *report}, {"scan_perf", perf}};
    detect_xhs_block(page, entry, stop);
    return entry;
  };

  const auto extract_started = Clock::now();
  json note;
  try {
    const double wait = std::chrono::duration<double>(xhs_timing().direct_extract_wait).count();
    note = xhs_note_to_json(extract_xhs_note_task(direct_read_options(locator, switches), page, wait, stop));
    perf["extract_ms"] = direct_elapsed_ms(extract_started);
  } catch (const Error& e) {
    perf["extract_ms"] = direct_elapsed_ms(extract_started);
    return failed(json{{"note_id", note_id}, {"url", report->value("url", json(nullptr))}}, e.what());
  }

  const std::string extracted_id = kit::text(note, "note_id");
  if (extracted_id != note_id) {
    return failed(std::move(note), "stale_note: expected " + note_id + ", got " + extracted_id);
  }
  if (!direct_note_has_content(note)) return failed(std::move(note), "note_content_unavailable");

  if (num_comments >= 1) {
    const auto comments_started = Clock::now();
    try {
      const json loaded = load_xhs_comments(page, num_comments, kDirectCommentSeconds, stop);
      if (note.is_object()) {
        const auto comments = loaded.is_object() ? loaded.find("comments") : loaded.end();
        note["top_comments"] =
            loaded.is_object() && comments != loaded.end() && comments->is_array() ? *comments : json::array();
        note["top_comments_wait"] = direct_comments_wait(loaded.is_object() ? loaded : json::object());
      }
    } catch (const Error&) {
      // The note stands without comments; comments_ms shows the attempt.
    }
    perf["comments_ms"] = direct_elapsed_ms(comments_started);
  }

  mark_note_processed(context, note_id, kDirectLevel, false);
  if (environment.history) environment.history->record(note, kDirectLevel, false);
  json entry{{"source_position", source_position}, {"ok", true}, {"entity", std::move(note)}};
  // A video left to a background download is marked "loading" only by the
  // download's start, once it holds the note's claim (attach_note_media), so
  // no mark is ever left without a job to settle it.
  if (auto built =
          build_note_archive_record(entry, context.output_dir(), context.run_dir(), context.step(), kDirectLevel)) {
    context.persist_note_archive(built->first, std::move(built->second));
  }
  entry["scan_perf"] = std::move(perf);
  return entry;
}

}  // namespace norva::sites::xhs
