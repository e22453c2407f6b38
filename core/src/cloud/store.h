#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The cloud sign-in record kept in auth.json beside the model providers' keys.
namespace norva::cloud {

// The stored device credentials (the "norva_pro" member of auth.json; the
// older "norva_cloud" member is read when it is absent).
struct CloudCredentials {
  std::string device_id;
  std::string device_token;
  std::string user_id;
  std::string phone;
  std::string email;
  std::string status;
  bool hosted_llm_default_applied = false;
  bool hosted_llm_selected = false;

  friend bool operator==(const CloudCredentials&, const CloudCredentials&) = default;
};

// What the front end is shown of the account.
struct CloudAccount {
  std::string user_id;
  std::string phone;
  std::string email;
  std::string device_id;
  std::string status;  // "active" when logged_in, else empty
  bool logged_in = false;

  // From the stored record; the empty view when there is no usable one
  // (blank user_id or device_token). Never fails.
  static CloudAccount load();
  // {"logged_in", "user_id", "phone", "email", "device_id", "status"}, in that order.
  std::string to_json_text() const;
};

// NORVA_CLOUD_AUTH_FILE when set and not empty, else <home>/.norva/auth.json.
// Throws Error "could not resolve $HOME".
std::filesystem::path cloud_auth_file();

// Registers the cloud credentials with util/secrets.h: the file's secret
// members are redacted from tool results and the file (with its lock file)
// is refused to the file tool. Idempotent.
void install_cloud_secrets();

// The stored record, or none (any failure reads as none, silently).
std::optional<CloudCredentials> load_cloud_credentials();
// Writes the record under "norva_pro", drops "norva_cloud", keeps every other
// member. Returns the path. A file that is not a JSON object is kept and the
// store fails ("... is not valid JSON (...); fix or remove it, then try again").
std::filesystem::path store_cloud_credentials(const CloudCredentials& credentials);
// Removes "norva_pro" and "norva_cloud"; a missing file stays missing.
void clear_cloud_credentials();
// Replaces the file by `document` (two-space indent, sorted members, 0600).
void write_auth_json(const std::filesystem::path& path, const nlohmann::json& document);

// A record with a non-blank device_token.
bool is_signed_in();
// A record with a non-blank user_id whose hosted_llm_selected is true.
bool hosted_llm_selected();
// Sets hosted_llm_selected on a record with a non-blank user_id; without one
// nothing is written.
void set_hosted_llm_selected(bool selected);
// Makes the hosted model the default once per record: true when it just did.
bool apply_hosted_llm_default();

}  // namespace norva::cloud
