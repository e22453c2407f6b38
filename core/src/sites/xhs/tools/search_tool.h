#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "sites/xhs/page/note_media.h"
#include "sites/xhs/tools/xhs_tools.h"

// search: the agent's one Xiaohongshu search tool. A full scan submits the
// keyword, applies filters, walks the result cards in page order and reads
// each note; a preview only collects the cards.
namespace norva::sites::xhs {

class SearchTool final : public agent::AgentTool {
 public:
  explicit SearchTool(const XhsToolState& state)
      : vision_(state.vision),
        page_(state.page),
        history_(state.history),
        always_download_media_(state.force_download_media),
        always_ocr_(state.force_ocr) {}
  std::string name() const override { return "search"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  std::optional<nlohmann::json> prepare_input(const nlohmann::json& input) const override;
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

  // How the preview's cover downloads reach the media hosts (tests).
  void set_preview_reach(XhsMediaReach reach) { preview_reach_ = std::move(reach); }

 private:
  agent::ToolResult preview(const nlohmann::json& input, const agent::ToolContext& context);
  agent::ToolResult full_scan(const nlohmann::json& input, const agent::ToolContext& context);

  llm::LlmProviderHandle vision_;
  std::shared_ptr<cdp::PageSession> page_;
  std::shared_ptr<XhsHistory> history_;
  bool always_download_media_ = false;
  bool always_ocr_ = false;
  XhsMediaReach preview_reach_;
};

// Appends one event, with "recorded_at_ms", to stats/search.jsonl of the
// call's output folder; failures are only logged.
void append_search_debug_event(const agent::ToolContext& context, nlohmann::json event);

// Puts search into its slot of the tool sets.
void bind_xhs_search_tool();

}  // namespace norva::sites::xhs
