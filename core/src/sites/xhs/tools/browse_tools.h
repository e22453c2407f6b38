#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"
#include "sites/xhs/tools/history.h"
#include "sites/xhs/tools/xhs_tools.h"

// The small browsing tools of the Xiaohongshu sets: re-reading the result
// cards, the favourites albums, scrolling the open note, its carousel
// images, and the rate-limit cooldown. Each reads its input leniently, calls
// one page-driver operation and hands its answer back.
namespace norva::sites::xhs {

// ---- input ----

// album's "album", trimmed; nothing when missing, not text or blank.
std::optional<std::string> browse_album_name(const nlohmann::json& input);
// album's "num_notes" as a limit: only a whole number above 0 that fits a
// signed 64-bit integer; anything else means no limit.
std::optional<std::uint64_t> browse_album_limit(const nlohmann::json& input);
// scroll_in_note's "pixels": a whole number (negative scrolls up), else 400.
std::int64_t browse_scroll_pixels(const nlohmann::json& input);
// collect_carousel_images' "max_images": a whole number, else 12.
std::int64_t browse_max_images(const nlohmann::json& input);

// ---- tools ----

class ExtractSearchCardsTool final : public XhsDeclaredTool {
 public:
  explicit ExtractSearchCardsTool(const XhsToolState& state)
      : XhsDeclaredTool("extract_search_cards"), page_(state.page), history_(state.history) {}
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
  std::shared_ptr<XhsHistory> history_;
};

class AlbumsTool final : public XhsDeclaredTool {
 public:
  explicit AlbumsTool(const XhsToolState& state) : XhsDeclaredTool("albums"), page_(state.page) {}
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class AlbumTool final : public XhsDeclaredTool {
 public:
  explicit AlbumTool(const XhsToolState& state) : XhsDeclaredTool("album"), page_(state.page) {}
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class ScrollInNoteTool final : public agent::AgentTool {
 public:
  explicit ScrollInNoteTool(const XhsToolState& state) : page_(state.page) {}
  std::string name() const override { return "scroll_in_note"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class CollectCarouselImagesTool final : public agent::AgentTool {
 public:
  explicit CollectCarouselImagesTool(const XhsToolState& state) : page_(state.page) {}
  std::string name() const override { return "collect_carousel_images"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

// Sleeps a cooldown of 300 to 360 seconds drawn from the system's secure
// random source; touches no page. It still belongs to the browser tools: the
// cooldown only makes sense for the browser the rate limit hit.
class WaitForRateLimitTool final : public XhsDeclaredTool {
 public:
  explicit WaitForRateLimitTool(const XhsToolState&) : XhsDeclaredTool("wait_for_rate_limit") {}
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override;
};

// Puts the six tools into their slots of the tool sets.
void bind_xhs_browse_tools();

}  // namespace norva::sites::xhs
