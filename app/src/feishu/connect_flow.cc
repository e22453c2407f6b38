#include "feishu/connect_flow.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "commands/open_commands.h"
#include "feishu/chats.h"
#include "feishu/connect_events.h"
#include "feishu/export.h"
#include "feishu/export_telemetry.h"
#include "feishu/lark_cli.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::feishu {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Error connect_cancelled() { return Error(std::string(kConnectCancelledText)); }

bool is_listed(const std::vector<FeishuAccount>& accounts, const std::string& name) {
  for (const auto& account : accounts) {
    if (account.profile == name) return true;
  }
  return false;
}

// Waits `duration` unless the flow is cancelled first (checked every 100 ms);
// false when cancelled.
bool wait_poll_interval(std::chrono::seconds duration, const std::atomic<std::uint64_t>& counter,
                        std::uint64_t generation, std::stop_token stop) {
  const auto until = Clock::now() + duration;
  while (true) {
    if (counter.load() != generation) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    if (!sleep_for(std::min<Clock::duration>(100ms, until - now), stop)) throw Cancelled("飞书连接已停止");
  }
}

struct AppCredentials {
  std::string client_id;
  std::string client_secret;
  std::string brand;
};

// Steps of the app creation: begin, confirmation in the browser, polling.
AppCredentials create_feishu_app(const shell::AppHandle& app, const std::atomic<std::uint64_t>& counter,
                                 std::uint64_t generation, std::stop_token stop, const FeishuEndpoints& endpoints) {
  const AppRegistrationResponse begin =
      register_feishu_app(endpoints.feishu_registration(), registration_begin_form(), counter, generation, stop);
  if (begin.error) throw Error(registration_failure_message(*begin.error, begin.error_description));
  if (!begin.device_code || begin.device_code->empty()) throw Error("飞书应用创建请求没有返回 device code");
  if (!begin.verification_uri_complete) throw Error("飞书应用创建请求没有返回确认链接");
  const std::string link = feishu_app_creation_link(*begin.verification_uri_complete, endpoints);
  emit_feishu_connect(app, "app", "awaiting_authorization", link);
  open_feishu_link(app, "app", link);

  std::string endpoint = endpoints.feishu_registration();
  std::uint64_t interval = begin.interval.value_or(5);
  if (interval == 0) interval = 1;
  std::uint64_t lifetime = begin.expires_in.value_or(600);
  if (lifetime == 0) lifetime = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(lifetime, 86'400));
  bool switched = false;
  bool immediate = true;
  const FormPairs poll_form = registration_poll_form(*begin.device_code);
  while (true) {
    if (Clock::now() >= deadline) throw Error("飞书应用创建确认已过期，请重试");
    if (!immediate && !wait_poll_interval(std::chrono::seconds(interval), counter, generation, stop)) {
      throw connect_cancelled();
    }
    immediate = false;
    const AppRegistrationResponse reply = register_feishu_app(endpoint, poll_form, counter, generation, stop);
    if (!switched && reply.user_info && reply.user_info->tenant_brand == "lark") {
      endpoint = endpoints.lark_registration();
      switched = true;
      immediate = true;
      continue;
    }
    if (reply.client_id && !reply.client_id->empty() && reply.client_secret && !reply.client_secret->empty()) {
      return AppCredentials{*reply.client_id, *reply.client_secret,
                            endpoint == endpoints.lark_registration() ? "lark" : "feishu"};
    }
    if (!reply.error || *reply.error == "authorization_pending") continue;
    if (*reply.error == "slow_down") {
      interval = slowed_poll_interval(interval);
    } else if (*reply.error == "access_denied") {
      throw Error("已取消创建飞书应用");
    } else if (*reply.error == "expired_token" || *reply.error == "invalid_grant") {
      throw Error("飞书应用创建确认已过期，请重试");
    } else {
      throw Error(registration_failure_message(*reply.error, reply.error_description));
    }
  }
}

// Stores the app in the client as a new profile. The secret goes to the
// client's standard input, never onto its command line; the client id comes
// from the service, so it travels in one "--app-id=" argument that can't be
// read as another option.
void store_app_credentials(const std::string& profile, AppCredentials& credentials, std::stop_token stop) {
  std::string input = credentials.client_secret + "\n";
  LarkCliOutput output;
  try {
    output = run_lark_cli({"profile", "add", "--name", profile, "--app-id=" + credentials.client_id,
                           "--app-secret-stdin", "--brand", credentials.brand, "--lang", "zh_cn", "--use"},
                          60s, std::string(kLarkCliTimedOut), std::nullopt, stop, input);
  } catch (...) {
    std::fill(input.begin(), input.end(), '\0');
    std::fill(credentials.client_secret.begin(), credentials.client_secret.end(), '\0');
    throw;
  }
  std::fill(input.begin(), input.end(), '\0');
  std::fill(credentials.client_secret.begin(), credentials.client_secret.end(), '\0');
  // A client that never read the secret stored none, whatever it answers.
  if (output.input_error) throw Error(fmt::format("无法安全保存飞书应用凭证：{}", *output.input_error));
  if (!output.success) throw Error(lark_cli_failure_message(output));
}

}  // namespace

ConnectLockHold::ConnectLockHold(const shell::FeishuState& state, std::stop_token stop) : lock_(state.connect_lock) {
  if (!lock_->lock_until(Deadline::never(), stop)) throw Cancelled("飞书连接已停止");
}

ConnectLockHold::~ConnectLockHold() { lock_->unlock(); }

std::uint64_t slowed_poll_interval(std::uint64_t interval) { return std::min<std::uint64_t>(interval + 5, 60); }

std::string new_feishu_profile_name(const std::vector<FeishuAccount>& accounts) {
  if (!is_listed(accounts, "norva")) return "norva";
  for (int n = 2; n <= 9999; ++n) {
    std::string name = fmt::format("{}-{}", "norva", n);
    if (!is_listed(accounts, name)) return name;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return fmt::format("{}-{}", "norva", ms);
}

std::string registration_failure_message(const std::string& error, const std::optional<std::string>& description) {
  if (description && !unicode::trim_white_space(*description).empty()) return "飞书应用创建失败：" + *description;
  return "飞书应用创建失败：" + error;
}

FeishuStatus connect_flow(const shell::AppHandle& app, shell::FeishuState state,
                          const std::optional<std::string>& profile, bool new_account, std::stop_token stop,
                          const FeishuEndpoints& endpoints) {
  const bool profile_given = !new_account && profile && !unicode::trim_white_space(*profile).empty();
  // An outside name is checked before anything runs: it reaches the client's
  // command line.
  if (profile_given) check_profile_name(*profile);
  const std::atomic<std::uint64_t>& counter = *state.flow_generation;
  const std::uint64_t generation = state.flow_generation->fetch_add(1) + 1;
  ConnectLockHold hold(state, stop);
  if (counter.load() != generation) throw connect_cancelled();

  std::vector<FeishuAccount> accounts;
  try {
    accounts = list_lark_cli_profiles(stop);
  } catch (const Error&) {
    // Without a list every name counts as new.
  }
  std::string name;
  if (new_account) {
    name = new_feishu_profile_name(accounts);
  } else if (profile_given) {
    name = *profile;
  } else {
    name = "norva";
    for (const auto& account : accounts) {
      if (account.active) {
        name = account.profile;
        break;
      }
    }
  }
  check_profile_name(name);
  const bool listed = is_listed(accounts, name);
  FeishuStatus status = read_feishu_identity(name, stop);

  if (status.connected && !new_account) {
    use_lark_cli_profile(name, stop);
    return status;
  }
  if (new_account || !listed) {
    emit_feishu_connect(app, "app", "starting", std::nullopt);
    AppCredentials credentials = create_feishu_app(app, counter, generation, stop, endpoints);
    store_app_credentials(name, credentials, stop);
    emit_feishu_connect(app, "app", "completed", std::nullopt);
  }

  emit_feishu_connect(app, "user", "starting", std::nullopt);
  std::optional<std::string> sign_in_error;
  try {
    run_lark_cli_sign_in(app,
                         {"--profile", name, "auth", "login", "--scope", std::string(kFeishuConnectorScopes), "--json"},
                         "user", CancelPair{&counter, generation}, stop, endpoints);
  } catch (const Cancelled&) {
    emit_feishu_connect(app, "user", "completed", std::nullopt);
    throw;
  } catch (const Error& e) {
    sign_in_error = e.what();
  }
  emit_feishu_connect(app, "user", "completed", std::nullopt);
  if (sign_in_error == kConnectCancelledText) throw connect_cancelled();

  status = read_feishu_identity(name, stop);
  for (int i = 0; i < 20 && !status.connected; ++i) {
    if (!sleep_for(300ms, stop)) throw Cancelled("飞书连接已停止");
    status = read_feishu_identity(name, stop);
  }
  if (!status.connected) {
    if (status.message) throw Error(*status.message);
    if (sign_in_error) throw Error(*sign_in_error);
    throw Error("飞书授权已完成，但尚未检测到可用身份；请稍等几秒后重试");
  }
  use_lark_cli_profile(name, stop);
  return status;
}

FeishuStatus feishu_select_account(const std::string& profile, std::stop_token stop) {
  check_profile_name(profile);
  const auto accounts = list_lark_cli_profiles(stop);
  if (!is_listed(accounts, profile)) throw Error("这个飞书账户配置不存在，请重新连接");
  use_lark_cli_profile(profile, stop);
  return read_feishu_identity(profile, stop);
}

nlohmann::ordered_json FeishuAccountIdentity::to_json() const {
  nlohmann::ordered_json out;
  out["profile"] = profile;
  out["avatar_url"] = avatar_url ? nlohmann::ordered_json(*avatar_url) : nlohmann::ordered_json(nullptr);
  out["tenant_key"] = tenant_key ? nlohmann::ordered_json(*tenant_key) : nlohmann::ordered_json(nullptr);
  return out;
}

FeishuAccountIdentity feishu_account_identity(const std::string& profile, std::stop_token stop) {
  check_profile_name(profile);
  const LarkCliOutput output =
      run_lark_cli({"--profile", profile, "api", "GET", "/open-apis/authen/v1/user_info", "--as", "user"}, 8s,
                   "读取飞书账户信息超时", std::nullopt, stop);
  if (!output.success) throw Error(lark_cli_failure_message(output));
  const auto value = extract_json_value(output.stdout_text);
  if (!value) throw Error(lark_cli_failure_message(output));
  const Json& record = value->is_object() && value->contains("data") ? (*value)["data"] : *value;
  auto string_member = [&](const char* key) -> std::optional<std::string> {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  FeishuAccountIdentity identity;
  identity.profile = profile;
  if (record.is_object() && record.contains("avatar_thumb")) {
    identity.avatar_url = string_member("avatar_thumb");
  } else {
    identity.avatar_url = string_member("avatar_url");
  }
  identity.tenant_key = string_member("tenant_key");
  return identity;
}

void feishu_disconnect_account(shell::FeishuState state, const std::string& profile, std::stop_token stop) {
  check_profile_name(profile);
  ConnectLockHold hold(state, stop);
  const auto accounts = list_lark_cli_profiles(stop);
  if (!is_listed(accounts, profile)) throw Error("这个飞书账户配置不存在");
  const std::vector<std::string> args =
      accounts.size() == 1 ? std::vector<std::string>{"config", "remove"}
                           : std::vector<std::string>{"profile", "remove", profile};
  const LarkCliOutput output = run_lark_cli(args, 60s, std::string(kLarkCliTimedOut), std::nullopt, stop);
  if (!output.success) throw Error(lark_cli_failure_message(output));
}

void register_feishu_commands(commands::CommandTable& table) {
  using commands::CommandContext;
  using commands::CommandReply;
  table.bind("feishu_accounts", [](CommandContext& call) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& account : list_lark_cli_profiles(call.stop)) list.push_back(account.to_json());
    return CommandReply::json(list);
  });
  table.bind("feishu_status", [](CommandContext& call) {
    return CommandReply::json(feishu_status(call.args.optional_string("profile"), call.stop).to_json());
  });
  table.bind("feishu_connect", [](CommandContext& call) {
    return CommandReply::json(connect_flow(call.app, call.app.feishu(), call.args.optional_string("profile"),
                                           call.args.boolean("newAccount"), call.stop)
                                  .to_json());
  });
  table.bind("feishu_select_account", [](CommandContext& call) {
    return CommandReply::json(feishu_select_account(call.args.string("profile"), call.stop).to_json());
  });
  table.bind("feishu_account_identity", [](CommandContext& call) {
    return CommandReply::json(feishu_account_identity(call.args.string("profile"), call.stop).to_json());
  });
  table.bind("feishu_disconnect_account", [](CommandContext& call) {
    feishu_disconnect_account(call.app.feishu(), call.args.string("profile"), call.stop);
    return CommandReply::null();
  });
  table.bind("feishu_export_task", [](CommandContext& call) {
    return CommandReply::json(feishu_export_task(call.app, call.args.string("taskId"), call.args.string("profile"),
                                                 call.args.string("content"), call.stop)
                                  .to_json());
  });
  table.bind("feishu_report_failure", [](CommandContext& call) {
    feishu_report_failure(call.app.registry(), call.app.telemetry(), call.args.string("taskId"),
                          call.args.string("destination"), call.args.string("stage"),
                          call.args.unsigned_integer("durationMs"), call.args.string("error"));
    return CommandReply::null();
  });
  table.bind("feishu_list_chats", [](CommandContext& call) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& chat : feishu_list_chats(call.args.string("profile"), call.stop)) list.push_back(chat.to_json());
    return CommandReply::json(list);
  });
  table.bind("feishu_send_task_to_chat", [](CommandContext& call) {
    return CommandReply::json(feishu_send_task_to_chat(call.app, call.args.string("taskId"),
                                                       call.args.string("profile"), call.args.string("content"),
                                                       call.args.string("chatId"), call.stop)
                                  .to_json());
  });
}

}  // namespace norva::feishu
