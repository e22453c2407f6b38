#include "sites/web/tools.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/loop/model_turn.h"
#include "agent/runs/utf8_text.h"
#include "cdp/page_scripts.h"
#include "sites/web/scripts/embedded.h"
#include "util/error.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::web {

namespace {

constexpr auto kNavigateTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxTypedChars = 2000;
constexpr std::size_t kMaxFilterChars = 256;
constexpr auto kEnterSettle = std::chrono::milliseconds(800);

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> non_negative(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t clamped(const nlohmann::json& input, const char* key, std::uint64_t low, std::uint64_t high,
                      std::uint64_t fallback) {
  const auto value = non_negative(input, key);
  if (!value) return fallback;
  return std::clamp(*value, low, high);
}

// A string input trimmed at both ends; anything else is empty.
std::string trimmed_string(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
}

void pause(std::uint64_t ms, std::stop_token stop) {
  if (ms == 0) return;
  if (!sleep_for(std::chrono::milliseconds(ms), std::move(stop))) throw Cancelled("wait cancelled");
}

std::string cdp_call(std::string_view script, const nlohmann::json& input) { return cdp::scripts::call(script, input); }

nlohmann::json integer_schema(std::int64_t minimum, std::int64_t maximum, std::int64_t fallback) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}, {"default", fallback}};
}

void reset_tab(const cdp::PageSession& page, std::stop_token stop) {
  try {
    page.send("Page.stopLoading", nlohmann::json::object(), stop);
  } catch (const Error&) {
    // Nothing was loading, or the navigation below still replaces the page.
  }
  page.send("Page.navigate", {{"url", std::string(kStartUrl)}}, stop);
  page.wait_for_ready_state("complete", std::chrono::seconds(10), stop);
}

}  // namespace

agent::ToolResult json_text_result(const nlohmann::json& value) {
  return agent::ToolResult::text(json::dump_lossy(value, 2));
}

namespace {

[[noreturn]] void refuse_tab(const cdp::PageSession& page, std::string_view url, std::string_view reason,
                             std::stop_token stop) {
  reset_tab(page, stop);
  throw Error(fmt::format("blocked page {}: {}; the tab was reset to about:blank", url, reason));
}

std::string url_of(const nlohmann::json& value) {
  return value.is_object() && value.contains("url") && value["url"].is_string() ? value["url"].get<std::string>()
                                                                                 : std::string();
}

// The page `url` that a tool read is still one the policy allows, and the
// guard saw nothing refused meanwhile: the tab may have moved while the tool
// waited, scrolled or read.
void check_read_page(const cdp::PageSession& page, DocumentGuard& guard, const std::string& url,
                     std::stop_token stop) {
  if (const auto refusal = guard.take_refusal()) refuse_tab(page, refusal->url, refusal->reason, stop);
  try {
    check_tab_url(url, guard.policy().resolver, stop);
  } catch (const Error& e) {
    refuse_tab(page, url, e.what(), stop);
  }
}

}  // namespace

nlohmann::json ensure_public_tab(const cdp::PageSession& page, DocumentGuard& guard, std::stop_token stop) {
  if (const auto refusal = guard.take_refusal()) refuse_tab(page, refusal->url, refusal->reason, stop);
  nlohmann::json info = page.page_info(stop);
  check_read_page(page, guard, url_of(info), stop);
  return info;
}

// ---- web_navigate ----

std::string WebNavigateTool::description() const {
  return "Navigate the real browser to one public http/https URL. Private-network, local, credential-bearing, and "
         "non-Web URLs are blocked.";
}

nlohmann::json WebNavigateTool::input_schema() const {
  return {{"type", "object"},
          {"properties", {{"url", {{"type", "string"}, {"description", "Exact public URL to open"}}}}},
          {"required", {"url"}}};
}

agent::ToolResult WebNavigateTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string text = agent::missing_required_argument(input, "url");
  const url::Url target = check_public_web_url(text, resolver(), stop);
  watch(stop);
  guard_->take_refusal();  // an earlier page's refusal is left behind with it
  try {
    page_->navigate(target.href(), kNavigateTimeout, stop);
  } catch (const Error&) {
    // A redirect the guard refused fails the navigation: say why.
    if (const auto refusal = guard_->take_refusal()) refuse_tab(*page_, refusal->url, refusal->reason, stop);
    throw;
  }
  return json_text_result(ensure_public_tab(*page_, *guard_, stop));
}

// ---- web_back ----

std::string WebBackTool::description() const {
  return "Go back one entry in the current browser tab and return the resulting page information.";
}

nlohmann::json WebBackTool::input_schema() const {
  return {{"type", "object"}, {"properties", {{"wait_ms", integer_schema(0, 10000, 800)}}}};
}

agent::ToolResult WebBackTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::uint64_t wait_ms = clamped(input, "wait_ms", 0, 10000, 800);
  watch(stop);
  ensure_public_tab(*page_, *guard_, stop);
  page_->evaluate("history.back(); return {ok: true};", stop);
  pause(wait_ms, stop);
  return json_text_result(ensure_public_tab(*page_, *guard_, stop));
}

// ---- web_read ----

std::string WebReadTool::description() const {
  return "Read the current real detail page as compact visible text plus referenced links and controls. Do not use "
         "this on an arXiv search page; call web_collect_links there. Input values and raw HTML are never returned.";
}

nlohmann::json WebReadTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"max_chars", integer_schema(1000, 30000, 12000)},
            {"max_controls", integer_schema(1, 200, 80)},
            {"wait_ms", integer_schema(0, 10000, 500)},
            {"scroll_by",
             {{"type", "integer"},
              {"minimum", -5000},
              {"maximum", 5000},
              {"description", "Optional vertical pixels to scroll before reading"}}}}}};
}

namespace {

constexpr std::uint64_t kDefaultReadChars = 12000;

}  // namespace

// The read as the model gets it: every tool result is fitted to this many
// characters on its way into the conversation, and that generic fitting
// would cut the page text to a few hundred characters. So the read fits
// itself first and says what it left out. A read that asked for more than
// the default text asked for the text: up to kReadTextReserve characters of
// it outlast the controls, which go from the end before that much text is
// cut. A default read keeps its controls and cuts its text first.
nlohmann::json fit_read_snapshot(nlohmann::json snapshot, std::uint64_t max_chars) {
  const auto rendered_chars = [&] { return agent::utf8::char_count(json::dump_lossy(snapshot, 2)); };
  if (!snapshot.is_object() || rendered_chars() <= agent::kToolResultHistoryChars) return snapshot;
  const auto text_of = [&]() -> std::string {
    const auto it = snapshot.find("text");
    return it != snapshot.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto control_list = [&]() -> nlohmann::json* {
    const auto it = snapshot.find("controls");
    return it != snapshot.end() && it->is_array() ? &*it : nullptr;
  };
  const std::size_t text_chars = agent::utf8::char_count(text_of());
  // The page's whole text, of which the read holds the first max_chars.
  std::size_t page_chars = text_chars;
  if (const auto it = snapshot.find("page_text_chars"); it != snapshot.end() && it->is_number_integer()) {
    if (const auto chars = it->get<std::int64_t>(); chars > 0) {
      page_chars = std::max(page_chars, static_cast<std::size_t>(chars));
    }
  }
  const std::size_t control_count = control_list() ? control_list()->size() : 0;
  const std::size_t reserve =
      max_chars > kDefaultReadChars ? std::min<std::size_t>({max_chars, kReadTextReserve, text_chars}) : 0;
  // Cuts the text by what the rendering is over, keeping at least `floor`
  // characters; each character cut shortens the rendering by at least one.
  const auto cut_text = [&](std::size_t floor) {
    for (std::size_t rendered = rendered_chars(); rendered > agent::kToolResultHistoryChars;
         rendered = rendered_chars()) {
      const std::string text = text_of();
      const std::size_t chars = agent::utf8::char_count(text);
      if (chars <= floor) return;
      const std::size_t over = rendered - agent::kToolResultHistoryChars;
      snapshot["text"] = std::string(agent::utf8::take_chars(text, std::max(floor, chars > over ? chars - over : 0)));
    }
  };
  const auto drop_controls = [&] {
    nlohmann::json* controls = control_list();
    while (controls && !controls->empty() && rendered_chars() > agent::kToolResultHistoryChars) {
      controls->erase(controls->size() - 1);
    }
  };
  const auto say_what_was_left_out = [&] {
    const std::size_t kept_chars = agent::utf8::char_count(text_of());
    const std::size_t kept_controls = control_list() ? control_list()->size() : 0;
    std::string note;
    if (kept_chars < text_chars) {
      note = fmt::format("page text is {} characters, of which the first {} are kept", page_chars, kept_chars);
    }
    if (kept_controls < control_count) {
      if (!note.empty()) note += " and ";
      note += fmt::format("{} of {} controls left out", control_count - kept_controls, control_count);
    }
    if (note.empty()) {
      snapshot.erase("truncated");
      return;
    }
    note += fmt::format(" to fit the {}-character tool result", agent::kToolResultHistoryChars);
    // Only what holds: the page script always reads the text from its start,
    // so no input of web_read reaches what was cut.
    if (kept_chars < text_chars) {
      note += "; the rest of the page text is not available to web_read; follow its links or search within it";
    }
    if (kept_controls < control_count) note += "; a smaller max_chars leaves room for more controls";
    snapshot["truncated"] = note;
  };
  // The note goes in first so that the fitting counts it; the longest note
  // (both parts) is at most a few characters longer than any later one.
  snapshot["truncated"] = std::string(320, ' ');
  cut_text(reserve);
  drop_controls();
  cut_text(0);
  say_what_was_left_out();
  // The final note may be a few digits longer than the placeholder's share.
  while (rendered_chars() > agent::kToolResultHistoryChars) {
    const std::size_t chars = agent::utf8::char_count(text_of());
    if (chars == 0) break;  // only the address and title are left: the generic fitting takes over
    snapshot["text"] = std::string(agent::utf8::take_chars(text_of(), chars - 1));
    say_what_was_left_out();
  }
  return snapshot;
}

namespace {

bool is_arxiv_search(const nlohmann::json& info) {
  if (!info.is_object() || !info.contains("url") || !info["url"].is_string()) return false;
  const auto parsed = url::parse(info["url"].get<std::string>());
  if (!parsed || !parsed->host) return false;
  const std::string& host = *parsed->host;
  return (host == "arxiv.org" || host == "www.arxiv.org") && parsed->path().starts_with("/search");
}

}  // namespace

agent::ToolResult WebReadTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  watch(stop);
  const nlohmann::json info = ensure_public_tab(*page_, *guard_, stop);
  if (is_arxiv_search(info)) {
    throw Error("arXiv search results require web_collect_links with url_contains '/abs/'");
  }
  const std::uint64_t max_chars = clamped(input, "max_chars", 1000, 30000, kDefaultReadChars);
  const std::uint64_t max_controls = clamped(input, "max_controls", 1, 200, 80);
  const std::uint64_t wait_ms = clamped(input, "wait_ms", 0, 10000, 500);
  std::optional<std::int64_t> scroll_by;
  if (input.is_object() && input.contains("scroll_by") && input["scroll_by"].is_number_integer()) {
    const nlohmann::json& value = input["scroll_by"];
    if (value.is_number_unsigned()) {
      scroll_by = static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 5000));
    } else {
      scroll_by = std::clamp<std::int64_t>(value.get<std::int64_t>(), -5000, 5000);
    }
  }
  if (scroll_by) page_->scroll_by(*scroll_by, stop);
  pause(wait_ms, stop);
  const nlohmann::json snapshot =
      page_->evaluate(cdp_call(scripts::kReadPage, {{"max_chars", max_chars}, {"max_controls", max_controls}}), stop);
  check_read_page(*page_, *guard_, url_of(snapshot), stop);
  return json_text_result(fit_read_snapshot(snapshot, max_chars));
}

// ---- web_collect_links ----

std::string WebCollectLinksTool::description() const {
  return "Collect exact public link URLs from the current search or list page with nearby visible context. Use "
         "url_contains to narrow results (for example /abs/ on arXiv), select relevant records by title/context, then "
         "navigate only to returned URLs.";
}

nlohmann::json WebCollectLinksTool::input_schema() const {
  nlohmann::json offset = integer_schema(0, 100000, 0);
  offset["description"] = "Continuation offset returned by a previous call";
  return {{"type", "object"},
          {"properties",
           {{"url_contains",
             {{"type", "string"}, {"description", "Optional case-insensitive substring required in each link URL"}}},
            {"text_contains",
             {{"type", "string"},
              {"description", "Optional case-insensitive substring required in link text or nearby context"}}},
            {"max_links", integer_schema(1, 40, 20)},
            {"offset", offset},
            {"context_chars", integer_schema(80, 400, 240)}}}};
}

agent::ToolResult WebCollectLinksTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string url_contains = trimmed_string(input, "url_contains");
  const std::string text_contains = trimmed_string(input, "text_contains");
  if (unicode::char_count(url_contains) > kMaxFilterChars || unicode::char_count(text_contains) > kMaxFilterChars) {
    throw Error("link filter exceeds the 256 character limit");
  }
  const nlohmann::json script_input = {
      {"url_contains", url_contains},
      {"text_contains", text_contains},
      {"max_links", clamped(input, "max_links", 1, 40, 20)},
      {"offset", clamped(input, "offset", 0, 100000, 0)},
      {"context_chars", clamped(input, "context_chars", 80, 400, 240)},
  };
  watch(stop);
  ensure_public_tab(*page_, *guard_, stop);
  nlohmann::json result = page_->evaluate(cdp_call(scripts::kCollectLinks, script_input), stop);
  if (!result.is_object()) result = nlohmann::json::object();
  check_read_page(*page_, *guard_, url_of(result), stop);
  std::map<PublicHostKey, bool> verdicts;
  nlohmann::json kept = nlohmann::json::array();
  if (result.contains("links") && result["links"].is_array()) {
    for (const nlohmann::json& link : result["links"]) {
      if (!link.is_object() || !link.contains("url") || !link["url"].is_string()) continue;
      const std::string& text = link["url"].get_ref<const std::string&>();
      const auto parsed = url::parse(text);
      if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->username.empty() ||
          !parsed->password.empty() || !parsed->host || parsed->host->empty()) {
        continue;
      }
      std::string host = *parsed->host;
      while (!host.empty() && host.back() == '.') host.pop_back();
      const PublicHostKey key{
          text::to_lower_ascii(host),
          parsed->port ? *parsed->port : static_cast<std::uint16_t>(parsed->scheme == "http" ? 80 : 443)};
      auto found = verdicts.find(key);
      if (found == verdicts.end()) {
        bool accepted = true;
        try {
          check_public_web_url(text, resolver(), stop);
        } catch (const Error&) {
          accepted = false;
        }
        found = verdicts.emplace(key, accepted).first;
      }
      if (found->second) kept.push_back(link);
    }
  }
  result["links"] = std::move(kept);
  return json_text_result(result);
}

// ---- web_click ----

std::string WebClickTool::description() const {
  return "Click a visible page control from the latest web_read, preferably by its ref. A text lookup is available "
         "when a page rerenders.";
}

nlohmann::json WebClickTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"ref", {{"type", "string"}, {"description", "Control ref such as w12 from web_read"}}},
            {"text", {{"type", "string"}, {"description", "Visible control text fallback"}}},
            {"wait_ms", integer_schema(0, 10000, 800)}}}};
}

agent::ToolResult WebClickTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string ref = trimmed_string(input, "ref");
  const std::string text = trimmed_string(input, "text");
  const std::uint64_t wait_ms = clamped(input, "wait_ms", 0, 10000, 800);
  if (ref.empty() && text.empty()) throw Error("provide ref or text");
  watch(stop);
  ensure_public_tab(*page_, *guard_, stop);
  const nlohmann::json found = page_->evaluate(cdp_call(scripts::kLocateControl, {{"ref", ref}, {"text", text}}), stop);
  if (!found.is_object() || found.value("ok", nlohmann::json()) != true) {
    if (found.is_object() && found.contains("error") && found["error"].is_string()) {
      throw Error(found["error"].get<std::string>());
    }
    throw Error("control not found");
  }
  if (!found.contains("x") || !found["x"].is_number() || !found.contains("y") || !found["y"].is_number()) {
    throw Error("control has no click position");
  }
  page_->click_at(found["x"].get<double>(), found["y"].get<double>(), stop);
  pause(wait_ms, stop);
  nlohmann::json info = ensure_public_tab(*page_, *guard_, stop);
  nlohmann::json clicked = found.contains("text") ? found["text"] : nlohmann::json();
  return json_text_result({{"clicked", clicked}, {"ok", true}, {"page", std::move(info)}});
}

// ---- web_type ----

std::string WebTypeTool::description() const {
  return "Type into a visible public search or filter field referenced by web_read. The typed text is not echoed in "
         "the tool result. Never use this for credentials or sensitive data.";
}

nlohmann::json WebTypeTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"ref", {{"type", "string"}, {"description", "Input ref from web_read"}}},
            {"text", {{"type", "string"}, {"description", "Text to type"}}},
            {"clear", {{"type", "boolean"}, {"default", true}}},
            {"press_enter", {{"type", "boolean"}, {"default", false}}}}},
          {"required", {"ref", "text"}}};
}

agent::ToolResult WebTypeTool::call(nlohmann::json input, const agent::ToolContext& context) {
  const std::stop_token stop = context.stop_token();
  const std::string ref = agent::missing_required_argument(input, "ref");
  if (!input.contains("text") || !input["text"].is_string()) throw Error("missing required argument: text");
  const std::string text = input["text"].get<std::string>();
  if (unicode::char_count(text) > kMaxTypedChars) throw Error("text exceeds the 2000 character limit");
  const bool clear = !(input.contains("clear") && input["clear"] == false);
  const bool press_enter = input.contains("press_enter") && input["press_enter"] == true;
  watch(stop);
  ensure_public_tab(*page_, *guard_, stop);
  const nlohmann::json focused =
      page_->evaluate(cdp_call(scripts::kFocusInput, {{"ref", ref}, {"clear", clear}}), stop);
  if (!focused.is_object() || focused.value("ok", nlohmann::json()) != true) {
    if (focused.is_object() && focused.contains("error") && focused["error"].is_string()) {
      throw Error(focused["error"].get<std::string>());
    }
    throw Error("input not found");
  }
  if (!text.empty()) page_->type_text(text, stop);
  if (press_enter) {
    page_->press_key("Enter", stop);
    pause(kEnterSettle.count(), stop);
  }
  nlohmann::json info = ensure_public_tab(*page_, *guard_, stop);
  return json_text_result({{"ok", true}, {"page", std::move(info)}, {"pressed_enter", press_enter}, {"typed", true}});
}

// ---- the tool set ----

ToolList web_tools(PageHandle page, WebPolicy policy) {
  const auto guard = std::make_shared<DocumentGuard>(std::move(policy));
  return {
      std::make_shared<WebNavigateTool>(page, guard),     std::make_shared<WebReadTool>(page, guard),
      std::make_shared<WebCollectLinksTool>(page, guard), std::make_shared<WebClickTool>(page, guard),
      std::make_shared<WebTypeTool>(page, guard),         std::make_shared<WebBackTool>(page, guard),
  };
}

ToolList web_tools(PageHandle page, HostResolver resolver) {
  WebPolicy policy = system_policy();
  policy.resolver = std::move(resolver);
  return web_tools(std::move(page), std::move(policy));
}

namespace {

struct TestPolicy {
  std::mutex mutex;
  std::optional<WebPolicy> policy;  // guarded by mutex
};

TestPolicy& test_policy() {
  static TestPolicy instance;
  return instance;
}

WebPolicy task_policy() {
  TestPolicy& installed = test_policy();
  std::lock_guard lock(installed.mutex);
  return installed.policy ? *installed.policy : system_policy();
}

}  // namespace

void install_test_policy(WebPolicy policy) {
  TestPolicy& installed = test_policy();
  std::lock_guard lock(installed.mutex);
  installed.policy = std::move(policy);
}

std::future<ToolList> web_site_tools(PageHandle page, std::shared_ptr<void> context) {
  std::promise<ToolList> built;
  built.set_value(web_tools(std::move(page), task_policy()));
  context.reset();
  return built.get_future();
}

}  // namespace norva::sites::web
