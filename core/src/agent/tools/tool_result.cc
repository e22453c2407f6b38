#include "agent/tools/tool_result.h"

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"

namespace norva::agent {
namespace {

bool reports_failure(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  if (const auto ok = value.find("ok"); ok != value.end() && ok->is_boolean() && !ok->get<bool>()) {
    return true;
  }
  if (const auto success = value.find("success");
      success != value.end() && success->is_boolean() && !success->get<bool>()) {
    return true;
  }
  if (const auto status = value.find("status"); status != value.end() && status->is_string()) {
    const std::string lowered = text::to_lower_ascii(status->get_ref<const std::string&>());
    return lowered == "error" || lowered == "failed";
  }
  return false;
}

}  // namespace

ToolResult ToolResult::text(std::string text, bool is_error) {
  return ToolResult{{TextBlock{std::move(text)}}, is_error};
}

ToolResult ToolResult::error(std::string text) { return ToolResult::text(std::move(text), true); }

ToolResult tool_result_json(const nlohmann::json& value) {
  return ToolResult::text(json::dump_lossy(value, 2), reports_failure(value));
}

std::string missing_required_argument(const nlohmann::json& arguments, std::string_view name) {
  if (arguments.is_object()) {
    if (const auto it = arguments.find(name); it != arguments.end() && it->is_string()) {
      const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  throw Error(fmt::format("missing required argument: {}", name));
}

}  // namespace norva::agent
