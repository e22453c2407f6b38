#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feishu/registration.h"
#include "platform/process.h"
#include "shell/app_handle.h"

// What the connect flow tells the front end while it waits for the user, and
// the interactive sign-in run of the client whose link it relays.
namespace norva::feishu {

inline constexpr std::string_view kFeishuConnectEvent = "feishu:connect";

// The payload of "feishu:connect".
struct FeishuConnectEvent {
  std::string stage;  // "app" or "user"
  std::string state;  // "starting", "awaiting_authorization", "open_failed", "completed"
  std::optional<std::string> url;

  nlohmann::ordered_json to_json() const;
};

// A flow's cancellation: it is cancelled once `counter` differs from
// `generation`.
struct CancelPair {
  const std::atomic<std::uint64_t>* counter = nullptr;
  std::uint64_t generation = 0;
};

void emit_feishu_connect(const shell::AppHandle& app, const std::string& stage, const std::string& state,
                         const std::optional<std::string>& url);

// Opens a link in the user's browser; on failure tells the front end
// ("open_failed" with the opener's text), also when the opener ends with a
// failure after the flow went on. Never fails.
void open_feishu_link(const shell::AppHandle& app, const std::string& stage, const std::string& link);

// Looks for the sign-in link in what one stream printed so far and, the first
// time an https one is found on a Feishu or Lark host (not the registration path),
// announces it ("awaiting_authorization") and opens it. Only for the stage
// "user"; `relayed` holds the run's one relayed link.
void relay_verification_link(const shell::AppHandle& app, const std::string& stage, const std::string& text,
                             std::optional<std::string>& relayed, const FeishuEndpoints& endpoints = FeishuEndpoints{});

// One event of a running client: a line of either stream, its end, or the
// wait being cancelled.
struct LarkCliEvent {
  enum class Kind { Stdout, Stderr, End, Cancelled };
  Kind kind = Kind::End;
  std::string text;
};
LarkCliEvent next_lark_cli_event(platform::ChildProcess& child, std::stop_token cancel);

// Runs the client for an interactive sign-in with no time limit, relaying its
// link. Throws Error "已取消连接飞书" once `cancel` says so (the client is
// killed), "无法启动飞书 CLI：…" or the failure message of a run that did not
// succeed; Cancelled when `stop` is requested.
void run_lark_cli_sign_in(const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& stage,
                          std::optional<CancelPair> cancel, std::stop_token stop,
                          const FeishuEndpoints& endpoints = FeishuEndpoints{});

}  // namespace norva::feishu
