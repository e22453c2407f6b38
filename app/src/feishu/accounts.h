#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The Feishu accounts as the client keeps them (named profiles, one active),
// their connection state, and the checks other operations make before they act.
namespace norva::feishu {

// One profile of the client, as the front end lists it.
struct FeishuAccount {
  std::string profile;
  std::optional<std::string> user_name;
  std::optional<std::string> avatar_url;  // always null in the list
  std::optional<std::string> tenant_key;  // always null in the list
  bool connected = false;
  bool active = false;

  nlohmann::ordered_json to_json() const;
};

// The state of one profile.
struct FeishuStatus {
  bool configured = false;
  bool connected = false;
  std::string identity = "none";
  std::string profile;
  std::optional<std::string> user_name;
  std::optional<std::string> message;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kReadAccountsTimedOut = "读取飞书账户超时，请重试";

// "profile list" (5 s). A client that reports no configuration or no active
// profile gives an empty list. Throws Error with the display text.
std::vector<FeishuAccount> list_lark_cli_profiles(std::stop_token stop);
// "profile use P" (60 s). Throws Error with the display text.
void use_lark_cli_profile(const std::string& profile, std::stop_token stop);
// "--profile P auth status --json" (60 s). Never fails: every problem becomes
// a status that is not connected and says why.
FeishuStatus read_feishu_identity(const std::string& profile, std::stop_token stop);
// "--profile P auth check --scope S --json" (60 s): whether the reply's "ok"
// is true. Throws Error when the client can't run or prints no JSON.
bool check_lark_cli_scope(const std::string& profile, const std::string& scope, std::stop_token stop);
// Up to 16 checks 500 ms apart; throws Error naming `label` when the scope
// is still not granted.
void wait_for_feishu_scope(const std::string& profile, const std::string& scope, const std::string& label,
                           std::stop_token stop);
// Throws Error with the status's message ("请先连接飞书" without one) unless the
// profile is connected.
void require_feishu_connection(const std::string& profile, std::stop_token stop);

// The feishu_status command: the given profile, else the active one, else the
// first listed, else "norva".
FeishuStatus feishu_status(const std::optional<std::string>& profile, std::stop_token stop);

}  // namespace norva::feishu
