#include "feishu/connect_events.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "commands/open_commands.h"
#include "feishu/lark_cli.h"
#include "util/error.h"
#include "util/log.h"
#include "util/url.h"

namespace norva::feishu {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSignInCancelled = "已取消连接飞书";

}  // namespace

nlohmann::ordered_json FeishuConnectEvent::to_json() const {
  nlohmann::ordered_json out;
  out["stage"] = stage;
  out["state"] = state;
  out["url"] = url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr);
  return out;
}

void emit_feishu_connect(const shell::AppHandle& app, const std::string& stage, const std::string& state,
                         const std::optional<std::string>& url) {
  try {
    app.emit(kFeishuConnectEvent, FeishuConnectEvent{stage, state, url}.to_json());
  } catch (const std::exception&) {
    // The front end learns how the flow ended from the command's result.
  }
}

void open_feishu_link(const shell::AppHandle& app, const std::string& stage, const std::string& link) {
  // The flow does not wait for the opener (it may run the browser for as long
  // as the browser runs); one that fails after it started is told later, so
  // the dialog still shows the link to open by hand.
  const auto opener_failed = [emit = app.weak_emitter(), stage](const std::string& error) {
    emit(kFeishuConnectEvent, FeishuConnectEvent{stage, "open_failed", error}.to_json().dump(
                                  -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  try {
    commands::open_external_url(link, opener_failed);
  } catch (const std::exception& e) {
    emit_feishu_connect(app, stage, "open_failed", std::string(e.what()));
  }
}

void relay_verification_link(const shell::AppHandle& app, const std::string& stage, const std::string& text,
                             std::optional<std::string>& relayed, const FeishuEndpoints& endpoints) {
  if (relayed || stage != "user") return;
  const auto value = extract_json_value(text);
  if (!value) return;
  auto found = find_json_string(*value, "verification_uri_complete");
  if (!found) found = find_json_string(*value, "verification_url");
  if (!found) return;
  const auto parsed = url::parse(*found);
  // The sign-in page takes the user's code and password: never in the clear.
  if (!parsed || parsed->scheme != "https" || !parsed->host) return;
  const std::string& host = *parsed->host;
  if (host != endpoints.feishu_open_host && host != endpoints.feishu_accounts_host &&
      host != endpoints.lark_open_host && host != endpoints.lark_accounts_host) {
    return;
  }
  if (parsed->path() == FeishuEndpoints::kRegistrationPath) return;
  const std::string link = parsed->href();
  relayed = link;
  emit_feishu_connect(app, stage, "awaiting_authorization", link);
  open_feishu_link(app, stage, link);
}

LarkCliEvent next_lark_cli_event(platform::ChildProcess& child, std::stop_token cancel) {
  try {
    auto line = child.read_output_line(std::chrono::steady_clock::time_point::max(), cancel);
    if (!line) return {LarkCliEvent::Kind::End, {}};
    const bool is_stdout = line->stream == platform::ChildProcess::Stream::Stdout;
    return {is_stdout ? LarkCliEvent::Kind::Stdout : LarkCliEvent::Kind::Stderr, std::move(line->text)};
  } catch (const Cancelled&) {
    return {LarkCliEvent::Kind::Cancelled, {}};
  }
}

void run_lark_cli_sign_in(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& stage,
                          std::optional<CancelPair> cancel, std::stop_token stop, const FeishuEndpoints& endpoints) {
  platform::ProcessOptions options;
  options.argv.push_back(resolve_lark_cli().string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_data = std::string();  // nothing to say: its input is closed at once
  options.stderr_lines = true;
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = std::make_unique<platform::ChildProcess>(options);
  } catch (const Error& e) {
    throw Error(fmt::format("无法启动飞书 CLI：{}", e.root_cause()));
  }

  // One stop source ends every wait of the run: the application's end and
  // the flow's cancellation watcher both fire it.
  std::stop_source run_stop;
  std::atomic<bool> flow_cancelled{false};
  std::stop_callback forward(stop, [&] { run_stop.request_stop(); });
  std::jthread watcher;
  if (cancel && cancel->counter != nullptr) {
    watcher = std::jthread([&, pair = *cancel](std::stop_token watcher_stop) {
      if (wait_for_connect_cancel(*pair.counter, pair.generation, watcher_stop)) {
        flow_cancelled = true;
        run_stop.request_stop();
      }
    });
  }
  // The user's cancel of the sign-in is a failure with its own message; a stop
  // of the caller is no failure and leaves as Cancelled.
  auto end_cancelled = [&] {
    child->kill_tree();
    if (flow_cancelled) throw Error(std::string(kSignInCancelled));
    throw Cancelled("飞书登录已停止");
  };

  LarkCliOutput output;
  std::optional<std::string> relayed;
  while (true) {
    LarkCliEvent event = next_lark_cli_event(*child, run_stop.get_token());
    if (event.kind == LarkCliEvent::Kind::Cancelled) end_cancelled();
    if (event.kind == LarkCliEvent::Kind::End) break;
    std::string& collected = event.kind == LarkCliEvent::Kind::Stdout ? output.stdout_text : output.stderr_text;
    collected += lark_cli_lines(event.text + "\n");
    relay_verification_link(app, stage, collected, relayed, endpoints);
  }
  // Both streams have ended: wait for the exit, still listening to a cancel.
  std::optional<platform::ExitStatus> status;
  while (!(status = child->wait(100ms))) {
    if (run_stop.stop_requested()) end_cancelled();
  }
  if (!status->signal) output.exit_code = status->exit_code;
  output.success = output.exit_code == 0;
  if (!output.success) throw Error(lark_cli_failure_message(output));
}

}  // namespace norva::feishu
