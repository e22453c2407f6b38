#include "telemetry/records.h"

#include <cstdlib>
#include <optional>

#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unicode.h"

#ifndef NORVA_TELEMETRY_URL
#define NORVA_TELEMETRY_URL ""
#endif

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;

// The variable's value when it is set to valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

void write_identity(const stdfs::path& path, const std::string& install_id) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return;
  try {
    const std::string body = "{\n  \"install_id\": " + nlohmann::json(install_id).dump() + "\n}";
    fs::write_file_atomic(path, body);
  } catch (const std::exception&) {
    // An unwritable identity is silent: the new id is used for this start.
  }
}

}  // namespace

bool env_flag_disabled(std::string_view name) {
  const auto value = env_text(name);
  if (!value) return false;
  const std::string folded = text::to_lower_ascii(unicode::trim_white_space(*value));
  return folded == "0" || folded == "no" || folded == "off" || folded == "false" || folded == "disabled";
}

bool telemetry_enabled() { return !env_flag_disabled("NORVA_TELEMETRY"); }
bool query_text_enabled() { return !env_flag_disabled("NORVA_TELEMETRY_QUERY_TEXT"); }
bool chat_text_enabled() { return !env_flag_disabled("NORVA_TELEMETRY_CHAT_TEXT"); }

std::string_view built_in_telemetry_url() { return NORVA_TELEMETRY_URL; }

std::string traces_endpoint(std::string_view service_url) {
  if (const auto value = env_text("NORVA_TRACES_ENDPOINT")) {
    const std::string_view trimmed = unicode::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (service_url.empty()) return {};
  return std::string(service_url) + "/v1/traces";
}

std::string traces_endpoint() { return traces_endpoint(built_in_telemetry_url()); }

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 36) return is_hyphenated_uuid(text);
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45) return text::starts_with_ignore_case(text, "urn:uuid:") && is_hyphenated_uuid(text.substr(9));
  return false;
}

std::string load_or_create_install_id(const stdfs::path& app_dir) {
  const stdfs::path path = app_dir / "telemetry" / "identity.json";
  try {
    if (const auto body = fs::read_file_if_exists(path, 1 << 20)) {
      const auto document = json::parse_strict(*body);
      if (document.is_object()) {
        const auto found = document.find("install_id");
        if (found != document.end() && found->is_string()) {
          const std::string_view trimmed = unicode::trim_white_space(found->get_ref<const std::string&>());
          if (is_uuid_text(trimmed)) return std::string(trimmed);
        }
      }
    }
  } catch (const std::exception&) {
    // Unreadable or not JSON: replaced by a new identity below.
  }
  std::string install_id = crypto::uuid_v4();
  write_identity(path, install_id);
  return install_id;
}

nlohmann::json telemetry_event_json(std::string_view event, std::string_view install_id,
                                    std::uint64_t created_at_ms, nlohmann::json properties) {
  return nlohmann::json{{"created_at_ms", created_at_ms},
                        {"event", event},
                        {"install_id", install_id},
                        {"properties", std::move(properties)}};
}

nlohmann::json upload_event_json(std::string_view event, std::string_view install_id, nlohmann::json properties) {
  nlohmann::json upload = properties.is_object() ? std::move(properties) : nlohmann::json::object();
  upload["event"] = event;
  upload["install_id"] = install_id;
  upload.erase("created_at_ms");
  return upload;
}

}  // namespace norva::telemetry
