#include "feishu/chats.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "feishu/accounts.h"
#include "feishu/connect_events.h"
#include "feishu/connect_flow.h"
#include "feishu/export.h"
#include "feishu/lark_cli.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::feishu {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kApprovalPending = "“以用户身份发送消息”权限仍待企业管理员审批。审批通过后再次发送即可。";
constexpr std::string_view kMarkdownOption = "--markdown=";

bool chat_text_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

nlohmann::ordered_json nullable_chat_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The reply's "data" member when it has one, else the reply.
const Json& reply_body(const Json& reply) {
  if (reply.is_object()) {
    const auto data = reply.find("data");
    if (data != reply.end()) return *data;
  }
  return reply;
}

// A send cancelled during `stage`: still a Cancelled to every caller, with
// the stage its telemetry event names.
class StageCancelled : public Cancelled {
 public:
  StageCancelled(std::string stage, const std::string& message) : Cancelled(message), stage(std::move(stage)) {}
  std::string stage;
};

// Runs `work` as one stage of the send: a failure that is not already a
// stage failure becomes one of `stage` with its text, a cancellation one
// that names `stage`.
template <class Work>
auto in_stage(std::string_view stage, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const FeishuStageError&) {
    throw;
  } catch (const StageCancelled&) {
    throw;
  } catch (const Cancelled& e) {
    throw StageCancelled(std::string(stage), e.what());
  } catch (const Error& e) {
    throw stage_failure(std::string(stage), e.what());
  }
}

std::string send_message_text(const tasks::AgentTaskSnapshot& task, const std::string& content) {
  const std::string markdown = build_export_markdown(task, content);
  return fmt::format("**{}**\n\n{}", feishu_task_title(task.task), unicode::trim_white_space(markdown));
}

bool fits_command_line(const std::string& message) {
  return kMarkdownOption.size() + message.size() <= kMaxClientArgumentBytes;
}

// Whether the send scopes are granted; runs the client's scope check.
bool send_scopes_granted(const std::string& profile, std::stop_token stop) {
  return check_lark_cli_scope(profile, std::string(kSendScopes), stop);
}

// The scopes the user's authorisation holds, from "auth scopes".
std::set<std::string> granted_user_scopes(const std::string& profile, std::stop_token stop) {
  const LarkCliOutput output = run_lark_cli({"--profile", profile, "auth", "scopes", "--json"}, kFeishuCliTimeLimit,
                                            std::string(kLarkCliTimedOut), std::nullopt, stop);
  if (!output.success) throw Error(lark_cli_failure_message(output));
  const auto reply = extract_json_value(output.stdout_text);
  if (!reply) throw Error(lark_cli_failure_message(output));
  std::set<std::string> scopes;
  if (reply->is_object()) {
    if (const auto listed = reply->find("userScopes"); listed != reply->end()) collect_json_strings(scopes, *listed);
  }
  return scopes;
}

// Signs the user in again for the send scopes, under connect_lock so that no
// connect flow or removal works on the profile meanwhile.
void reauthorise_send_scopes(const shell::AppHandle& app, const shell::FeishuState& state,
                             const std::string& profile, std::stop_token stop) {
  ConnectLockHold hold(state, stop);
  if (send_scopes_granted(profile, stop)) return;
  emit_feishu_connect(app, "user", "starting", std::nullopt);
  std::optional<std::string> sign_in_error;
  try {
    // No cancellation pair: cancelling a connect flow doesn't end a send's
    // sign-in; it lasts as long as the client waits for the user.
    run_lark_cli_sign_in(app, {"--profile", profile, "auth", "login", "--scope", std::string(kSendScopes), "--json"},
                         "user", std::nullopt, stop);
  } catch (const Cancelled&) {
    emit_feishu_connect(app, "user", "completed", std::nullopt);
    throw;
  } catch (const Error& e) {
    sign_in_error = e.what();
  }
  emit_feishu_connect(app, "user", "completed", std::nullopt);
  FeishuStatus status = read_feishu_identity(profile, stop);
  for (int i = 0; i < 20 && !status.connected; ++i) {
    if (!sleep_for(300ms, stop)) throw Cancelled("飞书发送已停止");
    status = read_feishu_identity(profile, stop);
  }
  if (send_scopes_granted(profile, stop)) return;
  if (sign_in_error) throw Error(*sign_in_error);
  if (status.message) throw Error(*status.message);
  throw Error("发送权限尚未生效，请稍后再试");
}

void check_send_scopes(const shell::AppHandle& app, const shell::FeishuState& state, const std::string& profile,
                       std::stop_token stop) {
  if (send_scopes_granted(profile, stop)) return;
  const std::set<std::string> granted = granted_user_scopes(profile, stop);
  for (const std::string& scope : {std::string("im:message.send_as_user"), std::string("im:message")}) {
    if (!granted.contains(scope)) throw Error(std::string(kApprovalPending));
  }
  reauthorise_send_scopes(app, state, profile, stop);
}

FeishuSendResult verify_send_reply(const Json& reply, const std::string& chat_id) {
  const Json& body = reply_body(reply);
  const auto message_id = body.is_object() ? body.find("message_id") : body.end();
  if (!body.is_object() || message_id == body.end() || !message_id->is_string() ||
      message_id->get_ref<const std::string&>().empty()) {
    throw Error("飞书已返回成功，但响应里没有消息 ID");
  }
  FeishuSendResult result{message_id->get<std::string>(), chat_id};
  if (const auto chat = body.find("chat_id"); chat != body.end() && chat->is_string()) {
    result.chat_id = chat->get<std::string>();
  }
  return result;
}

}  // namespace

nlohmann::ordered_json FeishuChat::to_json() const {
  nlohmann::ordered_json out;
  out["chat_id"] = chat_id;
  out["name"] = name;
  out["description"] = nullable_chat_text(description);
  return out;
}

nlohmann::ordered_json FeishuSendResult::to_json() const {
  nlohmann::ordered_json out;
  out["message_id"] = message_id;
  out["chat_id"] = chat_id;
  return out;
}

std::optional<FeishuChat> feishu_chat_from_json(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("chat_id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  FeishuChat chat{id->get<std::string>(), "未命名群聊", std::nullopt};
  if (const auto name = entry.find("name");
      name != entry.end() && name->is_string() && !chat_text_blank(name->get_ref<const std::string&>())) {
    chat.name = name->get<std::string>();
  }
  if (const auto description = entry.find("description");
      description != entry.end() && description->is_string() &&
      !chat_text_blank(description->get_ref<const std::string&>())) {
    chat.description = description->get<std::string>();
  }
  return chat;
}

void collect_json_strings(std::set<std::string>& into, const nlohmann::json& array) {
  if (!array.is_array()) return;
  for (const auto& element : array) {
    if (element.is_string()) into.insert(element.get<std::string>());
  }
}

std::vector<FeishuChat> feishu_list_chats(const std::string& profile, std::stop_token stop) {
  require_feishu_connection(profile, stop);
  wait_for_feishu_scope(profile, "im:chat:read", "读取群聊列表", stop);
  check_profile_name(profile);
  LarkCliOutput output = run_lark_cli({"--profile", profile, "im", "+chat-list", "--as", "user", "--sort",
                                       "active_time", "--page-size", "50", "--format", "json"},
                                      kFeishuCliTimeLimit, std::string(kLarkCliTimedOut), std::nullopt, stop);
  const Json reply = parse_lark_cli_response(std::move(output));
  const Json& body = reply_body(reply);
  const auto chats = body.is_object() ? body.find("chats") : body.end();
  if (!body.is_object() || chats == body.end() || !chats->is_array()) throw Error("飞书响应里没有群聊列表");
  std::vector<FeishuChat> list;
  for (const auto& entry : *chats) {
    if (list.size() == kMaxListedChats) break;
    if (auto chat = feishu_chat_from_json(entry)) list.push_back(std::move(*chat));
  }
  return list;
}

std::string validate_send_request(const tasks::AgentTaskRegistry& registry, const std::string& task_id,
                                  const std::string& content, const std::string& chat_id) {
  return in_stage("validate_send_request", [&] {
    if (!chat_id.starts_with("oc_")) throw Error("无效的飞书群聊 ID");
    const auto task = registry.get(task_id);
    if (!task) throw Error(fmt::format("unknown task: {}", task_id));
    if (chat_text_blank(content)) throw Error("这个答案没有可发送的内容");
    std::string message = send_message_text(*task, content);
    if (!fits_command_line(message)) throw Error(std::string(kMessageTooLong));
    return message;
  });
}

FeishuSendResult send_task_to_chat(const shell::AppHandle& app, const shell::FeishuState& state,
                                   const tasks::AgentTaskRegistry& registry, const std::string& task_id,
                                   const std::string& profile, const std::string& content, const std::string& chat_id,
                                   std::stop_token stop) {
  // A message that can't pass the client's command line fails whatever the
  // account's state: say so before any client run, and before a sign-in the
  // user would make for nothing.
  if (const auto task = registry.get(task_id);
      task && !chat_text_blank(content) && !fits_command_line(send_message_text(*task, content))) {
    throw stage_failure("validate_send_request", std::string(kMessageTooLong));
  }
  in_stage("check_connection", [&] { require_feishu_connection(profile, stop); });
  in_stage("check_send_scopes", [&] { check_send_scopes(app, state, profile, stop); });
  const std::string message = validate_send_request(registry, task_id, content, chat_id);

  LarkCliOutput output = in_stage("execute_send", [&] {
    check_profile_name(profile);
    // The answer is outside text: one "--markdown=" argument, so that an
    // answer starting with "-" can't be read as an option.
    return run_lark_cli({"--profile", profile, "im", "+messages-send", "--as", "user", "--chat-id", chat_id,
                         std::string(kMarkdownOption) + message, "--format", "json"},
                        kFeishuCliTimeLimit, std::string(kLarkCliTimedOut), std::nullopt, stop);
  });
  if (!output.success) {
    LarkCliError error = parse_lark_cli_error(output);
    std::string text = error.message;
    throw FeishuStageError("execute_send", std::move(text), std::move(error), output.exit_code);
  }
  const auto reply = extract_json_value(output.stdout_text);
  if (!reply) throw stage_failure("parse_send_response", "无法解析飞书 CLI 响应");
  return in_stage("verify_send_response", [&] { return verify_send_reply(*reply, chat_id); });
}

FeishuSendResult feishu_send_task_to_chat(const shell::AppHandle& app, const std::string& task_id,
                                          const std::string& profile, const std::string& content,
                                          const std::string& chat_id, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> run_id;
  if (const auto task = app.registry().get(task_id)) run_id = task->run_id;
  try {
    FeishuSendResult result =
        send_task_to_chat(app, app.feishu(), app.registry(), task_id, profile, content, chat_id, stop);
    record_feishu_export(app.telemetry(), task_id, run_id, started, FeishuExportForm::Chat, nullptr);
    return result;
  } catch (const FeishuStageError& failure) {
    record_feishu_export(app.telemetry(), task_id, run_id, started, FeishuExportForm::Chat, &failure);
    throw;
  } catch (const StageCancelled& cancelled) {
    // A cancelled send is an outcome too: recorded as failed in its stage.
    const FeishuStageError failure = stage_failure(cancelled.stage, cancelled.what());
    record_feishu_export(app.telemetry(), task_id, run_id, started, FeishuExportForm::Chat, &failure);
    throw;
  }
}

}  // namespace norva::feishu
