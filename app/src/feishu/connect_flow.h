#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "shell/shared_state.h"
#include "feishu/accounts.h"
#include "feishu/registration.h"
#include "shell/app_handle.h"

// Connecting a Feishu account, and selecting, reading and removing one.
namespace norva::feishu {

inline constexpr std::string_view kConnectCancelledText = "已取消连接飞书";

// Holds connect_lock, taken in arrival order with no time limit, until the
// end of the scope. Throws Cancelled when `stop` is requested first.
class ConnectLockHold {
 public:
  ConnectLockHold(const shell::FeishuState& state, std::stop_token stop);
  ~ConnectLockHold();
  ConnectLockHold(const ConnectLockHold&) = delete;
  ConnectLockHold& operator=(const ConnectLockHold&) = delete;

 private:
  std::shared_ptr<FifoTimedMutex> lock_;
};

// The profile name of a new account: "norva", else "norva-2", "norva-3", ...
std::string new_feishu_profile_name(const std::vector<FeishuAccount>& accounts);

// The poll interval after a "slow_down": five seconds longer, at most 60.
std::uint64_t slowed_poll_interval(std::uint64_t interval);

std::string registration_failure_message(const std::string& error, const std::optional<std::string>& description);

// Takes the profile from nothing to a signed-in, active one: creates a
// personal app when needed, signs the user in, confirms the identity and
// makes the profile active. One flow at a time; a newer flow or a cancel ends
// a running one with "已取消连接飞书". Throws Error with the display text.
FeishuStatus connect_flow(const shell::AppHandle& app, shell::FeishuState state,
                          const std::optional<std::string>& profile, bool new_account, std::stop_token stop,
                          const FeishuEndpoints& endpoints = FeishuEndpoints{});

// The account commands.
FeishuStatus feishu_select_account(const std::string& profile, std::stop_token stop);

struct FeishuAccountIdentity {
  std::string profile;
  std::optional<std::string> avatar_url;
  std::optional<std::string> tenant_key;
  nlohmann::ordered_json to_json() const;
};
FeishuAccountIdentity feishu_account_identity(const std::string& profile, std::stop_token stop);

void feishu_disconnect_account(shell::FeishuState state, const std::string& profile, std::stop_token stop);

// Binds the Feishu commands: feishu_accounts, feishu_status, feishu_connect,
// feishu_select_account, feishu_account_identity, feishu_disconnect_account,
// feishu_export_task, feishu_report_failure, feishu_list_chats and
// feishu_send_task_to_chat.
void register_feishu_commands(commands::CommandTable& table);

}  // namespace norva::feishu
