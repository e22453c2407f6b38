#include "telemetry/tool_result_summary.h"

#include "telemetry/redaction.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::telemetry {
namespace {

using Json = nlohmann::json;

template <class Accept>
const Json* find_field(const Json& value, std::string_view key, const Accept& accept) {
  if (value.is_object()) {
    const auto own = value.find(key);
    if (own != value.end() && accept(*own)) return &*own;
    for (const auto& [name, member] : value.items()) {
      if (const Json* hit = find_field(member, key, accept)) return hit;
    }
    return nullptr;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      if (const Json* hit = find_field(element, key, accept)) return hit;
    }
  }
  return nullptr;
}

const Json* own_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const Json* own_array(const Json& value, std::string_view key) {
  const Json* member = own_member(value, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  return std::string(unicode::truncate_chars(text, max_chars));
}

// The "reason" text of the first element that did not succeed.
std::optional<std::string> failed_element_reason(const Json& body, std::string_view array_key) {
  const Json* array = own_array(body, array_key);
  if (array == nullptr) return std::nullopt;
  for (const Json& element : *array) {
    if (!element.is_object()) continue;
    const Json* ok = own_member(element, "ok");
    if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) continue;
    const Json* reason = own_member(element, "reason");
    if (reason != nullptr && reason->is_string()) return reason->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_string_field(const Json& value, std::string_view key) {
  const Json* hit = find_field(value, key, [](const Json& v) { return v.is_string(); });
  if (hit == nullptr) return std::nullopt;
  return hit->get<std::string>();
}

std::optional<bool> find_bool_field(const Json& value, std::string_view key) {
  const Json* hit = find_field(value, key, [](const Json& v) { return v.is_boolean(); });
  if (hit == nullptr) return std::nullopt;
  return hit->get<bool>();
}

std::optional<std::uint64_t> find_u64_field(const Json& value, std::string_view key) {
  const Json* hit = find_field(value, key, [](const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  });
  if (hit == nullptr) return std::nullopt;
  return hit->get<std::uint64_t>();
}

Json tool_result_summary(const Json& result) {
  const Json* data = own_member(result, "data");
  const Json& body = data != nullptr ? *data : result;
  Json out = Json::object();

  if (const Json* ok = own_member(body, "ok"); ok != nullptr && ok->is_boolean()) out["result_ok"] = *ok;
  if (const Json* cards = own_array(body, "cards")) out["cards_count"] = cards->size();
  if (const Json* search = own_member(body, "search")) {
    if (const Json* cards = own_array(*search, "cards")) out["search_cards_count"] = cards->size();
  }
  if (const Json* selected = own_array(body, "selected_cards")) out["selected_cards_count"] = selected->size();
  if (auto strategy = find_string_field(body, "strategy")) out["result_strategy"] = first_chars(*strategy, 120);
  if (const Json* notes = own_array(body, "notes")) {
    out["notes_count"] = notes->size();
    std::size_t skipped = 0;
    for (const Json& note : *notes) {
      if (note.is_object() && note.contains("skipped")) ++skipped;
    }
    out["notes_skipped_count"] = skipped;
  }
  if (result.is_object() && result.contains("run_dir")) out["has_run_dir"] = true;
  if (auto v = find_bool_field(body, "logged_in")) out["login_detected"] = *v;
  if (auto v = find_bool_field(body, "timed_out")) out["login_wait_timed_out"] = *v;
  if (auto v = find_bool_field(body, "remote_browser")) out["remote_browser"] = *v;
  if (auto v = find_string_field(body, "page_ocr_text")) out["page_ocr_text_len"] = unicode::char_count(*v);
  if (auto v = find_string_field(body, "page_ocr_region")) out["page_ocr_region"] = *v;
  if (auto v = find_bool_field(body, "page_ocr_truncated")) out["page_ocr_truncated"] = *v;
  if (auto v = find_bool_field(body, "rate_limit_detected")) out["rate_limit_detected"] = *v;
  if (auto v = find_string_field(body, "rate_limit_marker")) out["rate_limit_marker"] = *v;
  if (auto v = find_bool_field(body, "security_verification_detected")) out["security_verification_detected"] = *v;
  if (auto v = find_string_field(body, "security_verification_marker")) out["security_verification_marker"] = *v;
  if (auto v = find_string_field(body, "recovery_tool")) out["recovery_tool"] = *v;
  if (auto v = find_u64_field(body, "waited_seconds")) out["waited_seconds"] = *v;
  if (auto v = find_string_field(body, "page_ocr_error")) out["page_ocr_error"] = first_chars(redact_text_secrets(*v), 200);
  if (auto v = find_string_field(body, "page_error")) out["page_error"] = first_chars(redact_text_secrets(*v), 240);
  if (auto v = find_string_field(body, "page_url")) {
    const auto parsed = url::parse(*v);
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty()) {
      out["page_url"] = parsed->origin();
      std::size_t depth = 0;
      for (const auto& segment : parsed->path_segments) {
        if (!segment.empty()) ++depth;
      }
      out["page_path_depth"] = depth;
    }
  }
  if (const Json* ok = own_member(body, "ok"); ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
    std::optional<std::string> reason;
    if (const Json* own = own_member(body, "reason"); own != nullptr && own->is_string()) reason = own->get<std::string>();
    for (std::string_view array_key : {"videos", "notes", "posts"}) {
      if (reason) break;
      reason = failed_element_reason(body, array_key);
    }
    if (reason) out["failure_reason"] = first_chars(redact_text_secrets(*reason), 120);
  }
  return out;
}

}  // namespace norva::telemetry
