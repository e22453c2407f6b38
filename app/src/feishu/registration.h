#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

// Registering the user's personal Feishu app by the accounts service's device
// flow, and the app-creation link the user confirms it on.
namespace norva::feishu {

// Where the connector talks to Feishu: the accounts services that register
// apps and the hosts whose links it accepts. Compiled in; only tests make
// another (pointing the registration at a loopback service).
struct FeishuEndpoints {
  std::string feishu_accounts_origin = "https://accounts.feishu.cn";
  std::string lark_accounts_origin = "https://accounts.larksuite.com";
  std::string feishu_open_host = "open.feishu.cn";
  std::string lark_open_host = "open.larksuite.com";
  std::string feishu_accounts_host = "accounts.feishu.cn";
  std::string lark_accounts_host = "accounts.larksuite.com";

  std::string feishu_registration() const { return feishu_accounts_origin + std::string(kRegistrationPath); }
  std::string lark_registration() const { return lark_accounts_origin + std::string(kRegistrationPath); }

  static constexpr std::string_view kRegistrationPath = "/oauth/v1/app/registration";
};

// The four user scopes the connector asks for, in one argument.
inline constexpr std::string_view kFeishuConnectorScopes =
    "docx:document:create im:chat:read im:message.send_as_user im:message";

struct AppRegistrationUserInfo {
  std::optional<std::string> tenant_brand;
};

// The reply of a begin or poll request; every field optional.
struct AppRegistrationResponse {
  std::optional<std::string> device_code;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<AppRegistrationUserInfo> user_info;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

FormPairs registration_begin_form();
FormPairs registration_poll_form(const std::string& device_code);

// Reads one reply; throws Error with the parser's text (a duplicate key, a
// negative or fractional interval, anything after the object).
AppRegistrationResponse parse_app_registration_response(const std::string& body);

// application/x-www-form-urlencoded serialisation of the pairs.
std::string form_urlencode(const FormPairs& pairs);

// Ends once `counter` no longer equals `generation` (checked at once, then
// every 100 ms); returns false when `stop` came first.
bool wait_for_connect_cancel(const std::atomic<std::uint64_t>& counter, std::uint64_t generation,
                             std::stop_token stop);

// Posts `form` to `endpoint` and reads the reply, whatever its status. Throws
// Error "已取消连接飞书" once the flow is cancelled (within about 100 ms, also
// while the server stalls), "无法连接飞书应用注册服务：…", "无法读取飞书应用注册
// 响应：…" or "无法解析飞书应用注册响应（HTTP <status>）：…".
AppRegistrationResponse register_feishu_app(const std::string& endpoint, const FormPairs& form,
                                            const std::atomic<std::uint64_t>& counter, std::uint64_t generation,
                                            std::stop_token stop);

// The preset of scopes the app is created with (113 characters).
std::string feishu_app_creation_preset();

// The confirmation link with the system's query pairs; throws Error
// "飞书应用创建链接无效：…" or "飞书应用创建链接来自未知域名".
std::string feishu_app_creation_link(const std::string& confirmation_link,
                                     const FeishuEndpoints& endpoints = FeishuEndpoints{});

// gzip (one member, level 6, no name, time 0, OS byte 255) and its inverse.
std::string gzip_compress(std::string_view data);
std::string gzip_decompress(std::string_view data);

}  // namespace norva::feishu
