#include "sites/xhs/tools/browse_tools.h"

#include <utility>
#include <vector>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/entities.h"
#include "sites/xhs/page.h"
#include "sites/xhs/page/albums.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/search.h"
#include "sites/xhs/tools/note_scan.h"
#include "sites/xhs/xhs.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

XhsPageContext browse_page(const std::shared_ptr<cdp::PageSession>& page, std::string_view tool) {
  if (!page) throw Error(std::string(tool) + " needs the run's browser page");
  XhsPageContext context;
  context.page = page;
  return context;
}

template <typename Tool>
XhsToolMaker browse_maker() {
  return [](const XhsToolState& state) -> std::shared_ptr<agent::AgentTool> { return std::make_shared<Tool>(state); };
}

}  // namespace

std::optional<std::string> browse_album_name(const json& input) {
  const auto it = input.is_object() ? input.find("album") : input.end();
  if (it == input.end() || !it->is_string()) return std::nullopt;
  std::string name(unicode::trim_white_space(it->get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::uint64_t> browse_album_limit(const json& input) {
  const std::optional<std::int64_t> value = kit::integer(input, "num_notes");
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::int64_t browse_scroll_pixels(const json& input) { return kit::integer(input, "pixels").value_or(400); }

std::int64_t browse_max_images(const json& input) { return kit::integer(input, "max_images").value_or(12); }

agent::ToolResult ExtractSearchCardsTool::call(json, const agent::ToolContext& context) {
  const XhsPageContext page = browse_page(page_, "extract_search_cards");
  json cards = json::array();
  for (const XhsNoteCard& card : read_xhs_search_cards(page, context.stop_token())) {
    cards.push_back(xhs_note_card_to_json(card));
  }
  if (history_) history_->mark_cards(cards);
  return agent::tool_result_json(cards);
}

agent::ToolResult AlbumsTool::call(json, const agent::ToolContext& context) {
  json result = list_xhs_albums(browse_page(page_, "albums"), context.stop_token());
  hosted_login_guidance(*page_, result);
  return agent::tool_result_json(result);
}

agent::ToolResult AlbumTool::call(json input, const agent::ToolContext& context) {
  const std::optional<std::string> name = browse_album_name(input);
  if (!name) throw Error("missing album");
  json result = open_xhs_album(browse_page(page_, "album"), *name, browse_album_limit(input), context.stop_token());
  hosted_login_guidance(*page_, result);
  return agent::tool_result_json(result);
}

std::string ScrollInNoteTool::description() const {
  return "Scroll the currently open note's detail panel by `pixels` (positive = down). Use this to bring more "
         "comments or note body into view before re-extracting.";
}

json ScrollInNoteTool::input_schema() const {
  return {{"type", "object"}, {"properties", {{"pixels", {{"type", "integer"}, {"default", 400}}}}}};
}

agent::ToolResult ScrollInNoteTool::call(json input, const agent::ToolContext& context) {
  return agent::tool_result_json(
      xhs_scroll_in_note(browse_page(page_, "scroll_in_note"), browse_scroll_pixels(input), context.stop_token()));
}

std::string CollectCarouselImagesTool::description() const {
  return "Collect image URLs from the carousel of the currently open note. Requires the note detail modal to be "
         "open (use open_note first).";
}

json CollectCarouselImagesTool::input_schema() const {
  return {{"type", "object"},
          {"properties", {{"max_images", {{"type", "integer"}, {"default", 12}, {"minimum", 1}}}}}};
}

agent::ToolResult CollectCarouselImagesTool::call(json input, const agent::ToolContext& context) {
  const std::vector<std::string> urls = collect_xhs_carousel_images(
      browse_page(page_, "collect_carousel_images"), browse_max_images(input), context.stop_token());
  return agent::tool_result_json(json(urls));
}

agent::ToolResult WaitForRateLimitTool::call(json, const agent::ToolContext& context) {
  const std::int64_t seconds = crypto::random_int(300, 360);
  if (!sleep_for(xhs_timing().rate_limit_second * seconds, context.stop_token())) {
    throw Cancelled("wait_for_rate_limit cancelled");
  }
  return agent::tool_result_json(
      json{{"rate_limit_wait_complete", true},
           {"waited_seconds", seconds},
           {"message",
            "Cooldown finished. Re-run the original tool once. If it still returns reason:rate_limited, call "
            "wait_for_rate_limit again before another retry."}});
}

void bind_xhs_browse_tools() {
  bind_xhs_tool_slot("extract_search_cards", browse_maker<ExtractSearchCardsTool>());
  bind_xhs_tool_slot("albums", browse_maker<AlbumsTool>());
  bind_xhs_tool_slot("album", browse_maker<AlbumTool>());
  bind_xhs_tool_slot("scroll_in_note", browse_maker<ScrollInNoteTool>());
  bind_xhs_tool_slot("collect_carousel_images", browse_maker<CollectCarouselImagesTool>());
  bind_xhs_tool_slot("wait_for_rate_limit", browse_maker<WaitForRateLimitTool>());
}

}  // namespace norva::sites::xhs
