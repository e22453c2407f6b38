#include "sites/browser_tool.h"

#include <fmt/format.h>

#include "util/text.h"

namespace norva::sites {
namespace {

// Standard JSON encoding; invalid UTF-8 is an encoding failure, not a silent
// replacement, so the page never receives other arguments than were given.
std::string encode_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

bool type_accepts(std::string_view type, const nlohmann::json& value) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  // Whole numbers written without fraction or exponent only: 1.0 and 1e1
  // are held as floating point.
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return false;
}

}  // namespace

std::string_view json_type_name(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

std::string browser_tool_script(std::string_view skill_id, std::string_view tool_name,
                                const BrowserToolDefinition& tool, std::string_view script,
                                const std::optional<nlohmann::json>& args) {
  const std::string label = encode_json(fmt::format("{}/{}", skill_id, tool_name));
  const std::string arguments = encode_json(args ? *args : nlohmann::json::object());
  std::vector<std::string> lines;
  lines.emplace_back("(async () => {");
  if (tool.binding && tool.callable) {
    lines.emplace_back(script);
    lines.push_back("// NORVA_SITE_SKILL: " + label);
    lines.push_back("const __norvaBrowserTools = " + *tool.binding + ";");
    lines.push_back("const __norvaBrowserTool = __norvaBrowserTools[" + encode_json(*tool.callable) + "];");
    lines.emplace_back("if (typeof __norvaBrowserTool !== 'function') {");
    lines.push_back("throw new Error('Site browser tool is not callable: ' + " + label + ");");
    lines.emplace_back("}");
    const std::string call = args ? "__norvaBrowserTool(" + arguments + ")" : "__norvaBrowserTool()";
    lines.push_back("return await " + call + ";");
  } else {
    lines.push_back("const __norvaBrowserTool = (" + std::string(script) + ");");
    lines.push_back("// NORVA_SITE_SKILL: " + label);
    lines.emplace_back("if (typeof __norvaBrowserTool !== 'function') {");
    lines.push_back("throw new Error('Site browser tool is not callable: ' + " + label + ");");
    lines.emplace_back("}");
    lines.push_back("return await __norvaBrowserTool(" + arguments + ");");
  }
  lines.emplace_back("})()");
  return text::join(lines, "\n");
}

void validate_browser_tool_args(std::string_view tool_name, const BrowserToolDefinition& tool,
                                const std::optional<nlohmann::json>& args) {
  if (!tool.args.is_object()) throw Error("validated browser-tool args schema is not an object");
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  const nlohmann::json& given = args ? *args : kNoArgs;
  if (!given.is_object()) throw Error(fmt::format("browser tool {} arguments must be an object", quoted_text(tool_name)));
  for (const auto& [key, value] : given.items()) {
    if (!tool.args.contains(key)) {
      throw Error(fmt::format("browser tool {} received undeclared argument {}", quoted_text(tool_name), quoted_text(key)));
    }
  }
  for (const auto& [name, schema] : tool.args.items()) {
    if (!schema.is_object()) throw Error("validated browser-tool argument schema is not an object");
    const bool required = schema.contains("required") && schema.at("required") == true;
    if (const auto it = given.find(name); it != given.end()) {
      json_type_matches(*it, schema, fmt::format("browserTools.{}.args.{}", tool_name, name));
    } else if (required) {
      throw Error(fmt::format("browser tool {} is missing required argument {}", quoted_text(tool_name), quoted_text(name)));
    }
  }
}

void json_type_matches(const nlohmann::json& value, const nlohmann::json& schema, std::string_view label) {
  const auto type = schema.is_object() ? schema.find("type") : schema.end();
  if (!schema.is_object() || type == schema.end() || !type->is_string()) {
    throw Error(fmt::format("{}.type must be a string", label));
  }
  const std::string& declared = type->get_ref<const std::string&>();
  if (type_accepts(declared, value)) return;
  throw Error(fmt::format("{} must be {}, got {}", label, declared, json_type_name(value)));
}

}  // namespace norva::sites
