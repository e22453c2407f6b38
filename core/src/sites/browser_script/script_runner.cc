#include "sites/browser_script/script_runner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cdp/focus_emulation.h"
#include "cdp/page_scripts.h"
#include "cdp/request_rules.h"
#include "sites/browser_script/bridge_executor.h"
#include "sites/browser_script/page_checks.h"
#include "sites/browser_script/scripts/embedded.h"
#include "sites/browser_script/site_authority.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::browser_script {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(40);
constexpr auto kEvaluationSlack = std::chrono::milliseconds(5000);
constexpr auto kTeardownDeadline = std::chrono::seconds(5);

std::shared_ptr<spdlog::logger> runner_log() { return log::logger("norva_core::sites::browser_script"); }

struct WrapperTexts {
  std::string_view header;
  std::string_view argument_tail;
  std::string_view default_error;
  std::string_view label;
  std::string_view source_url;
};

std::string wrap_program(std::string_view body, const nlohmann::json& input, const WrapperTexts& texts) {
  const std::string input_json = input.dump();  // throws on text that is not UTF-8
  std::string out;
  out.reserve(body.size() + 1600);
  out += "(async () => {\n";
  out += "const __norvaStringify = JSON.stringify.bind(JSON);\n";
  out += "const __norvaEncoder = new TextEncoder();\n";
  out += "const __norvaEncode = __norvaEncoder.encode.bind(__norvaEncoder);\n";
  out += "const __norvaError = (error) => {\n";
  out += "  let message;\n";
  out += "  if (typeof error === \"string\") message = error.slice(0, 4096);\n";
  out += "  else if (error && typeof error.message === \"string\") message = error.message.slice(0, 4096);\n";
  out += fmt::format("  else message = \"{}\";\n", texts.default_error);
  out += "  return __norvaStringify({ __norva_browser_error__: message });\n";
  out += "};\n";
  out += "try {\n";
  out += texts.header;
  out += "\n";
  out += body;
  out += "\n})(";
  out += input_json;
  out += texts.argument_tail;
  out += ");\n";
  out += "const __norvaText = __norvaStringify(__norvaValue);\n";
  out += fmt::format("if (typeof __norvaText !== \"string\") throw new Error(\"{} must return a JSON-serializable value\");\n",
                     texts.label);
  out += fmt::format("if (__norvaEncode(__norvaText).length > {0}) throw new Error(\"{1} result exceeds {0} bytes\");\n",
                     kMaxScriptResultBytes, texts.label);
  out += "return __norvaText;\n";
  out += "} catch (error) {\n";
  out += "return __norvaError(error);\n";
  out += "}\n";
  out += "})()\n";
  out += texts.source_url;
  return out;
}

// The background tab a script runs in: in a browser context of its own, with
// every network request blocked, so the script reaches no host (and no cookie
// of the user's) except through the bridge. The block is the tab's request
// interception, which also holds in its workers and frames (attached as they
// start), not only a list of blocked addresses on the page.
class ControlTab {
 public:
  static std::unique_ptr<ControlTab> open(const cdp::PageSession& site_page, std::stop_token stop) {
    auto tab = std::unique_ptr<ControlTab>(new ControlTab());
    tab->connection_ = site_page.connection();
    tab->browser_ = site_page.client(stop).client;
    try {
      const nlohmann::json context = tab->browser_.call("Target.createBrowserContext",
                                                        {{"disposeOnDetach", true}}, stop);
      tab->context_id_ = required_string(context, "browserContextId", "Target.createBrowserContext missing browserContextId");
      const nlohmann::json created = tab->browser_.call(
          "Target.createTarget",
          {{"url", "about:blank"}, {"background", true}, {"browserContextId", tab->context_id_}}, stop);
      tab->target_id_ = required_string(created, "targetId", "Target.createTarget missing targetId");
      const nlohmann::json attached =
          tab->browser_.call("Target.attachToTarget", {{"targetId", tab->target_id_}, {"flatten", true}}, stop);
      const std::string session_id =
          required_string(attached, "sessionId", "Target.attachToTarget missing sessionId");
      cdp::emulate_page_focus(tab->connection_, tab->browser_, session_id, stop);
      tab->page_ = cdp::PageSession::create(tab->connection_, tab->target_id_, session_id, tab->browser_,
                                            site_page.remote() ? cdp::RemoteBrowser::Yes : cdp::RemoteBrowser::No,
                                            cdp::BackgroundTab::No);
      tab->connection_.register_page(tab->target_id_, cdp::RegisteredPage{tab->target_id_, nullptr});
      tab->page_->keep_drawn(stop);
      tab->network_rule_ =
          std::make_unique<cdp::RequestRule>(tab->page_->client(stop), std::vector<std::string>{},
                                             cdp::refuse_every_request, cdp::RequestRule::ChildTargets::Yes, stop);
      tab->page_->send("Network.enable", nlohmann::json::object(), stop);
      tab->page_->send("Network.setBlockedURLs", {{"urls", {"*"}}}, stop);
    } catch (Error& e) {
      tab->discard();
      e.add_context("failed to create browser-script control tab");
      throw;
    } catch (const std::exception& e) {
      tab->discard();
      throw Error(e.what()).add_context("failed to create browser-script control tab");
    } catch (const Cancelled&) {
      tab->discard();  // a half-made tab goes whatever ended the opening
      throw;
    }
    return tab;
  }

  cdp::PageSession& page() const { return *page_; }

  // Target.closeTarget, then the registry entry goes; the context is disposed
  // whatever happened. Throws the close command's error.
  void close() {
    std::optional<Error> failure;
    try {
      // No stop: the tab goes whatever ended the script.
      browser_.call_with_timeout("Target.closeTarget", {{"targetId", target_id_}}, std::nullopt,
                                 cdp::default_command_deadline(), kNoStop);
      connection_.forget_page(target_id_);
    } catch (const Error& e) {
      failure = e;
    }
    network_rule_.reset();  // after the close: the tab never runs unblocked
    dispose_context();
    if (failure) throw *failure;
  }

 private:
  ControlTab() = default;

  static std::string required_string(const nlohmann::json& reply, const char* key, const char* message) {
    const auto it = reply.is_object() ? reply.find(key) : reply.end();
    if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) throw Error(message);
    return it->get<std::string>();
  }

  // Undoes a half-made tab; failures only logged.
  void discard() {
    if (!target_id_.empty()) {
      try {
        browser_.call_with_timeout("Target.closeTarget", {{"targetId", target_id_}}, std::nullopt,
                                   kTeardownDeadline, {}, cdp::MissedDeadline::kFailOnly);
      } catch (const std::exception& e) {
        runner_log()->warn("failed to close half-created browser-script control tab error={}", e.what());
      }
      connection_.forget_page(target_id_);
    }
    network_rule_.reset();
    dispose_context();
  }

  void dispose_context() {
    if (context_id_.empty()) return;
    try {
      // No stop: the context goes whatever ended the script.
      browser_.call_with_timeout("Target.disposeBrowserContext", {{"browserContextId", context_id_}}, std::nullopt,
                                 cdp::default_command_deadline(), kNoStop);
    } catch (const std::exception& e) {
      runner_log()->warn("failed to dispose browser-script browser context error={}", e.what());
    }
    context_id_.clear();
  }

  cdp::BrowserConnection connection_;
  cdp::RawCdpClient browser_;
  std::string context_id_;
  std::string target_id_;
  std::shared_ptr<cdp::PageSession> page_;
  std::unique_ptr<cdp::RequestRule> network_rule_;
};

// What the main loop waits for besides its ticks.
struct RunSignals {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool evaluation_done = false;        // guarded by mutex
  std::optional<nlohmann::json> value;  // guarded by mutex
  std::exception_ptr error;             // guarded by mutex
  bool monitor_failed = false;          // guarded by mutex
};

Error timeout_error(std::uint64_t timeout_ms) {
  return Error(fmt::format("browser script timed out after {}ms", timeout_ms));
}

// One poll of the bridge: take a request, serve it on the site tab, answer it.
void poll_bridge(const std::string& site, const std::shared_ptr<cdp::PageSession>& page, const ControlTab& control,
                 const Deadline& deadline, const BrowserScriptLimits& limits, std::stop_token stop) {
  nlohmann::json taken;
  try {
    taken = control.page().evaluate_with_timeout(
        "(() => { const r = window.__norvaBridge.take(); return r === null ? null : JSON.stringify(r); })()",
        command_deadline_after(deadline), stop);
  } catch (Error& e) {
    e.add_context("failed to poll browser-script bridge");
    throw;
  }
  if (taken.is_null()) return;
  if (!taken.is_string()) throw Error("failed to poll browser-script bridge: the request is not JSON text");
  const std::string& text = taken.get_ref<const std::string&>();
  if (text.size() > kMaxBridgeRequestBytes) {
    throw Error(fmt::format("browser-script bridge request is too large: {} bytes", text.size()));
  }
  const nlohmann::json request = json::parse_strict(text);
  const auto id_it = request.is_object() ? request.find("id") : request.end();
  if (id_it == request.end() || !id_it->is_number_unsigned()) throw Error("browser-script bridge request has no id");
  const std::uint64_t id = id_it->get<std::uint64_t>();

  BridgeOutcome outcome = nlohmann::json();
  try {
    outcome = serve_bridge_request(BridgeSiteContext{site, page, deadline, stop, limits.max_wait_ms}, request);
  } catch (const Error& e) {
    outcome = e;
  } catch (const std::exception& e) {
    outcome = Error(e.what());
  }
  settle_bridge_request(control.page(), id, outcome, deadline, stop);
}

}  // namespace

std::string wrap_browser_script(std::string_view body, const nlohmann::json& input) {
  return wrap_program(body, input,
                      {"const __norvaValue = await (async function(input, norva) {", ", window.__norvaBridge.api",
                       "browser script failed", "browser script", "//# sourceURL=norva-browser-script.js"});
}

std::string wrap_page_script(std::string_view body, const nlohmann::json& input) {
  return wrap_program(body, input,
                      {"const __norvaValue = await (async function(input) {", "", "page script failed",
                       "page script", "//# sourceURL=norva-page-evaluate.js"});
}

nlohmann::json parse_script_result(const nlohmann::json& payload) {
  if (!payload.is_string()) throw Error("bounded browser script returned a non-string payload");
  const std::string& text = payload.get_ref<const std::string&>();
  if (text.size() > kMaxScriptResultBytes) {
    throw Error(fmt::format("browser script result is too large: {} bytes (maximum {})", text.size(),
                            kMaxScriptResultBytes));
  }
  nlohmann::json value;
  try {
    value = json::parse_strict(text);
  } catch (const std::exception& e) {
    throw Error(e.what()).add_context("browser script returned invalid serialized JSON");
  }
  if (value.is_object()) {
    const auto it = value.find("__norva_browser_error__");
    if (it != value.end() && it->is_string()) throw Error(it->get<std::string>());
  }
  return value;
}

std::string bridge_program() { return cdp::scripts::call(scripts::kBridge); }

nlohmann::json run_browser_script(const std::string& site, const std::shared_ptr<cdp::PageSession>& page,
                                  std::string_view script, const nlohmann::json& input, std::uint64_t timeout_ms,
                                  std::stop_token stop, const BrowserScriptLimits& limits) {
  if (unicode::trim_white_space(script).empty()) throw Error("browser_script requires non-empty JavaScript");
  if (script.size() > kMaxBrowserScriptBytes) {
    throw Error(fmt::format("browser script is too large: {} bytes (maximum {})", script.size(),
                            kMaxBrowserScriptBytes));
  }

  const cdp::PageClient site_client = page->client(stop);
  const std::string starting_url = cdp::PageSession::current_url(site_client, stop);
  if (!site_url_allowed(site, starting_url)) {
    throw Error(fmt::format("browser_script refused page outside the configured {} site: {}", site, starting_url));
  }

  // Ends every command of the run: at the deadline, when the monitor fails, or
  // when the caller is stopped.
  std::stop_source run_stop;
  std::stop_callback forward_stop(stop, [&run_stop] { run_stop.request_stop(); });
  auto signals = std::make_shared<RunSignals>();
  SiteAuthorityMonitor monitor(
      site, starting_url, site_client,
      [signals, run_stop]() mutable {
        {
          std::lock_guard lock(signals->mutex);
          signals->monitor_failed = true;
        }
        run_stop.request_stop();
        signals->cv.notify_all();
      },
      stop);

  const std::uint64_t timeout = std::clamp(timeout_ms, kMinScriptTimeoutMs, kMaxScriptTimeoutMs);

  std::unique_ptr<ControlTab> control;
  try {
    control = ControlTab::open(*page, stop);
  } catch (...) {
    monitor.signal_stop();
    throw;
  }

  std::optional<nlohmann::json> value;
  std::optional<Error> failure;
  std::exception_ptr foreign;  // a Cancelled of the caller's stop, rethrown as is
  const auto started = std::chrono::steady_clock::now();
  const Deadline deadline = Deadline::at(started + std::chrono::milliseconds(timeout));
  std::jthread evaluation;
  std::jthread deadline_timer;
  try {
    try {
      control->page().evaluate_with_timeout(bridge_program(), cdp::default_command_deadline(), run_stop.get_token());
    } catch (Error& e) {
      e.add_context("failed to initialize browser-script bridge");
      throw;
    }
    const std::string program = wrap_browser_script(script, input);
    deadline_timer = std::jthread([deadline, run_stop](std::stop_token own) mutable {
      if (sleep_until(deadline, own)) run_stop.request_stop();
    });
    const cdp::PageClient control_client = control->page().client(run_stop.get_token());
    evaluation = std::jthread([signals, control_client, program, timeout, token = run_stop.get_token()] {
      std::optional<nlohmann::json> result;
      std::exception_ptr error;
      try {
        result = cdp::PageSession::runtime_evaluate(control_client.client, control_client.session_id, program,
                                                    std::nullopt,
                                                    std::chrono::milliseconds(timeout) + kEvaluationSlack, token);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(signals->mutex);
        signals->evaluation_done = true;
        signals->value = std::move(result);
        signals->error = error;
      }
      signals->cv.notify_all();
    });

    auto next_tick = started;
    for (;;) {
      std::unique_lock lock(signals->mutex);
      wait_until(signals->cv, lock, Deadline::at(std::min(next_tick, deadline.time_point())), {},
                 [&] { return signals->evaluation_done || signals->monitor_failed; });
      if (signals->monitor_failed) break;  // the monitor's error becomes the outcome below
      if (signals->evaluation_done) {
        if (signals->error) std::rethrow_exception(signals->error);
        value = parse_script_result(*signals->value);
        break;
      }
      if (deadline.expired()) throw timeout_error(timeout);
      if (std::chrono::steady_clock::now() < next_tick) continue;
      lock.unlock();
      // Ticks missed while a request was served fire at once until caught up.
      next_tick += kPollInterval;
      poll_bridge(site, page, *control, deadline, limits, run_stop.get_token());
    }
  } catch (const Cancelled& e) {
    if (deadline.expired()) {
      failure = timeout_error(timeout);
    } else if (stop.stop_requested()) {
      foreign = std::current_exception();
    } else {
      failure = Error(e.what());  // the monitor ended the run; its error replaces this below
    }
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }

  const SiteAuthorityMonitor::Outcome watched = monitor.stop();
  if (watched.died) {
    value.reset();
    failure = Error(watched.died_cause).add_context("site authority monitor stopped unexpectedly");
  } else if (watched.error) {
    value.reset();
    failure = Error(*watched.error);
  } else if (watched.blocked_url) {
    value.reset();
    failure = Error(fmt::format(
        "browser_script blocked navigation outside the configured site and restored the original page: {}",
        *watched.blocked_url));
  }
  if (foreign) value.reset();

  const bool failed = !value.has_value();
  if (failed) {
    try {
      // No stop: the teardown runs whatever ended the script.
      const cdp::PageClient control_client = control->page().client(kNoStop);
      control_client.client.call_with_timeout("Runtime.terminateExecution", nlohmann::json::object(),
                                              control_client.session_id, kTeardownDeadline, kNoStop,
                                              cdp::MissedDeadline::kFailOnly);
    } catch (const std::exception&) {
      // Closing the tab below ends whatever still runs there.
    }
  }
  run_stop.request_stop();
  if (deadline_timer.joinable()) {
    deadline_timer.request_stop();
    deadline_timer.join();
  }
  if (evaluation.joinable()) evaluation.join();

  try {
    control->close();
  } catch (const Error& e) {
    if (!failed) {
      throw Error(e.message()).add_context("browser script completed but its control tab could not be closed");
    }
    runner_log()->warn("failed to close browser-script control tab after script failure error={}", e.message());
  }
  if (foreign) std::rethrow_exception(foreign);
  if (failure) throw *failure;
  return std::move(*value);
}

}  // namespace norva::sites::browser_script
