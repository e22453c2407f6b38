#include "sites/browser_script/browser_script_tool.h"

#include <fmt/format.h>

#include "agent/tools/tool_locks.h"
#include "runtime/tool_policy.h"
#include "sites/browser_script/override_contracts.h"
#include "sites/browser_script/page_checks.h"
#include "sites/browser_script/script_runner.h"
#include "sites/browser_script/site_overrides.h"
#include "util/config.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::browser_script {
namespace {

std::string contract_sentence(const std::string& site) {
  const std::shared_ptr<const SiteOverrides> overrides = site_overrides(site);
  if (overrides != nullptr && !overrides->contract_sentence.empty()) return overrides->contract_sentence;
  return "Persistent local overrides are unavailable for this site.";
}

std::string build_description(const std::string& site, const std::set<std::string>& overridable) {
  std::string text = "Execute arbitrary JavaScript that controls the current ";
  text += site;
  text +=
      " browser tab. The script is an async function body with `input` and `norva` available and must return "
      "JSON-serializable data. Use `await norva.evaluate(pageScript, input)` for arbitrary DOM JavaScript in the "
      "live page's isolated world; pageScript may be a JavaScript function such as `() => ({ title: document.title "
      "})` or a function-body string. Function closures and page-owned JavaScript globals are not shared, but the "
      "live DOM is available. The same forms work with `waitFor(pageScript, options)`. Other helpers are "
      "`pageInfo()`, `click(selector)`, `type(selector, text)`, `press(key)`, `navigate(url)`, `scroll(deltaY)`, "
      "and `wait(ms)`. The control program survives target-page navigation, and click/type/press use trusted CDP "
      "input. Use small probes to diagnose a failed browser-backed tool. Optional `save_as.tool` writes and "
      "activates a verified local override for one of: ";
  text += text::join(std::vector<std::string>(overridable.begin(), overridable.end()), ", ");
  text += ". ";
  text += contract_sentence(site);
  text +=
      " On a norva upgrade, the built-in tool receives one canary call before an older override is reused; a "
      "working built-in retires the override, while a still-failing built-in lets a contract-valid override be "
      "re-certified. JavaScript has the logged-in page's authority but no host shell or file-system APIs. Do not "
      "use it to bypass login, captcha, security verification, rate limits, permissions, or a confirmed valid "
      "empty result.";
  return text;
}

std::uint64_t timeout_from_input(const nlohmann::json& input) {
  const auto it = input.find("timeout_ms");
  if (it == input.end() || !it->is_number_integer()) return kDefaultScriptTimeoutMs;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kDefaultScriptTimeoutMs;
  return std::clamp(it->get<std::uint64_t>(), kMinScriptTimeoutMs, kMaxScriptTimeoutMs);
}

nlohmann::json failure(const char* reason, std::string error) {
  return {{"ok", false}, {"reason", reason}, {"error", std::move(error)}};
}

}  // namespace

std::optional<std::string> next_rate_limited_tool_name(std::string_view site,
                                                       std::span<const std::shared_ptr<agent::AgentTool>>& remaining) {
  while (!remaining.empty()) {
    const std::shared_ptr<agent::AgentTool> tool = remaining.front();
    remaining = remaining.subspan(1);
    if (!tool) continue;
    std::string name = tool->name();
    if (name == "wait_for_rate_limit" || name == "browser_script" || name == "wait_for_login") continue;
    if (runtime::rate_limited_tool(site, name)) return name;
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<agent::AgentTool>> BrowserScriptTool::create(
    const std::string& site, std::shared_ptr<cdp::PageSession> page,
    const std::vector<std::shared_ptr<agent::AgentTool>>& tools, SiteDiagnosis diagnosis) {
  check_override_component("site", site);
  const std::filesystem::path root = norva_home() / "tool-overrides";
  if (!diagnosis) diagnosis = diagnose_site_page;
  std::set<std::string> overridable;
  std::span<const std::shared_ptr<agent::AgentTool>> remaining(tools);
  while (auto name = next_rate_limited_tool_name(site, remaining)) {
    if (supports_local_override(site, *name)) overridable.insert(std::move(*name));
  }
  std::vector<std::shared_ptr<agent::AgentTool>> out;
  for (const auto& tool : tools) out.push_back(std::make_shared<LocalOverrideTool>(site, root, page, tool, diagnosis));
  out.push_back(std::make_shared<BrowserScriptTool>(site, root, std::move(page), std::move(overridable),
                                                    std::move(diagnosis)));
  return out;
}

BrowserScriptTool::BrowserScriptTool(std::string site, std::filesystem::path overrides_root,
                                     std::shared_ptr<cdp::PageSession> page, std::set<std::string> overridable_tools,
                                     SiteDiagnosis diagnosis)
    : site_(std::move(site)),
      overrides_root_(std::move(overrides_root)),
      page_(std::move(page)),
      overridable_tools_(std::move(overridable_tools)),
      diagnosis_(diagnosis ? std::move(diagnosis) : SiteDiagnosis(diagnose_site_page)),
      description_(build_description(site_, overridable_tools_)) {}

nlohmann::json BrowserScriptTool::input_schema() const {
  return {
      {"type", "object"},
      {"required", {"script"}},
      {"additionalProperties", false},
      {"properties",
       {{"script",
         {{"type", "string"},
          {"description",
           "JavaScript async-function body. Use `input` and the async `norva` browser API; return JSON-serializable "
           "data."}}},
        {"input", {{"description", "JSON value exposed to the script as `input`."}}},
        {"timeout_ms", {{"type", "integer"}, {"minimum", 100}, {"maximum", 120000}, {"default", 15000}}},
        {"save_as",
         {{"type", "object"},
          {"required", {"tool"}},
          {"additionalProperties", false},
          {"properties",
           {{"tool", {{"type", "string"}, {"enum", nlohmann::json(std::vector<std::string>(
                                                       overridable_tools_.begin(), overridable_tools_.end()))}}}}},
          {"description",
           "After a successful disk-backed execution, activate this script as a local override for the named site "
           "tool."}}}}},
  };
}

agent::ToolResult BrowserScriptTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const auto script_it = input.is_object() ? input.find("script") : input.end();
  if (script_it == input.end() || !script_it->is_string() ||
      unicode::trim_white_space(script_it->get_ref<const std::string&>()).empty()) {
    throw Error("browser_script requires `script`");
  }
  std::string script(unicode::trim_white_space(script_it->get_ref<const std::string&>()));
  const nlohmann::json script_input = input.contains("input") ? input.at("input") : nlohmann::json::object();
  const std::uint64_t timeout = timeout_from_input(input);
  const nlohmann::json page_before = read_page_info(*page_, stop);

  std::optional<std::string> save_target;
  if (const auto save = input.find("save_as"); save != input.end() && save->is_object()) {
    const auto tool_it = save->find("tool");
    if (tool_it != save->end() && tool_it->is_string()) {
      const std::string_view trimmed = unicode::trim_white_space(tool_it->get_ref<const std::string&>());
      if (!trimmed.empty()) save_target = std::string(trimmed);
    }
  }

  std::optional<agent::ToolMutex::Guard> guard;
  std::optional<std::filesystem::path> candidate;
  if (save_target) {
    guard = agent::override_lock(site_, *save_target)->lock(Deadline::never(), stop);
    if (!guard) throw Cancelled("waiting for the local override lock cancelled");
    if (const auto blocker = diagnosis_(site_, page_, stop)) {
      nlohmann::json out = failure("override_activation_blocked",
                                   "a local override cannot be validated or activated on the current blocked page");
      out["blocker"] = *blocker;
      out["page"] = read_page_info(*page_, stop);
      return agent::tool_result_json(out);
    }
    if (!overridable_tools_.contains(*save_target)) {
      nlohmann::json out = failure("override_not_allowed",
                                   fmt::format("{} is not an overridable {} tool", *save_target, site_));
      out["allowed_tools"] = std::vector<std::string>(overridable_tools_.begin(), overridable_tools_.end());
      return agent::tool_result_json(out);
    }
    try {
      const OverrideStore store(overrides_root_);
      const std::filesystem::path dir = store.ensure_dir(site_, *save_target);
      const std::filesystem::path versions = dir / "versions";
      std::error_code ec;
      fs::create_folders(versions, ec);
      if (ec) throw Error(ec.message()).add_context(fmt::format("failed to create {}", versions.string()));
      candidate = versions / candidate_file_name(*save_target);
      write_file_atomically(*candidate, script);
    } catch (const std::exception& e) {
      return agent::tool_result_json(failure("script_save_failed", e.what()));
    }
    try {
      script = fs::read_file(*candidate);
      if (!unicode::is_valid_utf8(script)) throw Error("stream did not contain valid UTF-8");
    } catch (const std::exception& e) {
      nlohmann::json out = failure("script_readback_failed",
                                   fmt::format("failed to read {}: {}", candidate->string(), e.what()));
      out["candidate_path"] = candidate->string();
      return agent::tool_result_json(out);
    }
  }

  const nlohmann::json candidate_json = candidate ? nlohmann::json(candidate->string()) : nlohmann::json();
  nlohmann::json result;
  try {
    result = run_browser_script(site_, page_, script, script_input, timeout, stop);
  } catch (const std::exception& e) {
    nlohmann::json out = failure("browser_script_failed", e.what());
    out["candidate_path"] = candidate_json;
    out["page"] = read_page_info(*page_, stop);
    return agent::tool_result_json(out);
  }

  nlohmann::json saved = nullptr;
  if (save_target) {
    if (const auto blocker = diagnosis_(site_, page_, stop)) {
      nlohmann::json out = failure("override_activation_blocked",
                                   "the script reached a blocked page, so its result cannot be validated or activated");
      out["blocker"] = *blocker;
      out["result"] = result;
      out["candidate_path"] = candidate_json;
      out["page"] = read_page_info(*page_, stop);
      return agent::tool_result_json(out);
    }
    try {
      check_override_contract(site_, *save_target, script_input, result, true);
    } catch (const std::exception& e) {
      nlohmann::json out = failure("script_validation_failed", e.what());
      out["result"] = result;
      out["candidate_path"] = candidate_json;
      out["page"] = read_page_info(*page_, stop);
      return agent::tool_result_json(out);
    }
    if (!candidate) throw Error("override candidate path is missing");
    const nlohmann::json& url = page_before.is_object() && page_before.contains("url") ? page_before.at("url")
                                                                                         : nlohmann::json();
    try {
      const auto [record, path] = OverrideStore(overrides_root_)
                                      .activate(site_, *save_target, *candidate,
                                                url.is_string() ? url.get<std::string>() : "", timeout);
      saved = override_summary_json(record, path);
    } catch (const std::exception& e) {
      nlohmann::json out = failure("script_activation_failed", e.what());
      out["result"] = result;
      out["candidate_path"] = candidate_json;
      return agent::tool_result_json(out);
    }
  }
  return agent::tool_result_json({{"ok", true},
                                  {"result", result},
                                  {"saved", saved},
                                  {"page_before", page_before},
                                  {"page_after", read_page_info(*page_, stop)},
                                  {"next_action", save_target ? nlohmann::json("retry_the_original_tool_once")
                                                              : nlohmann::json()}});
}

}  // namespace norva::sites::browser_script
