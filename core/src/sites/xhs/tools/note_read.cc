#include "sites/xhs/tools/note_read.h"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "sites/kit/page_reply.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/note_media.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/tools/note_archive.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The open step reads the first images of a note unless its media are wanted.
constexpr std::uint64_t kReadStepImages = 12;
constexpr std::uint64_t kReadStepMediaImages = 100;
constexpr double kReadStepCommentSeconds = 30.0;

std::int64_t read_step_elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string read_step_trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

std::string read_step_ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

json top_comments_wait(const json& loaded) {
  return json{{"ready", kit::flag(loaded, "ready")},
              {"loaded_total", kit::integer(loaded, "loaded_total").value_or(0)},
              {"returned_total", kit::integer(loaded, "returned_total").value_or(0)},
              {"rounds", kit::integer(loaded, "rounds").value_or(0)},
              {"stop_reason", kit::optional_text(loaded, "stop_reason").value_or("")}};
}

// Stores the record of a read (or skipped) note in the run's archive.
void archive_read_note(const json& entry, const agent::ToolContext& context, std::string_view level,
                       bool background_download) {
  auto built = build_note_archive_record(entry, context.output_dir(), context.run_dir(), context.step(), level);
  if (!built) return;
  if (background_download) media_status_fields(built->second, "loading", std::nullopt);
  context.persist_note_archive(built->first, std::move(built->second));
}

NoteReadOptions read_step_options(const NoteReadRequest& request) {
  NoteReadOptions options;
  options.level = request.level;
  options.poster_url_fallback = request.card.cover_url;
  options.note_id_fallback = request.card.note_id;
  options.max_images = request.media_wanted ? kReadStepMediaImages : kReadStepImages;
  options.include_media = request.include_media;
  options.download_media = request.media_wanted;
  options.download_video_file = request.download_now;
  // The callers recognise and transcribe afterwards, as jobs of their own.
  options.ocr = false;
  options.transcribe_audio = false;
  return options;
}

}  // namespace

int processed_level_rank(std::string_view level) {
  const std::string lower = read_step_ascii_lower(level);
  if (lower == "deep") return 2;
  if (lower == "lite") return 1;
  return 0;
}

bool note_processed(const agent::ToolContext& context, std::string_view note_id, std::string_view level,
                    bool require_flag) {
  if (note_id.empty()) return false;
  bool processed = false;
  context.update_processed_notes([&](agent::ProcessedNotes& notes) {
    const auto it = notes.find(std::string(note_id));
    if (it == notes.end()) return;
    const auto& [stored_level, stored_flag] = it->second;
    processed = processed_level_rank(stored_level) >= processed_level_rank(level) && (!require_flag || stored_flag);
  });
  return processed;
}

void mark_note_processed(const agent::ToolContext& context, std::string_view note_id, std::string_view level,
                         bool flag) {
  if (note_id.empty()) return;
  context.update_processed_notes([&](agent::ProcessedNotes& notes) {
    const auto [it, inserted] = notes.try_emplace(std::string(note_id), std::string(level), flag);
    if (inserted) return;
    auto& [stored_level, stored_flag] = it->second;
    const int stored_rank = processed_level_rank(stored_level);
    const int new_rank = processed_level_rank(level);
    if (new_rank == stored_rank) {
      stored_flag = stored_flag || flag;
    } else if (new_rank > stored_rank) {
      stored_level = std::string(level);
      stored_flag = flag;
    }
  });
}

std::optional<std::string> xhs_note_id_from_link(std::string_view link) {
  std::string_view text = unicode::trim_white_space(link);
  text = text.substr(0, text.find_first_of("?#"));
  text = unicode::trim_white_space(text);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t at = 0; at + 1 < pieces.size(); ++at) {
    const std::string_view marker = pieces[at];
    if (marker != "explore" && marker != "discovery" && marker != "search_result") continue;
    std::size_t id_at = at + 1;
    // A discovery link names its note after "item": every such link would
    // otherwise read as the one note "item".
    if (marker == "discovery" && pieces[id_at] == "item") {
      if (id_at + 1 >= pieces.size()) continue;
      ++id_at;
    }
    const std::string_view id = unicode::trim_white_space(pieces[id_at]);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

void fill_entity_note_id(json& entity, const XhsNoteCard& card) {
  if (!entity.is_object()) return;
  if (const auto id = kit::optional_text(entity, "note_id"); id && !unicode::trim_white_space(*id).empty()) return;
  std::optional<std::string> found;
  if (std::string trimmed = read_step_trimmed(card.note_id); !trimmed.empty()) found = std::move(trimmed);
  if (!found) found = xhs_note_id_from_link(kit::optional_text(entity, "url").value_or(""));
  if (!found) found = xhs_note_id_from_link(kit::optional_text(entity, "link").value_or(""));
  if (!found) found = xhs_note_id_from_link(card.link);
  if (found) entity["note_id"] = std::move(*found);
}

void fill_entity_from_card(json& entity, const XhsNoteCard& card) {
  if (!entity.is_object()) return;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"title", &card.title},           {"author", &card.author}, {"author_id", &card.author_id},
      {"author_url", &card.author_url}, {"likes", &card.likes},   {"type", &card.type},
  };
  for (const auto& [key, value] : fields) {
    const std::string from_card = read_step_trimmed(*value);
    if (from_card.empty()) continue;
    const auto current = kit::optional_text(entity, key);
    if (current && !unicode::trim_white_space(*current).empty()) continue;
    entity[std::string(key)] = from_card;
  }
}

json skipped_card_entry(const XhsNoteCard& card, std::string_view reason, const XhsHistory& history,
                        const agent::ToolContext& context, std::string_view level) {
  const std::optional<HistoryEntry> known = history.get(card.note_id);
  json entity = known && known->entity ? *known->entity : xhs_note_card_to_json(card);
  json skipped{{"reason", reason}};
  if (known) {
    skipped["level"] = known->level;
    skipped["analysis_count"] = known->analysis_count;
    skipped["first_seen_at"] = known->first_seen_at;
    skipped["last_seen_at"] = known->last_seen_at;
  }
  json result{{"source_position", card.position}, {"skipped", std::move(skipped)}, {"entity", std::move(entity)}};
  if (result["entity"].is_object()) {
    archive_read_note(json{{"ok", true}, {"entity", result["entity"]}}, context, level, false);
  }
  return result;
}

json read_note_with_comments(const NoteReadRequest& request) {
  const XhsNoteCard& card = request.card;
  const agent::ToolContext& context = request.context;
  const std::stop_token stop = context.stop_token();
  const std::string& note_id = card.note_id;

  // Without an id nothing names the card to click, and reading would take
  // whatever note (or page) is open as this card's.
  if (unicode::trim_white_space(note_id).empty()) {
    return json{{"source_position", card.position},
                {"skipped", {{"reason", "note_id_missing"}}},
                {"entity", xhs_note_card_to_json(card)}};
  }

  const bool processed = note_processed(context, note_id, request.level, request.include_media);
  if (request.history &&
      request.history->is_analyzed(note_id, request.level, request.include_media, request.downloads_required,
                                   request.ocr, request.transcribe_audio, request.comment_limit) &&
      request.history->has_entity(note_id)) {
    mark_note_processed(context, note_id, request.level, request.include_media);
    return skipped_card_entry(card, processed ? "already_processed" : "already_analyzed", *request.history, context,
                              request.level);
  }

  json timing = json::object();
  const auto started = Clock::now();
  json entry;
  try {
    const json opened =
        open_xhs_note(request.page, std::nullopt, note_id,
                      std::chrono::duration<double>(xhs_timing().note_open_wait).count(), read_step_options(request),
                      stop);
    timing["read_ms"] = read_step_elapsed_ms(started);
    if (const auto perf = opened.find("perf"); perf != opened.end() && perf->is_object()) {
      for (const auto& [key, value] : perf->items()) timing[key] = value;
    }
    const bool ok = kit::flag(opened, "ok");
    json entity = opened.contains("entity") ? opened["entity"] : json(nullptr);
    fill_entity_note_id(entity, card);
    fill_entity_from_card(entity, card);
    if (entity.is_null()) entity = xhs_note_card_to_json(card);
    entry = json{{"source_position", card.position}, {"ok", ok}, {"entity", std::move(entity)}};
    if (!ok) {
      for (std::string_view key : {"error", "open"}) {
        if (const auto it = opened.find(key); it != opened.end()) entry[std::string(key)] = *it;
      }
      if (auto diagnosis = kit::page_ocr_text_fields(opened)) {
        kit::page_error_fields(entry, std::move(*diagnosis));
        kit::apply_block_markers(entry);
      }
    }
  } catch (const Error& error) {
    timing["read_ms"] = read_step_elapsed_ms(started);
    entry = json{{"source_position", card.position},
                 {"ok", false},
                 {"entity", xhs_note_card_to_json(card)},
                 {"error", error.what()}};
    detect_xhs_block(request.page, entry, stop);
  }

  if (block_reason(entry)) {
    entry["scan_perf"] = std::move(timing);
    return entry;
  }

  if (request.comment_limit >= 1) {
    const auto comments_started = Clock::now();
    try {
      const json loaded = load_xhs_comments(request.page, request.comment_limit, kReadStepCommentSeconds, stop);
      json& entity = entry["entity"];
      if (entity.is_object()) {
        const auto comments = loaded.find("comments");
        entity["top_comments"] =
            comments != loaded.end() && comments->is_array() ? *comments : json::array();
        entity["top_comments_wait"] = top_comments_wait(loaded);
      }
    } catch (const Error&) {
      // The note stands without its comments; comments_ms shows the attempt.
    }
    timing["comments_ms"] = read_step_elapsed_ms(comments_started);
  }

  mark_note_processed(context, note_id, request.level, request.include_media);

  if (entry["ok"] == true) {
    if (request.history && entry.contains("entity")) {
      request.history->record(entry["entity"], request.level, request.include_media);
    }
    archive_read_note(entry, context, request.level, request.background_download);
  }

  entry["scan_perf"] = std::move(timing);
  return entry;
}

}  // namespace norva::sites::xhs
