#include "sites/xhs/tools/overlay_tools.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "sites/kit/page_reply.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/note_media.h"
#include "sites/xhs/tools/note_archive.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/tools/note_stats.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOverlayLevel = "lite";
constexpr std::int64_t kDefaultMaxComments = 20;

// The shared last-extracted slots by page. An entry lives as long as its
// page; expired ones are dropped whenever a context is handed out.
struct OverlaySlots {
  std::mutex mutex;
  // Guarded by mutex.
  std::map<const cdp::PageSession*,
           std::pair<std::weak_ptr<cdp::PageSession>, std::shared_ptr<media::image::SharedString>>>
      by_page;
};

OverlaySlots& overlay_slots() {
  static OverlaySlots slots;
  return slots;
}

// The tools' common state: the page context of the set's page.
class OverlayTool : public XhsDeclaredTool {
 public:
  OverlayTool(std::string_view name, const XhsToolState& state)
      : XhsDeclaredTool(name), page_(xhs_overlay_page_context(state.page)) {}

 protected:
  const XhsPageContext& page() const { return page_; }

 private:
  XhsPageContext page_;
};

// The tools that read a note also record it in the set's history and may
// describe its media with the run's model.
class OverlayReadingTool : public OverlayTool {
 public:
  OverlayReadingTool(std::string_view name, const XhsToolState& state)
      : OverlayTool(name, state), history_(state.history), vision_(state.vision) {}

 protected:
  // The page context of one call, with its media state when the read
  // options want media or a transcript.
  XhsPageContext call_page(const NoteReadOptions& options, const agent::ToolContext& context) const {
    XhsPageContext call = page();
    call.media = xhs_site_media_dir(context, vision_, options.include_media || options.download_media,
                                    options.transcribe_audio);
    return call;
  }
  // Records the read note in the history and, so that every note the run
  // read shows among its notes, in the run's note archive.
  void record(const json& entity, const NoteReadOptions& options, const agent::ToolContext& context) const {
    if (history_) history_->record(entity, kOverlayLevel, options.include_media);
    auto built = build_note_archive_record(json{{"ok", true}, {"entity", entity}}, context.output_dir(),
                                           context.run_dir(), context.step(), kOverlayLevel);
    if (built) context.persist_note_archive(built->first, std::move(built->second));
  }
  const std::shared_ptr<XhsHistory>& history() const { return history_; }

 private:
  std::shared_ptr<XhsHistory> history_;
  llm::LlmProviderHandle vision_;
};

class OpenNoteTool final : public OverlayTool {
 public:
  explicit OpenNoteTool(const XhsToolState& state) : OverlayTool("open_note", state) {}
  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    return agent::tool_result_json(click_xhs_card(page(), overlay_note_id(input), overlay_index(input),
                                                  overlay_wait_seconds(input, 4.0), context.stop_token()));
  }
};

class CloseNoteTool final : public OverlayTool {
 public:
  explicit CloseNoteTool(const XhsToolState& state) : OverlayTool("close_note", state) {}
  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    return agent::tool_result_json(close_xhs_note(page(), overlay_wait_seconds(input, 1.0), context.stop_token()));
  }
};

class ReadNoteTool final : public OverlayReadingTool {
 public:
  explicit ReadNoteTool(const XhsToolState& state) : OverlayReadingTool("read_note", state) {}
  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    const std::optional<std::string> note_id = overlay_note_id(input);
    const std::optional<std::uint64_t> index = overlay_index(input);
    const double wait = overlay_wait_seconds(input, 6.0);
    const NoteReadOptions options = note_read_options(input);
    const std::stop_token stop = context.stop_token();

    if (note_id && !unicode::trim_white_space(*note_id).empty() && history() &&
        history()->is_analyzed(*note_id, kOverlayLevel, options.include_media, options.download_media, options.ocr,
                               options.transcribe_audio, kTopCommentsBudget)) {
      const std::optional<HistoryEntry> entry = history()->get(*note_id);
      return agent::tool_result_json(json{{"ok", true},
                                          {"skipped", true},
                                          {"reason", "already_analyzed"},
                                          {"note_id", *note_id},
                                          {"requested_level", options.level},
                                          {"requested_include_media", options.include_media},
                                          {"requested_download_media", options.download_media},
                                          {"history", entry ? entry->to_json() : HistoryEntry{}.to_json()}});
    }

    const XhsPageContext call = call_page(options, context);
    json answer = open_xhs_note(call, index, note_id, wait, options, stop);
    if (kit::flag(answer, "ok") && answer.contains("entity")) {
      const auto started = Clock::now();
      load_note_top_comments(call, answer["entity"], stop);
      if (const auto perf = answer.find("perf"); perf != answer.end() && perf->is_object()) {
        (*perf)["comments_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      }
      record(answer["entity"], options, context);
    }
    if (answer.is_object()) {
      if (const auto perf = answer.find("perf"); perf != answer.end()) {
        json removed = std::move(*perf);
        answer.erase(perf);
        xhs_note_stats(context, "read.json", json{{"read", std::move(removed)}});
      }
    }
    return agent::tool_result_json(answer);
  }
};

class ExtractNoteTool final : public OverlayReadingTool {
 public:
  explicit ExtractNoteTool(const XhsToolState& state) : OverlayReadingTool("extract_note", state) {}
  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    const double wait = overlay_wait_seconds(input, 8.0);
    const NoteReadOptions options = note_read_options(input);
    const std::stop_token stop = context.stop_token();
    const XhsPageContext call = call_page(options, context);
    json entity = xhs_note_to_json(extract_xhs_note_task(options, call, wait, stop));
    load_note_top_comments(call, entity, stop);
    record(entity, options, context);
    return agent::tool_result_json(entity);
  }
};

class ExtractCommentsTool final : public OverlayTool {
 public:
  explicit ExtractCommentsTool(const XhsToolState& state) : OverlayTool("extract_comments", state) {}
  agent::ToolResult call(json input, const agent::ToolContext& context) override {
    const std::vector<json> comments = xhs_read_comments(page(), overlay_max_comments(input), context.stop_token());
    return agent::tool_result_json(json(comments));
  }
};

class PageStateTool final : public OverlayTool {
 public:
  explicit PageStateTool(const XhsToolState& state) : OverlayTool("page_state", state) {}
  agent::ToolResult call(json, const agent::ToolContext& context) override {
    return agent::tool_result_json(xhs_page_state(page(), context.stop_token()));
  }
};

template <typename Tool>
XhsToolMaker overlay_maker() {
  return [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> { return std::make_shared<Tool>(state); };
}

}  // namespace

XhsPageContext xhs_overlay_page_context(const std::shared_ptr<cdp::PageSession>& page) {
  XhsPageContext context;
  context.page = page;
  if (!page) return context;
  OverlaySlots& slots = overlay_slots();
  std::lock_guard lock(slots.mutex);
  std::erase_if(slots.by_page, [](const auto& item) { return item.second.first.expired(); });
  auto [it, inserted] = slots.by_page.try_emplace(page.get(), page, context.shared_text);
  context.shared_text = it->second.second;
  return context;
}

void load_note_top_comments(const XhsPageContext& context, json& entity, std::stop_token stop) {
  json loaded;
  try {
    loaded = load_xhs_comments(context, kTopCommentsBudget, kTopCommentsSeconds, std::move(stop));
  } catch (const Error&) {
    return;  // the note is returned and recorded without new comments
  }
  if (!entity.is_object()) return;
  const auto comments = loaded.is_object() ? loaded.find("comments") : loaded.end();
  entity["top_comments"] = comments != loaded.end() && comments->is_array() ? *comments : json::array();
}

std::optional<std::string> overlay_note_id(const json& input) {
  const auto it = input.is_object() ? input.find("note_id") : input.end();
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> overlay_index(const json& input) {
  const auto index = kit::integer(input, "index");
  if (!index || *index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*index);
}

double overlay_wait_seconds(const json& input, double fallback) {
  const auto it = input.is_object() ? input.find("wait_seconds") : input.end();
  if (it == input.end() || !it->is_number()) return fallback;
  const double value = it->get<double>();
  return std::isfinite(value) ? value : fallback;
}

std::int64_t overlay_max_comments(const json& input) {
  return kit::integer(input, "max_comments").value_or(kDefaultMaxComments);
}

void bind_xhs_overlay_tools() {
  bind_xhs_tool_slot("open_note", overlay_maker<OpenNoteTool>());
  bind_xhs_tool_slot("close_note", overlay_maker<CloseNoteTool>());
  bind_xhs_tool_slot("read_note", overlay_maker<ReadNoteTool>());
  bind_xhs_tool_slot("extract_note", overlay_maker<ExtractNoteTool>());
  bind_xhs_tool_slot("extract_comments", overlay_maker<ExtractCommentsTool>());
  bind_xhs_tool_slot("page_state", overlay_maker<PageStateTool>());
}

}  // namespace norva::sites::xhs
