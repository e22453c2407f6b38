#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/store.h"

namespace norva::telemetry {
class DesktopTelemetry;
}

// Signing in with a mainland China mobile number and an SMS code, the account
// view and signing out. The command layer registers these functions as
// auth_sms_send, auth_sms_verify, auth_session and auth_logout.
namespace norva::cloud {

// The service's reply to a code request.
struct SmsChallengeResponse {
  std::string challenge_id;
  std::uint64_t expires_in_seconds = 0;
  std::uint64_t retry_after_seconds = 0;

  // Throws Error on a body of another shape.
  static SmsChallengeResponse parse(std::string_view body);
  nlohmann::json to_json() const;
};

// The service's reply to a successful sign-in (SMS or Google).
struct LoginResponse {
  std::string user_id;
  std::string device_id;
  std::string device_token;
  std::string status;
  std::string phone;
  std::string email;

  // Throws Error on a body of another shape (user_id, device_id,
  // device_token and status are required).
  static LoginResponse parse(std::string_view body);
};

// "+86" and the 11 digits; Error "invalid mainland China phone number".
std::string normalize_cn_phone(std::string_view phone);

// Stores the login (keeping the hosted-model flags for the same user), writes
// `base_url` into the configuration's cloud.base_url (a failure there is only
// logged) and returns the stored account. Error "invalid login response"
// when user_id, device_id or device_token is blank or status is not "active".
CloudAccount save_login_response(const std::string& base_url, const std::string& phone,
                                 const LoginResponse& response);

// Requests a code for the phone as typed (trimmed). Records
// "norva_auth_sms_requested".
SmsChallengeResponse auth_sms_send(std::string_view phone, const telemetry::DesktopTelemetry& telemetry);
// Verifies the code and stores the login. Records "norva_auth_login".
CloudAccount auth_sms_verify(std::string_view challenge_id, std::string_view phone, std::string_view code,
                             const telemetry::DesktopTelemetry& telemetry);

// Whether a cloud service address is known at all.
bool cloud_service_configured();
// The current account; signed out when no cloud service is configured. Never fails.
CloudAccount auth_session();
// auth_session as the front end receives it: the six account members, then
// "cloud_available" (false when no cloud service is configured).
nlohmann::ordered_json auth_session_json();

// Tells the service (best effort) and clears the stored record whatever it
// answered; the service's error, if any, is thrown after the clear. Records
// "norva_auth_logout".
void auth_logout(const telemetry::DesktopTelemetry& telemetry);

}  // namespace norva::cloud
