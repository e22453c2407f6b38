#include "sites/browser_script/bridge_executor.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cdp/page_background.h"
#include "cdp/page_scripts.h"
#include "cdp/request_rules.h"
#include "sites/browser_script/page_checks.h"
#include "sites/browser_script/script_runner.h"
#include "sites/browser_script/scripts/embedded.h"
#include "util/crypto.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::browser_script {
namespace {

constexpr std::size_t kMaxNestedScriptBytes = 524288;
constexpr std::uint64_t kDefaultWaitMs = 250;
constexpr auto kTerminateDeadline = std::chrono::seconds(1);
constexpr auto kNavigateTimeout = std::chrono::seconds(15);

std::optional<double> number_member(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::pair<double, double> target_point(const nlohmann::json& located, std::string_view what) {
  const auto x = number_member(located, "x");
  if (!x) throw Error(fmt::format("{} target has no x coordinate", what));
  const auto y = number_member(located, "y");
  if (!y) throw Error(fmt::format("{} target has no y coordinate", what));
  return {*x, *y};
}

nlohmann::json serve_evaluate(const BridgeSiteContext& context, const nlohmann::json& args) {
  const std::string script = require_string_arg(args, "script");
  const nlohmann::json input = args.contains("input") ? args.at("input") : nlohmann::json::object();
  if (script.size() > kMaxNestedScriptBytes) throw Error("nested page script is too large");
  check_page_on_site(context, false);
  const std::string program = wrap_page_script(script, input);
  cdp::PageClient client = context.page->client(context.stop);
  // What the page script sends from the site tab goes out with the site's
  // cookies: only to the site's own hosts.
  cdp::RequestRule requests(client, {"Fetch", "XHR", "EventSource", "Ping"},
                            [site = context.site](std::string_view url) { return site_url_allowed(site, url); },
                            cdp::RequestRule::ChildTargets::No, context.stop);
  const auto refused_request = [&]() -> std::optional<Error> {
    const auto url = requests.first_refused();
    if (!url) return std::nullopt;
    return Error(fmt::format("browser-script request must stay on the configured {} site: {}", context.site, *url));
  };
  PageScriptTerminationGuard guard(client);
  nlohmann::json raw;
  try {
    const std::int64_t world = cdp::PageSession::create_isolated_world(client, context.stop);
    // The page script may run until the script's deadline (plus a second); the
    // script's stop token ends the wait at the deadline itself.
    const auto limit = context.deadline.is_never()
                           ? std::chrono::nanoseconds::max()
                           : std::chrono::nanoseconds(context.deadline.remaining()) + std::chrono::seconds(1);
    raw = cdp::PageSession::runtime_evaluate(client.client, client.session_id, program, world, limit, context.stop);
  } catch (const std::exception& e) {
    // A stop passes by this clause: abandoned with the script, the guard stops the page script.
    if (text::to_lower_ascii(e.what()).find("timed out") == std::string::npos) guard.disarm();
    if (auto refused = refused_request()) throw *refused;
    throw;
  }
  guard.disarm();
  if (auto refused = refused_request()) throw *refused;
  nlohmann::json value = parse_script_result(raw);
  check_page_on_site(context, false);
  return value;
}

nlohmann::json serve_navigate(const BridgeSiteContext& context, const nlohmann::json& args) {
  const std::string url = require_string_arg(args, "url");
  if (!site_url_allowed(context.site, url)) {
    throw Error(fmt::format("browser-script navigation must stay on the configured {} site", context.site));
  }
  context.page->navigate(url, kNavigateTimeout, context.stop);
  return context.page->page_info(context.stop);
}

nlohmann::json serve_click(const BridgeSiteContext& context, const nlohmann::json& args) {
  const std::string selector = require_string_arg(args, "selector");
  nlohmann::json located = locate_script_target(context, selector, std::nullopt, true);
  const auto [x, y] = target_point(located, "click");
  context.page->click_at(x, y, context.stop);
  return located;
}

nlohmann::json serve_type(const BridgeSiteContext& context, const nlohmann::json& args) {
  const std::string selector = require_string_arg(args, "selector");
  const auto text_it = args.find("text");
  const std::string text = text_it != args.end() && text_it->is_string() ? text_it->get<std::string>() : "";
  const std::string marker = crypto::uuid_v4();
  const nlohmann::json located = locate_script_target(context, selector, marker, true);
  const auto [x, y] = target_point(located, "type");
  context.page->click_at(x, y, context.stop);
  const nlohmann::json cleared =
      context.page->run_paced_action(cdp::scripts::call(scripts::kClearTypeTarget, marker), context.stop);
  if (!cleared.is_object() || cleared.value("ok", nlohmann::json()) != true) {
    const auto error_it = cleared.is_object() ? cleared.find("error") : cleared.end();
    if (error_it != cleared.end() && error_it->is_string()) throw Error(error_it->get<std::string>());
    throw Error("failed to clear browser-script target");
  }
  context.page->type_text(text, context.stop);
  return {{"ok", true}, {"selector", selector}, {"text_length", unicode::char_count(text)}};
}

nlohmann::json serve_scroll(const BridgeSiteContext& context, const nlohmann::json& args) {
  std::int64_t distance = 0;
  const auto it = args.find("delta_y");
  if (it != args.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        distance = static_cast<std::int64_t>(value);
      }
    } else {
      distance = it->get<std::int64_t>();
    }
  }
  context.page->scroll_by(distance, context.stop);
  return context.page->page_info(context.stop);
}

nlohmann::json serve_wait(const BridgeSiteContext& context, const nlohmann::json& args) {
  std::uint64_t waited = kDefaultWaitMs;
  const auto it = args.find("milliseconds");
  if (it != args.end() && it->is_number_unsigned()) waited = std::min(it->get<std::uint64_t>(), context.max_wait_ms);
  if (!sleep_for(std::chrono::milliseconds(waited), context.stop)) throw Cancelled("browser-script wait cancelled");
  return {{"ok", true}, {"waited_ms", waited}};
}

}  // namespace

std::string require_string_arg(const nlohmann::json& args, std::string_view field) {
  const auto it = args.is_object() ? args.find(field) : args.end();
  if (it != args.end() && it->is_string()) {
    const std::string_view trimmed = unicode::trim_white_space(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw Error(fmt::format("browser-script operation requires `{}`", field));
}

nlohmann::json locate_script_target(const BridgeSiteContext& context, std::string_view selector,
                                    const std::optional<std::string>& marker, bool scroll_into_view) {
  const nlohmann::json args = {{"selector", std::string(selector)},
                               {"marker", marker ? nlohmann::json(*marker) : nlohmann::json()},
                               {"scroll", scroll_into_view}};
  context.page->debug_snapshot(context.stop);
  const nlohmann::json located = context.page->evaluate_with_timeout(
      cdp::scripts::call(scripts::kLocateTarget, args), command_deadline_after(context.deadline), context.stop);
  if (located.is_object() && located.value("ok", nlohmann::json()) == true) return located;
  const auto error_it = located.is_object() ? located.find("error") : located.end();
  if (error_it != located.end() && error_it->is_string()) throw Error(error_it->get<std::string>());
  throw Error("failed to locate browser-script target");
}

PageScriptTerminationGuard::~PageScriptTerminationGuard() {
  if (!armed_) return;
  cdp::spawn_page_background_task([client = std::move(client_)](std::stop_token stop) {
    try {
      client.client.call_with_timeout("Runtime.terminateExecution", nlohmann::json::object(), client.session_id,
                                      kTerminateDeadline, stop, cdp::MissedDeadline::kFailOnly);
    } catch (const std::exception&) {
      // Best effort: the tab may be gone already.
    }
  });
}

nlohmann::json serve_bridge_request(const BridgeSiteContext& context, const nlohmann::json& request) {
  const auto op_it = request.is_object() ? request.find("op") : request.end();
  if (op_it == request.end() || !op_it->is_string()) throw Error("browser-script bridge request has no operation");
  const std::string op = op_it->get<std::string>();
  const auto args_it = request.find("args");
  const nlohmann::json args = args_it != request.end() ? *args_it : nlohmann::json::object();

  check_page_on_site(context, op == "page_info" || op == "navigate");
  nlohmann::json result;
  if (op == "evaluate") {
    result = serve_evaluate(context, args);
  } else if (op == "page_info") {
    result = context.page->page_info(context.stop);
  } else if (op == "navigate") {
    result = serve_navigate(context, args);
  } else if (op == "click") {
    result = serve_click(context, args);
  } else if (op == "type") {
    result = serve_type(context, args);
  } else if (op == "press") {
    const std::string key = require_string_arg(args, "key");
    context.page->press_key(key, context.stop);
    result = {{"ok", true}, {"key", key}};
  } else if (op == "scroll") {
    result = serve_scroll(context, args);
  } else if (op == "wait") {
    result = serve_wait(context, args);
  } else {
    throw Error(fmt::format("unsupported browser-script operation: {}", op));
  }
  check_page_on_site(context, op == "page_info");
  return result;
}

void settle_bridge_request(const cdp::PageSession& control, std::uint64_t id, const BridgeOutcome& outcome,
                           const Deadline& deadline, std::stop_token stop) {
  try {
    const bool ok = std::holds_alternative<nlohmann::json>(outcome);
    const nlohmann::json payload =
        ok ? std::get<nlohmann::json>(outcome) : nlohmann::json(std::get<Error>(outcome).message());
    const std::string expression =
        fmt::format("window.__norvaBridge.settle({}, {}, {})", id, ok ? "true" : "false", payload.dump());
    control.evaluate_with_timeout(expression, command_deadline_after(deadline), stop);
  } catch (Error& e) {
    e.add_context("failed to settle browser-script bridge request");
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).add_context("failed to settle browser-script bridge request");
  }
}

}  // namespace norva::sites::browser_script
