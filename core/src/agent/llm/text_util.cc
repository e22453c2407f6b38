#include "agent/llm/text_util.h"

#include <cstdlib>

#include "platform/process_hardening.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::llm {

bool is_valid_utf8(std::string_view text) { return unicode::is_valid_utf8(text); }

std::string_view trim(std::string_view text) { return unicode::trim_white_space(text); }

std::string ascii_lower(std::string_view text) { return text::to_lower_ascii(text); }

std::optional<std::string> env_value(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The key variables are gone from a scrubbed environment; their values
  // are kept in memory.
  auto value = platform::secret_environment_value(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

ToolArguments parse_tool_arguments(std::string_view text) {
  if (is_blank(text)) return {nlohmann::json::object(), std::nullopt};
  try {
    return {json::parse_strict(text), std::nullopt};
  } catch (const std::exception&) {
    return {nlohmann::json::object(), std::string(text)};
  }
}

std::string data_url(const std::string& media_type, const std::string& data) {
  return "data:" + media_type + ";base64," + data;
}

}  // namespace norva::llm
