#include "sites/browser_script/tool_failures.h"

#include <array>

#include "sites/browser_script/page_checks.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::browser_script {
namespace {

constexpr std::array<std::string_view, 24> kBlockerWords = {
    "login", "captcha", "security verification", "security_verification", "rate limit", "rate_limit",
    "permission", "user action", "blank_or_throttled", "no_results", "empty_result", "query is required",
    "missing ", "invalid input", "must be ", "unsupported ", "artifact", "file system", "filesystem",
    "media processor", "ocr ", "provider", "api key", "configuration"};
constexpr std::array<std::string_view, 18> kPageChangeWords = {
    "selector", "dom", "javascript exception", "runtime.evaluate", "cdp command", "target closed", "page script",
    "page transition", "search transition", "search did not transition", "not a profile page",
    "not a search result page", "modal", "element not found", "element is not", "click target", "search input",
    "navigation to "};
constexpr std::array<std::string_view, 2> kTimeoutWords = {"timed out", "timeout"};
constexpr std::array<std::string_view, 7> kTimeoutWithWords = {
    "cdp", "runtime.evaluate", "navigation", "page transition", "search transition", "selector", "dom"};
constexpr std::array<std::string_view, 6> kBlockerCodes = {"login_required", "rate_limited",
                                                           "security_verification", "captcha_required",
                                                           "permission_denied", "user_action_required"};
constexpr std::array<std::string_view, 10> kBlockerPhrases = {"login", "captcha", "security verification",
                                                              "rate limit", "rate-limit", "permission",
                                                              "user action", "blank_or_throttled", "no_results",
                                                              "empty_result"};
constexpr std::array<std::string_view, 11> kRepairableReasons = {
    "stale_note", "search_failed", "not_profile_page", "navigation_failed", "page_access_failed",
    "direct_open_failed", "open_profile_failed", "search_submit_failed", "extract_profile_failed",
    "search_transition_failed", "note_content_unavailable"};
constexpr std::array<std::string_view, 3> kRepairableSuffixes = {"_selector_failed", "_transition_failed",
                                                                 "_extraction_failed"};

constexpr std::string_view kRepairInstruction =
    "Inspect the live page with small browser_script probes, save a verified replacement for this exact tool, then "
    "retry the original tool once and continue the user's task. Do not repeat the original call before repair.";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Every string member named "code", "error" or "reason", at any depth.
void collect_reason_texts(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if ((key == "code" || key == "error" || key == "reason") && member.is_string()) {
        out.push_back(member.get<std::string>());
      }
      collect_reason_texts(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_reason_texts(element, out);
  }
}

std::string reason_of(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const char* key : {"reason", "error"}) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "unknown_browser_tool_failure";
}

// The JSON of the result's first block, when it is text holding JSON.
std::optional<nlohmann::json> first_block_json(const agent::ToolResult& result) {
  if (result.content.empty()) return std::nullopt;
  const auto* text = std::get_if<agent::TextBlock>(&result.content.front());
  if (text == nullptr) return std::nullopt;
  try {
    return json::parse_strict(text->text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ok_is_false(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("ok");
  return it != value.end() && it->is_boolean() && !it->get<bool>();
}

std::string error_chain(const std::exception& e) { return e.what(); }

}  // namespace

bool is_repairable_failure_text(std::string_view text) {
  const std::string lower = text::to_lower_ascii(text);
  if (contains_any(lower, kBlockerWords)) return false;
  if (contains_any(lower, kPageChangeWords)) return true;
  return contains_any(lower, kTimeoutWords) && contains_any(lower, kTimeoutWithWords);
}

bool reports_blocker(const nlohmann::json& value) {
  std::vector<std::string> texts;
  collect_reason_texts(value, texts);
  for (const auto& text : texts) {
    const std::string lower = text::to_lower_ascii(text);
    if (contains_any(lower, kBlockerCodes) || contains_any(lower, kBlockerPhrases)) return true;
  }
  return false;
}

bool has_repairable_reason(const nlohmann::json& value) {
  const std::string reason = text::to_lower_ascii(reason_of(value));
  for (const auto exact : kRepairableReasons) {
    if (reason == exact) return true;
  }
  for (const auto suffix : kRepairableSuffixes) {
    if (reason.ends_with(suffix)) return true;
  }
  std::vector<std::string> texts;
  collect_reason_texts(value, texts);
  for (const auto& text : texts) {
    if (is_repairable_failure_text(text)) return true;
  }
  return false;
}

bool is_repairable_failure_result(const agent::ToolResult& result) {
  const auto value = first_block_json(result);
  return value && ok_is_false(*value) && !reports_blocker(*value) && has_repairable_reason(*value);
}

std::string failure_reason(const agent::ToolResult& result) {
  if (const auto value = first_block_json(result)) return reason_of(*value);
  std::vector<std::string> parts;
  for (const auto& block : result.content) {
    if (const auto* text = std::get_if<agent::TextBlock>(&block)) {
      parts.push_back(text->text);
    } else {
      parts.emplace_back("[image omitted]");
    }
  }
  return std::string(unicode::truncate_chars(text::join(parts, "\n\n"), 1024));
}

nlohmann::json repair_hint(std::string_view site, std::string_view tool, const nlohmann::json& input,
                           const std::optional<std::string>& active_script) {
  return {
      {"action", "browser_script"},
      {"active_script", active_script ? nlohmann::json(*active_script) : nlohmann::json()},
      {"instruction", kRepairInstruction},
      {"original_input", input},
      {"original_tool", tool},
      {"same_page", true},
      {"save_as", {{"mode", "override"}, {"site", site}, {"tool", tool}}},
  };
}

agent::ToolResult browser_tool_failure_payload(const WrappedTool& tool, std::string_view tool_name,
                                               std::string_view reason, std::string_view error,
                                               const nlohmann::json& input,
                                               const std::optional<std::string>& active_script,
                                               std::stop_token stop) {
  nlohmann::json payload = {{"ok", false}, {"reason", reason}, {"error", error}};
  payload["failure"] = {
      {"kind", "browser_tool_failed"},
      {"observed", read_page_info(*tool.page, std::move(stop))},
      {"active_script", active_script ? nlohmann::json(*active_script) : nlohmann::json()},
  };
  payload["recovery"] = repair_hint(tool.site, tool_name, input, active_script);
  return agent::tool_result_json(payload);
}

agent::ToolResult page_blocked_payload(const WrappedTool& tool, std::string_view tool_name, std::string_view phase,
                                       std::string_view blocker, std::stop_token stop) {
  nlohmann::json payload = {
      {"ok", false},
      {"reason", blocker},
      {"error", "local override processing stopped because the live page requires user or server recovery"},
  };
  payload["failure"] = {
      {"kind", "browser_page_blocked"},
      {"phase", phase},
      {"tool", tool_name},
      {"observed", read_page_info(*tool.page, std::move(stop))},
  };
  return agent::tool_result_json(payload);
}

agent::ToolResult run_builtin_tool(const WrappedTool& tool, const nlohmann::json& input,
                                   const agent::ToolContext& context) {
  const std::string name = tool.inner->name();
  agent::ToolResult result;
  try {
    result = tool.inner->call(input, context);
  } catch (const std::exception& e) {
    const std::string text = error_chain(e);
    if (is_repairable_failure_text(text)) {
      return browser_tool_failure_payload(tool, name, "tool_execution_failed", text, input, std::nullopt,
                                          context.stop_token());
    }
    throw;
  }
  auto value = first_block_json(result);
  if (!value || !ok_is_false(*value)) return result;
  const std::string summary = reason_of(*value);
  if (reports_blocker(*value) || !has_repairable_reason(*value)) return result;
  if (!value->contains("failure")) {
    (*value)["failure"] = {{"kind", "browser_tool_failed"},
                           {"summary", summary},
                           {"observed", read_page_info(*tool.page, context.stop_token())}};
  }
  (*value)["recovery"] = repair_hint(tool.site, name, input, std::nullopt);
  std::get<agent::TextBlock>(result.content.front()).text = value->dump(2);
  return result;
}

}  // namespace norva::sites::browser_script
