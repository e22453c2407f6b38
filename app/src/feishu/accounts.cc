#include "feishu/accounts.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "feishu/lark_cli.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::feishu {

namespace {

using namespace std::chrono_literals;

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::optional<FeishuAccount> feishu_account_from_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  FeishuAccount account;
  account.profile = name->get<std::string>();
  if (const auto user = entry.find("user");
      user != entry.end() && user->is_string() && !unicode::trim_white_space(user->get_ref<const std::string&>()).empty()) {
    account.user_name = user->get<std::string>();
  }
  if (const auto status = entry.find("tokenStatus"); status != entry.end() && status->is_string()) {
    account.connected = *status == "valid" || *status == "needs_refresh";
  }
  if (const auto active = entry.find("active"); active != entry.end() && active->is_boolean()) {
    account.active = active->get<bool>();
  }
  return account;
}

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

}  // namespace

nlohmann::ordered_json FeishuAccount::to_json() const {
  nlohmann::ordered_json out;
  out["profile"] = profile;
  out["user_name"] = optional_text(user_name);
  out["avatar_url"] = optional_text(avatar_url);
  out["tenant_key"] = optional_text(tenant_key);
  out["connected"] = connected;
  out["active"] = active;
  return out;
}

nlohmann::ordered_json FeishuStatus::to_json() const {
  nlohmann::ordered_json out;
  out["configured"] = configured;
  out["connected"] = connected;
  out["identity"] = identity;
  out["profile"] = profile;
  out["user_name"] = optional_text(user_name);
  out["message"] = optional_text(message);
  return out;
}

std::vector<FeishuAccount> list_lark_cli_profiles(std::stop_token stop) {
  const LarkCliOutput output = run_lark_cli({"profile", "list"}, 5s, std::string(kReadAccountsTimedOut), std::nullopt, stop);
  std::vector<FeishuAccount> accounts;
  if (!output.success) {
    const std::string combined = output.stdout_text + "\n" + output.stderr_text;
    if (contains(combined, "not configured") || contains(combined, "no active profile")) return accounts;
    throw Error(lark_cli_failure_message(output));
  }
  const auto value = extract_json_value(output.stdout_text);
  if (!value) return accounts;
  if (!value->is_array()) throw Error("无法解析飞书账户列表");
  for (const Json& entry : *value) {
    if (auto account = feishu_account_from_entry(entry)) accounts.push_back(std::move(*account));
  }
  return accounts;
}

void use_lark_cli_profile(const std::string& profile, std::stop_token stop) {
  check_profile_name(profile);
  const LarkCliOutput output =
      run_lark_cli({"profile", "use", profile}, 60s, std::string(kLarkCliTimedOut), std::nullopt, stop);
  if (!output.success) throw Error(lark_cli_failure_message(output));
}

FeishuStatus read_feishu_identity(const std::string& profile, std::stop_token stop) {
  FeishuStatus status;
  status.profile = profile;
  LarkCliOutput output;
  try {
    check_profile_name(profile);
    output = run_lark_cli({"--profile", profile, "auth", "status", "--json"}, 60s, std::string(kLarkCliTimedOut),
                          std::nullopt, stop);
  } catch (const Error& e) {
    status.message = e.what();
    return status;
  }
  const std::string combined = output.stdout_text + "\n" + output.stderr_text;
  if (const auto json = extract_json_value(output.stdout_text)) {
    status.identity = find_json_string(*json, "identity").value_or("none");
    status.user_name = find_json_string(*json, "userName");
  }
  status.connected = output.success && status.identity == "user";
  status.configured = !(contains(combined, fmt::format("profile \"{}\" not found", profile)) ||
                        contains(combined, "not configured") || contains(combined, "no active profile") ||
                        contains(combined, "configuration file not found"));
  if (!status.connected) status.message = lark_cli_failure_message(output);
  return status;
}

bool check_lark_cli_scope(const std::string& profile, const std::string& scope, std::stop_token stop) {
  check_profile_name(profile);
  const LarkCliOutput output = run_lark_cli({"--profile", profile, "auth", "check", "--scope", scope, "--json"}, 60s,
                                            std::string(kLarkCliTimedOut), std::nullopt, stop);
  const auto json = extract_json_value(output.stdout_text);
  if (!json) throw Error(lark_cli_failure_message(output));
  const auto ok = json->is_object() ? json->find("ok") : json->end();
  return json->is_object() && ok != json->end() && ok->is_boolean() && ok->get<bool>();
}

void wait_for_feishu_scope(const std::string& profile, const std::string& scope, const std::string& label,
                           std::stop_token stop) {
  for (int attempt = 1; attempt <= 16; ++attempt) {
    if (check_lark_cli_scope(profile, scope, stop)) return;
    if (attempt < 16 && !sleep_for(500ms, stop)) throw Cancelled("飞书权限检查已停止");
  }
  throw Error(fmt::format("飞书已完成授权，但“{}”权限仍在审批或尚未生效。请等待管理员审批后重试。", label));
}

void require_feishu_connection(const std::string& profile, std::stop_token stop) {
  const FeishuStatus status = read_feishu_identity(profile, stop);
  if (status.connected) return;
  throw Error(status.message.value_or("请先连接飞书"));
}

FeishuStatus feishu_status(const std::optional<std::string>& profile, std::stop_token stop) {
  if (profile && !unicode::trim_white_space(*profile).empty()) return read_feishu_identity(*profile, stop);
  const auto accounts = list_lark_cli_profiles(stop);
  std::string chosen = "norva";
  if (!accounts.empty()) {
    chosen = accounts.front().profile;
    for (const auto& account : accounts) {
      if (account.active) {
        chosen = account.profile;
        break;
      }
    }
  }
  return read_feishu_identity(chosen, stop);
}

}  // namespace norva::feishu
