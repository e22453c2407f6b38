#pragma once

#include <any>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "agent/llm/provider.h"
#include "cdp/page_session.h"
#include "sites/xhs/tools/history.h"

// The Xiaohongshu tool sets: the full set of twenty tools that the site
// commands run by name, and the agent set of eight that a task gets, each
// followed by the site's browser_script tool.
//
// Every tool of the sets is a named slot. The module that implements a tool
// binds a maker for its slot once at start-up:
//
//   bind_xhs_tool_slot("open_note", [](const XhsToolState& state) {
//     return std::make_shared<OpenNoteTool>(state.page);
//   });
//
// The maker receives the state the whole set shares (page, read history,
// vision model, the two force switches) and takes what its tool needs. A
// slot nobody bound is left out of the set. For the tools whose declaration
// lives here, XhsDeclaredTool gives the name, description and schema, so a
// slot's tool only implements call() (and prepare_input where it has one).
namespace norva::sites::xhs {

using XhsToolList = std::vector<std::shared_ptr<agent::AgentTool>>;

// The full set, in its order.
inline constexpr std::array<std::string_view, 20> kXhsToolOrder = {
    "get_notes",     "extract_search_cards", "reset_search_filters", "apply_search_filters",
    "open_note",     "close_note",           "read_note",            "extract_note",
    "extract_comments", "comment",           "scroll_in_note",       "collect_carousel_images",
    "extract_profile", "search",             "author_scan",          "album",
    "albums",        "wait_for_login",       "wait_for_rate_limit",  "page_state"};

// The agent set, in its order.
inline constexpr std::array<std::string_view, 8> kXhsAgentToolOrder = {
    "get_notes", "search", "author_scan", "album", "albums", "comment", "wait_for_login", "wait_for_rate_limit"};

// What one build of a set shares with every tool it makes. The page, the
// history and the vision model are shared handles, never copies.
struct XhsToolState {
  std::shared_ptr<cdp::PageSession> page;
  std::shared_ptr<XhsHistory> history;
  // The run's model for describing media; null for the site commands.
  llm::LlmProviderHandle vision;
  // On in the agent set: get_notes, search and author_scan download media and
  // run OCR whatever their input says. Off in the full set.
  bool force_download_media = false;
  bool force_ocr = false;
};

// Makes the tool of one slot.
using XhsToolMaker = std::function<std::shared_ptr<agent::AgentTool>(const XhsToolState& state)>;

// Binds the maker of the slot `name` (one of kXhsToolOrder), replacing an
// earlier one; an empty maker empties the slot. Throws Error for any other
// name. Safe to call from any thread; sets built afterwards use it.
void bind_xhs_tool_slot(std::string_view name, XhsToolMaker maker);

// ---- declarations ----

struct XhsToolDeclaration {
  std::string_view name;
  std::string_view description;
  nlohmann::json input_schema;
};

// The declaration of a tool whose declaration this module holds (open_note,
// close_note, read_note, extract_note, extract_comments, page_state,
// extract_search_cards, reset_search_filters, apply_search_filters,
// wait_for_login, albums, album, wait_for_rate_limit); nullptr for any other
// name. The tools that declare themselves (get_notes, comment, search,
// author_scan, scroll_in_note, collect_carousel_images, extract_profile)
// give theirs with their implementation.
const XhsToolDeclaration* xhs_tool_declaration(std::string_view name);

// A Xiaohongshu tool whose name, description and schema come from
// xhs_tool_declaration. Every Xiaohongshu tool needs the browser. Throws
// Error when the name has no declaration here.
class XhsDeclaredTool : public agent::AgentTool {
 public:
  explicit XhsDeclaredTool(std::string_view name);
  std::string name() const override;
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool works_without_browser() const override { return false; }

 private:
  const XhsToolDeclaration* declaration_;
};

// The search filter groups of apply_search_filters, in panel order: the
// group's key in the tool input, its title on the panel and its options.
struct XhsFilterGroup {
  std::string_view key;
  std::string_view title;
  std::vector<std::string_view> options;
};
const std::vector<XhsFilterGroup>& xhs_filter_groups();

// ---- the sets ----

// The full set: the bound slots of kXhsToolOrder, in that order, with both
// force switches off. Loads the read history; reaches neither the page nor
// the network.
XhsToolList xhs_tools(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision);

// The agent set: the bound slots of kXhsAgentToolOrder, in that order, with
// both force switches on.
XhsToolList xhs_reading_tools(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision);

// The site commands' builder: the page must be on Xiaohongshu (no
// navigation; else "Current page is not Xiaohongshu: <url or unknown>"),
// then the full set with the site's browser_script tool appended.
XhsToolList build_xhs_tool_set(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision,
                               std::stop_token stop);

// A task's builder: the agent set with browser_script appended; no page check.
XhsToolList build_xhs_agent_tool_set(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision);

// The vision model that a site builder's second handle carries: an
// llm::LlmProviderHandle, or null for an empty or other handle.
llm::LlmProviderHandle vision_model_of(const std::any& handle);

// Binds the two builders into the "xhs" site definition, and the
// publishing commands. Called once at start-up.
void bind_xhs_site();

// ---- result shaping shared by the note tools ----

// "login_required", "rate_limited" or "security_verification" when the
// result's `reason`, else its `error`, is exactly that text; else nothing.
std::optional<std::string> block_reason(const nlohmann::json& result);

// On a hosted browser, a "login_required" result gets the sign-in guidance
// that fits the remote login mode; anything else is left unchanged.
void hosted_login_guidance(const cdp::PageSession& page, nlohmann::json& result);

}  // namespace norva::sites::xhs
