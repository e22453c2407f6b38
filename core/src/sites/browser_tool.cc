#include "sites/browser_tool.h"

#include <fmt/format.h>

#include "sites/kit/scripts/embedded.h"
#include "util/crypto.h"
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

namespace {

// The registry of installed page scripts lives on the page's global object
// under a registered symbol, so it goes with the document: a new document
// starts empty and installs again.
constexpr std::string_view kRegistry = "globalThis[Symbol.for('norva.siteScripts')]";

std::string installed_label(std::string_view skill_id, std::string_view tool_name) {
  return encode_json(fmt::format("{}/{}", skill_id, tool_name));
}

// The program around a tool's own program: the prelude's helpers are declared
// in the outer function and the script runs in the inner one, so a name the
// script declares itself (with const, let, class or function) shadows the
// prelude's instead of clashing with it.
std::string with_prelude(std::string_view program) {
  return fmt::format("(async () => {{\n{}\nreturn await {};\n}})()", kit::scripts::kPrelude, program);
}

// The binding form's lines; `record` (when not empty) goes right after the
// binding object is read.
std::string binding_program(std::string_view label, const BrowserToolDefinition& tool, std::string_view script,
                            const std::optional<nlohmann::json>& args, std::string_view record) {
  std::vector<std::string> lines;
  lines.emplace_back("(async () => {");
  lines.emplace_back(script);
  lines.push_back(fmt::format("// NORVA_SITE_SKILL: {}", label));
  lines.push_back("const __norvaBrowserTools = " + *tool.binding + ";");
  if (!record.empty()) lines.emplace_back(record);
  lines.push_back("const __norvaBrowserTool = __norvaBrowserTools[" + encode_json(*tool.callable) + "];");
  lines.emplace_back("if (typeof __norvaBrowserTool !== 'function') {");
  lines.push_back(fmt::format("throw new Error('Site browser tool is not callable: ' + {});", label));
  lines.emplace_back("}");
  const std::string call = args ? "__norvaBrowserTool(" + encode_json(*args) + ")" : "__norvaBrowserTool()";
  lines.push_back("return await " + call + ";");
  lines.emplace_back("})()");
  return with_prelude(text::join(lines, "\n"));
}

}  // namespace

std::string_view page_script_prelude() { return kit::scripts::kPrelude; }

std::string browser_tool_script(std::string_view skill_id, std::string_view tool_name,
                                const BrowserToolDefinition& tool, std::string_view script,
                                const std::optional<nlohmann::json>& args) {
  const std::string label = installed_label(skill_id, tool_name);
  if (tool.binding && tool.callable) return binding_program(label, tool, script, args, "");
  const std::string arguments = encode_json(args ? *args : nlohmann::json::object());
  std::vector<std::string> lines;
  lines.emplace_back("(async () => {");
  lines.push_back("const __norvaBrowserTool = (" + std::string(script) + ");");
  lines.push_back("// NORVA_SITE_SKILL: " + label);
  lines.emplace_back("if (typeof __norvaBrowserTool !== 'function') {");
  lines.push_back("throw new Error('Site browser tool is not callable: ' + " + label + ");");
  lines.emplace_back("}");
  lines.push_back("return await __norvaBrowserTool(" + arguments + ");");
  lines.emplace_back("})()");
  return with_prelude(text::join(lines, "\n"));
}

InstalledScript installed_script_identity(std::string_view skill_id, const BrowserToolDefinition& tool,
                                          std::string_view script) {
  // The installed functions close over the prelude too: a build with another
  // prelude installs the script again.
  return {encode_json(fmt::format("{}/{} {}", skill_id, tool.path, tool.binding.value_or(""))),
          crypto::sha256_hex(fmt::format("{}\n{}", kit::scripts::kPrelude, script))};
}

std::string installing_browser_tool_script(std::string_view skill_id, std::string_view tool_name,
                                           const BrowserToolDefinition& tool, std::string_view script,
                                           const std::optional<nlohmann::json>& args,
                                           const InstalledScript& installed) {
  if (!tool.binding || !tool.callable) throw Error("only a tool with a binding can be installed");
  const std::string record = fmt::format(
      "if (!({0} instanceof Map)) Object.defineProperty(globalThis, Symbol.for('norva.siteScripts'), "
      "{{ value: new Map(), configurable: true }});\n"
      "{0}.set({1}, {{ digest: {2}, tools: __norvaBrowserTools }});",
      kRegistry, installed.key, encode_json(installed.digest));
  return binding_program(installed_label(skill_id, tool_name), tool, script, args, record);
}

std::string installed_browser_tool_call(std::string_view skill_id, std::string_view tool_name,
                                        const BrowserToolDefinition& tool, const std::optional<nlohmann::json>& args,
                                        const InstalledScript& installed) {
  if (!tool.binding || !tool.callable) throw Error("only a tool with a binding can be installed");
  const std::string lookup = fmt::format(
      "const __norvaInstalled = {0} instanceof Map ? {0}.get({1}) : undefined;\n"
      "if (!__norvaInstalled || __norvaInstalled.digest !== {2} || __norvaInstalled.tools == null) {{\n"
      "return {{ {3}: true }};\n"
      "}}\n"
      "const __norvaBrowserTools = __norvaInstalled.tools;",
      kRegistry, installed.key, encode_json(installed.digest), kNotInstalledMember);
  std::vector<std::string> lines;
  const std::string label = installed_label(skill_id, tool_name);
  lines.emplace_back("(async () => {");
  lines.push_back(fmt::format("// NORVA_SITE_SKILL: {}", label));
  lines.push_back(lookup);
  lines.push_back("const __norvaBrowserTool = __norvaBrowserTools[" + encode_json(*tool.callable) + "];");
  lines.emplace_back("if (typeof __norvaBrowserTool !== 'function') {");
  lines.push_back(fmt::format("throw new Error('Site browser tool is not callable: ' + {});", label));
  lines.emplace_back("}");
  const std::string call = args ? "__norvaBrowserTool(" + encode_json(*args) + ")" : "__norvaBrowserTool()";
  lines.push_back("return await " + call + ";");
  lines.emplace_back("})()");
  return text::join(lines, "\n");
}

bool is_not_installed_reply(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const auto it = value.find(kNotInstalledMember);
  return it != value.end() && *it == true;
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
