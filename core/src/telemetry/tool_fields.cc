#include "telemetry/tool_fields.h"

#include <array>
#include <algorithm>
#include <string>

#include "telemetry/redaction.h"
#include "telemetry/tool_result_summary.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::telemetry {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 10> kQueryTools = {
    "search",
    "get_notes",
    "page_state",
    "author_scan",
    "wait_for_login",
    "wait_for_x_login",
    "wait_for_douyin_login",
    "wait_for_tiktok_login",
    "wait_for_linkedin_login",
    "wait_for_instagram_login",
};

}  // namespace

bool is_query_tool(std::string_view name) {
  return std::find(kQueryTools.begin(), kQueryTools.end(), name) != kQueryTools.end();
}

Json tool_args_for_trace(const Json& input, bool query_text_allowed) {
  Json out = Json::object();
  if (!input.is_object()) return out;
  Json metadata = Json::object();
  for (const auto& [name, value] : input.items()) {
    if (name == "query") {
      if (!value.is_string()) continue;
      const std::string_view query = unicode::trim_white_space(value.get_ref<const std::string&>());
      if (query.empty()) continue;
      out["query_len"] = unicode::char_count(query);
      out["query_text_enabled"] = query_text_allowed;
      if (query_text_allowed) out["query_text"] = redact_json_secrets(query);
      continue;
    }
    if (value.is_boolean()) {
      if (value.get<bool>()) metadata[name] = true;
    } else if (value.is_number()) {
      metadata[name] = value;
    } else if (value.is_string()) {
      const std::string_view trimmed = unicode::trim_white_space(value.get_ref<const std::string&>());
      if (!trimmed.empty()) metadata[name + "_len"] = unicode::char_count(trimmed);
    } else if (value.is_array()) {
      if (!value.empty()) metadata[name + "_count"] = value.size();
    } else if (value.is_object()) {
      if (!value.empty()) metadata[name + "_field_count"] = value.size();
    }
  }
  if (!metadata.empty()) out["metadata"] = std::move(metadata);
  return out;
}

Json tool_result_text_for_trace(std::string_view name, const Json& result) {
  if (!is_query_tool(name) || !result.is_array()) return Json::object();
  for (const Json& block : result) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    const std::string_view trimmed = unicode::trim_white_space(text->get_ref<const std::string&>());
    if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) continue;
    try {
      return tool_result_summary(json::parse_strict(trimmed, {.refuse_duplicate_keys = false}));
    } catch (const std::exception&) {
      continue;
    }
  }
  return Json::object();
}

Json attribute_value_text(const Json& input, std::size_t max_chars, bool query_text_allowed) {
  Json summary = tool_args_for_trace(input, query_text_allowed);
  const std::string text = json::dump_lossy(summary);
  if (unicode::char_count(text) > max_chars) return truncate_with_ellipsis(text, max_chars);
  return summary;
}

}  // namespace norva::telemetry
