#include "cloud/sms.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "cloud/client.h"
#include "cloud/wire.h"
#include "platform/home.h"
#include "telemetry/desktop_telemetry.h"
#include "telemetry/records.h"
#include "telemetry/redaction.h"
#include "util/config.h"
#include "util/error.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/unicode.h"
#include "util/app_version.h"

namespace norva::cloud {

using Json = nlohmann::json;

namespace {

bool blank_text(std::string_view text) { return unicode::trim_white_space(text).empty(); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

// Records the outcome event of one flow: `properties`, the outcome and, on
// failure, the error text after the telemetry sanitiser (never its secrets).
void record_outcome(const telemetry::DesktopTelemetry& telemetry, std::string_view event, Json properties,
                    const std::exception* failure) {
  properties["outcome"] = failure == nullptr ? "completed" : "failed";
  properties["error"] = failure == nullptr ? Json(nullptr) : Json(telemetry::sanitize_error_text(failure->what()));
  telemetry.track(event, std::move(properties));
}

// Runs one flow and records its outcome event with `properties`; on success
// `on_success` may give the properties from the flow's result instead.
template <typename F, typename S>
auto tracked(const telemetry::DesktopTelemetry& telemetry, std::string_view event, const Json& properties, F&& flow,
             S&& on_success) -> decltype(flow()) {
  try {
    if constexpr (std::is_void_v<decltype(flow())>) {
      flow();
      record_outcome(telemetry, event, on_success(), nullptr);
    } else {
      auto result = flow();
      record_outcome(telemetry, event, on_success(result), nullptr);
      return result;
    }
  } catch (const std::exception& e) {
    record_outcome(telemetry, event, properties, &e);
    throw;
  }
}

http::Response send_or(const CloudHttpClient& client, const CloudRequest& request, std::string_view context) {
  try {
    // No stop: the sign-in flows have none to give; the request is bounded by its timeout.
    return client.send(request, kNoStop);
  } catch (Error& e) {
    e.add_context(std::string(context));
    throw;
  }
}

}  // namespace

SmsChallengeResponse SmsChallengeResponse::parse(std::string_view body) {
  const wire::Record record(body, "SmsChallengeResponse", {"challenge_id", "expires_in_seconds", "retry_after_seconds"});
  SmsChallengeResponse out;
  out.challenge_id = record.string_field("challenge_id");
  out.expires_in_seconds = record.u64_field("expires_in_seconds");
  out.retry_after_seconds = record.u64_field("retry_after_seconds");
  return out;
}

Json SmsChallengeResponse::to_json() const {
  return Json{{"challenge_id", challenge_id},
              {"expires_in_seconds", expires_in_seconds},
              {"retry_after_seconds", retry_after_seconds}};
}

LoginResponse LoginResponse::parse(std::string_view body) {
  const wire::Record record(body, "LoginResponse",
                            {"user_id", "device_id", "device_token", "status", "phone", "email"});
  LoginResponse out;
  out.user_id = record.string_field("user_id");
  out.device_id = record.string_field("device_id");
  out.device_token = record.string_field("device_token");
  out.status = record.string_field("status");
  out.phone = record.optional_string_field("phone").value_or("");
  out.email = record.optional_string_field("email").value_or("");
  return out;
}

std::string normalize_cn_phone(std::string_view phone) {
  std::string text;
  for (const char c : unicode::trim_white_space(phone)) {
    if (c != ' ' && c != '(' && c != ')' && c != '-') text.push_back(c);
  }
  std::string_view rest = text;
  if (rest.starts_with("+86")) {
    rest.remove_prefix(3);
  } else if (rest.size() == 13 && rest.starts_with("86")) {
    rest.remove_prefix(2);
  }
  const bool valid = rest.size() == 11 && rest[0] == '1' && rest[1] >= '3' && rest[1] <= '9' &&
                     std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!valid) throw Error("invalid mainland China phone number");
  return "+86" + std::string(rest);
}

CloudAccount save_login_response(const std::string& base_url, const std::string& phone,
                                 const LoginResponse& response) {
  if (blank_text(response.user_id) || blank_text(response.device_id) || blank_text(response.device_token) ||
      response.status != "active") {
    throw Error("invalid login response");
  }
  CloudCredentials record;
  if (auto existing = load_cloud_credentials(); existing && existing->user_id == response.user_id) {
    record.hosted_llm_default_applied = existing->hosted_llm_default_applied;
    record.hosted_llm_selected = existing->hosted_llm_selected;
  }
  record.device_id = response.device_id;
  record.device_token = response.device_token;
  record.user_id = response.user_id;
  record.email = response.email;
  record.status = response.status;
  record.phone = response.phone.empty() ? phone : response.phone;
  store_cloud_credentials(record);
  try {
    config_set_value("cloud.base_url", base_url);
  } catch (const std::exception& e) {
    log::logger("norva_core::cloud::auth")->warn("failed to persist cloud.base_url after login error={}", e.what());
  }
  return CloudAccount::load();
}

SmsChallengeResponse auth_sms_send(std::string_view phone, const telemetry::DesktopTelemetry& telemetry) {
  const Json properties{{"account_phone", trimmed(phone)}};
  const auto same = [&](const auto&) { return properties; };
  return tracked(telemetry, "norva_auth_sms_requested", properties, [&] {
    const std::string base = require_cloud_base_url();
    const CloudHttpClient client = cloud_http_client();
    CloudRequest request = client.request("POST", base + "/v1/auth/sms/send");
    request.json_body(Json{{"phone", trimmed(phone)}}.dump());
    const http::Response response = send_or(client, request, "failed to request an SMS code");
    check_cloud_response(response, "SMS code request");
    return SmsChallengeResponse::parse(response.body);
  }, same);
}

CloudAccount auth_sms_verify(std::string_view challenge_id, std::string_view phone, std::string_view code,
                             const telemetry::DesktopTelemetry& telemetry) {
  const auto signed_in = [](const CloudAccount& account) {
    return Json{{"account_phone", account.phone}, {"account_device_id", account.device_id}};
  };
  return tracked(telemetry, "norva_auth_login", Json{{"account_phone", trimmed(phone)}}, [&] {
    const std::string base = require_cloud_base_url();
    const std::string normalized = normalize_cn_phone(phone);
    auto home = platform::home_dir();
    if (!home) throw Error("could not resolve $HOME");
    const std::string install_id = telemetry::load_or_create_install_id(*home / ".norva");
    const CloudHttpClient client = cloud_http_client();
    CloudRequest request = client.request("POST", base + "/v1/auth/sms/verify");
    request.json_body(Json{{"challenge_id", trimmed(challenge_id)},
                           {"phone", normalized},
                           {"code", trimmed(code)},
                           {"install_id", install_id},
                           {"app_version", std::string(app_version())},
                           {"label", "desktop"}}
                          .dump());
    const http::Response response = send_or(client, request, "failed to verify the SMS code");
    check_cloud_response(response, "SMS verification");
    return save_login_response(base, normalized, LoginResponse::parse(response.body));
  }, signed_in);
}

bool cloud_service_configured() { return cloud_base_url().has_value(); }

CloudAccount auth_session() {
  if (!cloud_service_configured()) return {};
  return CloudAccount::load();
}

nlohmann::ordered_json auth_session_json() {
  const bool available = cloud_service_configured();
  const CloudAccount account = available ? CloudAccount::load() : CloudAccount{};
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(account.to_json_text());
  out["cloud_available"] = available;
  return out;
}

void auth_logout(const telemetry::DesktopTelemetry& telemetry) {
  // The account being signed out, as it was before the call.
  const Json properties{{"account_phone", CloudAccount::load().phone}};
  tracked(telemetry, "norva_auth_logout", properties, [&] {
    const auto record = load_cloud_credentials();
    const auto base = cloud_base_url();
    std::optional<Error> pending;
    if (record && base && !blank_text(record->device_token)) {
      try {
        const CloudHttpClient client = cloud_http_client();
        CloudRequest request = client.request("POST", *base + "/v1/auth/logout");
        with_bearer_token(request, record->device_token);
        const http::Response response = send_or(client, request, "failed to call logout endpoint");
        check_cloud_response(response, "logout");
      } catch (const Error& e) {
        pending = e;
      }
    }
    // Signed out locally whatever the service said.
    try {
      clear_cloud_credentials();
    } catch (const Error&) {
      if (!pending) throw;
    }
    if (pending) throw *pending;
  }, [&] { return properties; });
}

}  // namespace norva::cloud
