#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shared_state.h"
#include "feishu/export_telemetry.h"
#include "shell/app_handle.h"
#include "tasks/task_registry.h"

// The user's Feishu group chats, and sending a task's answer into one of them
// as a message from the signed-in user.
namespace norva::feishu {

// The two scopes a send needs, as one argument of the client.
inline constexpr std::string_view kSendScopes = "im:message.send_as_user im:message";
inline constexpr std::size_t kMaxListedChats = 50;
// The longest single argument the system lets a program start with
// (MAX_ARG_STRLEN, 32 pages, less the terminating NUL): a longer "--markdown="
// argument would fail the client's start.
inline constexpr std::size_t kMaxClientArgumentBytes = 131'071;
inline constexpr std::string_view kMessageTooLong = "这个答案太长，无法发送到群聊，请导出为飞书文档";

struct FeishuChat {
  std::string chat_id;
  std::string name;
  std::optional<std::string> description;

  nlohmann::ordered_json to_json() const;
};

struct FeishuSendResult {
  std::string message_id;
  std::string chat_id;

  nlohmann::ordered_json to_json() const;
};

// One entry of the client's chat list: needs a string "chat_id"; a blank name
// becomes "未命名群聊", a blank description none.
std::optional<FeishuChat> feishu_chat_from_json(const nlohmann::json& entry);

// Inserts every string element of the array into `into`; other elements and
// a value that is not an array add nothing.
void collect_json_strings(std::set<std::string>& into, const nlohmann::json& array);

// The feishu_list_chats command: at most 50 chats, most recently active first.
// Throws Error with the display text.
std::vector<FeishuChat> feishu_list_chats(const std::string& profile, std::stop_token stop);

// The message text of a send: the task's title in bold, a blank line and the
// answer with its note links, trimmed. Throws FeishuStageError of the stage
// "validate_send_request" for a chat id that is not "oc_...", an unknown task,
// blank content or a message too long for the client's command line.
std::string validate_send_request(const tasks::AgentTaskRegistry& registry, const std::string& task_id,
                                  const std::string& content, const std::string& chat_id);

// The send pipeline: connection, send scopes (signing the user in again under
// connect_lock when they are missing), the request, the client's send and
// its reply. Throws FeishuStageError naming the stage that failed; Cancelled
// when `stop` is requested.
FeishuSendResult send_task_to_chat(const shell::AppHandle& app, const shell::FeishuState& state,
                                   const tasks::AgentTaskRegistry& registry, const std::string& task_id,
                                   const std::string& profile, const std::string& content, const std::string& chat_id,
                                   std::stop_token stop);

// The feishu_send_task_to_chat command: the pipeline and its telemetry
// event. Throws the failure (its text is what the user sees).
FeishuSendResult feishu_send_task_to_chat(const shell::AppHandle& app, const std::string& task_id,
                                          const std::string& profile, const std::string& content,
                                          const std::string& chat_id, std::stop_token stop);

}  // namespace norva::feishu
