#include "sites/xhs/tools/xhs_tools.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "sites/browser_script/browser_script_tool.h"
#include "sites/login_wait.h"
#include "sites/site_definitions.h"
#include "sites/xhs/page.h"
#include "sites/xhs/overrides.h"
#include "sites/xhs/page/filters.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/publish/commands.h"
#include "sites/xhs/tools/author_scan.h"
#include "sites/xhs/tools/browse_tools.h"
#include "sites/xhs/tools/comment.h"
#include "sites/xhs/tools/get_notes.h"
#include "sites/xhs/tools/login_tool.h"
#include "sites/xhs/tools/overlay_tools.h"
#include "sites/xhs/tools/profile_tool.h"
#include "sites/xhs/tools/search_filters.h"
#include "sites/xhs/tools/search_tool.h"
#include "sites/xhs/tools/subcommands.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"

namespace norva::sites::xhs {
namespace {

using Json = nlohmann::json;

struct Slots {
  std::mutex mutex;
  std::map<std::string, XhsToolMaker, std::less<>> makers;  // guarded by mutex
};

Slots& slots() {
  static Slots instance;
  return instance;
}

XhsToolMaker bound_slot(std::string_view name) {
  std::lock_guard lock(slots().mutex);
  const auto it = slots().makers.find(name);
  return it == slots().makers.end() ? XhsToolMaker() : it->second;
}

template <std::size_t N>
XhsToolList make_tools(const std::array<std::string_view, N>& order, const XhsToolState& state) {
  XhsToolList tools;
  tools.reserve(order.size());
  for (const std::string_view name : order) {
    const XhsToolMaker maker = bound_slot(name);
    if (!maker) continue;
    if (auto tool = maker(state)) tools.push_back(std::move(tool));
  }
  return tools;
}

Json no_properties() { return {{"type", "object"}, {"properties", Json::object()}}; }

Json closed_no_properties() {
  Json schema = no_properties();
  schema["additionalProperties"] = false;
  return schema;
}

Json flag_off() { return {{"type", "boolean"}, {"default", false}}; }

Json max_images() { return {{"type", "integer"}, {"default", 12}, {"minimum", 1}}; }

Json filters_schema() {
  Json groups = Json::object();
  for (const XhsFilterGroup& group : xhs_filter_groups()) {
    Json options = Json::array();
    for (const std::string_view option : group.options) options.push_back(option);
    groups[std::string(group.key)] = {{"type", "string"}, {"enum", std::move(options)}};
  }
  return {{"type", "object"},
          {"description", "Search filter selections by group key."},
          {"properties", std::move(groups)},
          {"minProperties", 1},
          {"additionalProperties", false}};
}

std::vector<XhsToolDeclaration> make_declarations() {
  std::vector<XhsToolDeclaration> declarations;
  declarations.push_back(
      {"open_note",
       "Open a note's detail modal on the current search results page. Specify either `note_id` (from a card "
       "returned by `search --preview`) or a 0-based `index` into the visible card list.",
       {{"type", "object"},
        {"properties",
         {{"note_id", {{"type", "string"}, {"description", "Note id from a search card"}}},
          {"index", {{"type", "integer"}, {"minimum", 0}, {"description", "0-based index into the search results"}}},
          {"wait_seconds", {{"type", "number"}, {"default", 4.0}}}}}}});
  declarations.push_back(
      {"close_note",
       "Close the currently open note detail modal so search results are visible again.",
       {{"type", "object"}, {"properties", {{"wait_seconds", {{"type", "number"}, {"default", 1.0}}}}}}});
  declarations.push_back(
      {"read_note",
       "Open a note from the current search results and return its full body (title, author, content, images, "
       "location, like/collect/comment counts). Closes the modal when done. Prefer this over open_note + "
       "extract_note when you only need the body.",
       {{"type", "object"},
        {"properties",
         {{"note_id", {{"type", "string"}}},
          {"index", {{"type", "integer"}, {"minimum", 0}}},
          {"wait_seconds", {{"type", "number"}, {"default", 6.0}}},
          {"include_media", flag_off()},
          {"download_media", flag_off()},
          {"transcribe_audio", flag_off()},
          {"max_images", max_images()}}}}});
  declarations.push_back(
      {"extract_note",
       "Extract the currently visible note from the page (body + top comments). Assumes the user already "
       "navigated to a note URL or has the detail modal open.",
       {{"type", "object"},
        {"properties",
         {{"wait_seconds", {{"type", "number"}, {"default", 8.0}}},
          {"include_media", flag_off()},
          {"download_media", flag_off()},
          {"transcribe_audio", flag_off()},
          {"max_images", max_images()}}}}});
  declarations.push_back(
      {"extract_comments",
       "Extract visible comments on the currently open note. Requires a note detail modal to be open (use "
       "open_note first).",
       {{"type", "object"},
        {"properties", {{"max_comments", {{"type", "integer"}, {"default", 20}, {"minimum", 1}}}}}}});
  declarations.push_back(
      {"page_state",
       "Read a quick snapshot of the current page (site, signed-in state, whether a note modal is open, current "
       "URL). Use this to verify what step the agent is on.",
       no_properties()});
  declarations.push_back(
      {"extract_search_cards",
       "Return the note cards currently visible on the search results page (without re-running the search). "
       "Useful after applying filters to re-read the filtered card list.",
       no_properties()});
  declarations.push_back({"reset_search_filters",
                          "Hover the Xiaohongshu search page's `筛选` control, reset active search filters to "
                          "their defaults.",
                          no_properties()});
  declarations.push_back(
      {"apply_search_filters",
       "Hover the Xiaohongshu search page's `筛选` control and select filter options from the current panel. "
       "Omitted groups are reset to defaults, preventing filters from previous searches from leaking into the "
       "results. Each group is single-select, but multiple groups can be combined. Use `extract_search_cards` "
       "after applying filters to read the current cards.",
       {{"type", "object"}, {"properties", {{"filters", filters_schema()}}}, {"required", Json::array({"filters"})}}});
  declarations.push_back(
      {"wait_for_login",
       "Recover from a login wall: after a tool returns `reason:login_required`, call this (don't retry) to open "
       "the login page and block until the user signs in. Returns `logged_in:true` when done, else "
       "`logged_in:false` on timeout. See the login protocol in the instructions.",
       {{"type", "object"},
        {"properties",
         {{"timeout_seconds",
           {{"type", "integer"},
            {"description", "Seconds to wait before returning (default 180, max 600)."}}}}}}});
  declarations.push_back(
      {"albums",
       "List the signed-in account's Xiaohongshu favorites albums. Clicks 我, then 收藏, then 专辑, and returns "
       "each album name, id, and note count. Use album afterwards to read one album's notes.",
       closed_no_properties()});
  declarations.push_back(
      {"album",
       "Open one favorites album from the signed-in Xiaohongshu account. Clicks 我 in the left sidebar, then 收藏, "
       "then 专辑, then the named album, and returns that album's note cards (title, author, likes, cover, note "
       "id, and xsec token). Does not open each note; pass a returned note id and xsec token to get_notes when "
       "the body or comments are needed.",
       {{"type", "object"},
        {"properties",
         {{"album", {{"type", "string"}, {"description", "Album name shown on the 专辑 tab."}}},
          {"num_notes",
           {{"type", "integer"},
            {"description", "Maximum notes to return. Omit to collect until the album stops loading."}}}}},
        {"required", Json::array({"album"})},
        {"additionalProperties", false}}});
  declarations.push_back(
      {"wait_for_rate_limit",
       "Recover from Xiaohongshu rate limiting: after a tool returns `reason:rate_limited`, call this instead of "
       "immediately retrying. It visibly waits for a random 5-6 minute cooldown, then tells you to retry the "
       "original tool once. If that retry is still rate-limited, call this tool again.",
       closed_no_properties()});
  return declarations;
}

bool is_block_code(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "login_required" || text == "rate_limited" || text == "security_verification";
}

XhsToolState set_state(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision, bool forced) {
  XhsToolState state;
  state.page = page;
  state.history = XhsHistory::load();
  state.vision = std::move(vision);
  state.force_download_media = forced;
  state.force_ocr = forced;
  return state;
}

}  // namespace

void bind_xhs_tool_slot(std::string_view name, XhsToolMaker maker) {
  if (std::find(kXhsToolOrder.begin(), kXhsToolOrder.end(), name) == kXhsToolOrder.end()) {
    throw Error(fmt::format("{} is not a slot of the Xiaohongshu tool set", name));
  }
  std::lock_guard lock(slots().mutex);
  if (maker) {
    slots().makers.insert_or_assign(std::string(name), std::move(maker));
  } else {
    slots().makers.erase(std::string(name));
  }
}

const std::vector<XhsFilterGroup>& xhs_filter_groups() {
  // A view of the page driver's table, so that the tools and the driver
  // cannot drift apart.
  static const std::vector<XhsFilterGroup> groups = [] {
    std::vector<XhsFilterGroup> out;
    for (const XhsSearchFilterGroup& group : SEARCH_FILTER_GROUPS) {
      XhsFilterGroup view{group.key, group.title, {}};
      for (const std::string& option : group.options) view.options.push_back(option);
      out.push_back(std::move(view));
    }
    return out;
  }();
  return groups;
}

const XhsToolDeclaration* xhs_tool_declaration(std::string_view name) {
  static const std::vector<XhsToolDeclaration> declarations = make_declarations();
  const auto it = std::find_if(declarations.begin(), declarations.end(),
                               [name](const XhsToolDeclaration& declaration) { return declaration.name == name; });
  return it == declarations.end() ? nullptr : &*it;
}

XhsDeclaredTool::XhsDeclaredTool(std::string_view name) : declaration_(xhs_tool_declaration(name)) {
  if (declaration_ == nullptr) throw Error(fmt::format("no Xiaohongshu tool declaration named {}", name));
}

std::string XhsDeclaredTool::name() const { return std::string(declaration_->name); }
std::string XhsDeclaredTool::description() const { return std::string(declaration_->description); }
nlohmann::json XhsDeclaredTool::input_schema() const { return declaration_->input_schema; }

XhsToolList xhs_tools(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision) {
  return make_tools(kXhsToolOrder, set_state(page, std::move(vision), false));
}

XhsToolList xhs_reading_tools(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision) {
  return make_tools(kXhsAgentToolOrder, set_state(page, std::move(vision), true));
}

XhsToolList build_xhs_tool_set(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision,
                               std::stop_token stop) {
  XhsPageContext context;
  context.page = page;
  ensure_xhs_page(context, false, stop);
  return browser_script::BrowserScriptTool::create(std::string(kXhsSiteId), page, xhs_tools(page, std::move(vision)),
                                                   kit::diagnose_site_page);
}

XhsToolList build_xhs_agent_tool_set(const std::shared_ptr<cdp::PageSession>& page, llm::LlmProviderHandle vision) {
  return browser_script::BrowserScriptTool::create(std::string(kXhsSiteId), page,
                                                   xhs_reading_tools(page, std::move(vision)), kit::diagnose_site_page);
}

llm::LlmProviderHandle vision_model_of(const std::any& handle) {
  if (const auto* provider = std::any_cast<llm::LlmProviderHandle>(&handle)) return *provider;
  return nullptr;
}

void bind_xhs_site() {
  bind_site_tools(kXhsSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any& second, const std::any&,
                                 std::stop_token stop) {
    return build_xhs_tool_set(page, vision_model_of(second), std::move(stop));
  });
  bind_site_agent_tools(kXhsSiteId, [](std::shared_ptr<cdp::PageSession> page, const std::any& second,
                                       const std::any&, std::stop_token) {
    return build_xhs_agent_tool_set(page, vision_model_of(second));
  });
  bind_xhs_overrides();
  bind_xhs_overlay_tools();
  bind_xhs_get_notes_tool();
  bind_xhs_comment_tool();
  bind_xhs_search_tool();
  bind_xhs_search_filter_tools();
  bind_xhs_profile_tool();
  bind_xhs_author_scan_tool();
  bind_xhs_login_tool();
  bind_xhs_browse_tools();
  publish::bind_xhs_publish_commands();
  bind_xhs_commands();
}

std::optional<std::string> block_reason(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  for (const char* key : {"reason", "error"}) {
    const auto it = result.find(key);
    if (it != result.end() && is_block_code(*it)) return it->get<std::string>();
  }
  return std::nullopt;
}

void hosted_login_guidance(const cdp::PageSession& page, nlohmann::json& result) {
  if (!result.is_object()) return;
  const auto reason = result.find("reason");
  if (reason == result.end() || *reason != "login_required" || !page.is_hosted_browser()) return;
  if (remote_login_interactive()) {
    result["cloud_login_supported"] = true;
    result["note"] =
        "the user can control this cloud browser's live view. Call wait_for_login and keep the current browser "
        "session open while the user signs in; continue the original tool when login is detected.";
  } else {
    result["remote_browser"] = true;
    result["note"] =
        "the hosted browser's shared login is unavailable — a norva-side issue, not something the user can fix. "
        "Tell the user remote browsing is temporarily unavailable and to try again later; do NOT ask them to scan "
        "a QR and do NOT call wait_for_login.";
  }
}

}  // namespace norva::sites::xhs
