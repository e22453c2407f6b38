#include "cloud/store.h"

#include <functional>

#include "agent/llm/auth_store.h"
#include "platform/home.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/secrets.h"
#include "util/unicode.h"

namespace norva::cloud {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxAuthFileBytes = 4u << 20;
constexpr const char* kRecordKey = "norva_pro";
constexpr const char* kOlderRecordKey = "norva_cloud";

bool is_blank_value(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Decodes a record; none when it is not an object, lacks device_id or
// device_token, or holds a member of the wrong type.
std::optional<CloudCredentials> decode_record(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  CloudCredentials record;
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = value.find(key);
    if (it == value.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = value.find(key);
    if (it == value.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!text("device_id", record.device_id, true) || !text("device_token", record.device_token, true) ||
      !text("user_id", record.user_id, false) || !text("phone", record.phone, false) ||
      !text("email", record.email, false) || !text("status", record.status, false) ||
      !flag("hosted_llm_default_applied", record.hosted_llm_default_applied) ||
      !flag("hosted_llm_selected", record.hosted_llm_selected)) {
    return std::nullopt;
  }
  return record;
}

Json encode_record(const CloudCredentials& record) {
  return Json{{"device_id", record.device_id},
              {"device_token", record.device_token},
              {"user_id", record.user_id},
              {"phone", record.phone},
              {"email", record.email},
              {"status", record.status},
              {"hosted_llm_default_applied", record.hosted_llm_default_applied},
              {"hosted_llm_selected", record.hosted_llm_selected}};
}

}  // namespace

stdfs::path cloud_auth_file() {
  if (const char* env = std::getenv("NORVA_CLOUD_AUTH_FILE"); env != nullptr && *env != '\0') return env;
  auto home = platform::home_dir();
  if (!home) throw Error("could not resolve $HOME");
  return *home / ".norva" / "auth.json";
}

void install_cloud_secrets() {
  secrets::add_value_source("cloud.credentials", [] {
    const auto text = fs::read_file_if_exists(cloud_auth_file(), kMaxAuthFileBytes);
    if (!text) return std::vector<std::string>{};
    return secrets::secret_values_in(json::parse_strict(*text, {.refuse_duplicate_keys = false}));
  });
  secrets::add_path_source("cloud.credentials", [] {
    const stdfs::path path = cloud_auth_file();
    return std::vector<secrets::ProtectedPath>{{path, secrets::Protection::CredentialFile},
                                               {llm::auth_file_lock_path(path), secrets::Protection::CredentialFile}};
  });
}

std::optional<CloudCredentials> load_cloud_credentials() {
  try {
    auto text = fs::read_file_if_exists(cloud_auth_file(), kMaxAuthFileBytes);
    if (!text) return std::nullopt;
    const Json document = json::parse_strict(*text, {.refuse_duplicate_keys = false});
    if (!document.is_object()) return std::nullopt;
    auto it = document.find(kRecordKey);
    if (it == document.end()) it = document.find(kOlderRecordKey);
    if (it == document.end()) return std::nullopt;
    return decode_record(*it);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

stdfs::path store_cloud_credentials(const CloudCredentials& credentials) {
  const stdfs::path path = cloud_auth_file();
  const Json record = encode_record(credentials);
  llm::update_auth_file(path, [&](Json& document) {
    document[kRecordKey] = record;
    document.erase(kOlderRecordKey);
  });
  return path;
}

void clear_cloud_credentials() {
  llm::update_auth_file(
      cloud_auth_file(),
      [](Json& document) {
        document.erase(kRecordKey);
        document.erase(kOlderRecordKey);
      },
      /*keep_missing=*/true);
}

void write_auth_json(const stdfs::path& path, const Json& document) { llm::write_auth_json(path, document); }

CloudAccount CloudAccount::load() {
  CloudAccount account;
  auto record = load_cloud_credentials();
  if (!record || is_blank_value(record->user_id) || is_blank_value(record->device_token)) return account;
  account.user_id = record->user_id;
  account.phone = record->phone;
  account.email = record->email;
  account.device_id = record->device_id;
  account.status = "active";
  account.logged_in = true;
  return account;
}

std::string CloudAccount::to_json_text() const {
  // Members in the order the front end documents, not sorted.
  return "{\"logged_in\":" + std::string(logged_in ? "true" : "false") + ",\"user_id\":" + Json(user_id).dump() +
         ",\"phone\":" + Json(phone).dump() + ",\"email\":" + Json(email).dump() +
         ",\"device_id\":" + Json(device_id).dump() + ",\"status\":" + Json(status).dump() + "}";
}

bool is_signed_in() {
  auto record = load_cloud_credentials();
  return record && !is_blank_value(record->device_token);
}

bool hosted_llm_selected() {
  auto record = load_cloud_credentials();
  return record && !is_blank_value(record->user_id) && record->hosted_llm_selected;
}

// Changes the stored record of a signed-in user (non-blank user_id) under the
// file's lock, so that a sign-in or key save in between is not undone. False
// when there was no such record (nothing is written then).
namespace {
bool change_user_record(const std::function<bool(CloudCredentials&)>& change) {
  auto record = load_cloud_credentials();
  if (!record || is_blank_value(record->user_id)) return false;
  bool changed = false;
  llm::update_auth_file(cloud_auth_file(), [&](Json& document) {
    auto it = document.find(kRecordKey);
    if (it == document.end()) it = document.find(kOlderRecordKey);
    if (it == document.end()) return;
    auto current = decode_record(*it);
    if (!current || is_blank_value(current->user_id) || !change(*current)) return;
    document[kRecordKey] = encode_record(*current);
    document.erase(kOlderRecordKey);
    changed = true;
  });
  return changed;
}
}  // namespace

void set_hosted_llm_selected(bool selected) {
  change_user_record([&](CloudCredentials& record) {
    record.hosted_llm_selected = selected;
    return true;
  });
}

bool apply_hosted_llm_default() {
  return change_user_record([](CloudCredentials& record) {
    if (record.hosted_llm_default_applied) return false;
    record.hosted_llm_default_applied = true;
    record.hosted_llm_selected = true;
    return true;
  });
}

}  // namespace norva::cloud
