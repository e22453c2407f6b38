#include "cdp/accessibility_tree.h"

#include <string_view>

namespace norva::cdp {

namespace {

// The member `value` of the object at `key`, or null when either is missing.
const nlohmann::json* inner_value(const nlohmann::json& node, std::string_view key) {
  const auto outer = node.find(key);
  if (outer == node.end() || !outer->is_object()) return nullptr;
  const auto inner = outer->find("value");
  return inner == outer->end() ? nullptr : &*inner;
}

bool is_empty_text(const nlohmann::json& value) { return value.is_string() && value.get_ref<const std::string&>().empty(); }

}  // namespace

nlohmann::json compact_ax_node(const nlohmann::json& node) {
  nlohmann::json record = nlohmann::json::object();
  if (!node.is_object()) return record;
  if (const auto id = node.find("nodeId"); id != node.end()) record["id"] = *id;
  if (const nlohmann::json* role = inner_value(node, "role")) record["role"] = *role;
  if (const nlohmann::json* name = inner_value(node, "name"); name != nullptr && !is_empty_text(*name)) {
    record["name"] = *name;
  }
  if (const nlohmann::json* value = inner_value(node, "value"); value != nullptr && !is_empty_text(*value)) {
    record["value"] = *value;
  }
  if (const auto properties = node.find("properties"); properties != node.end() && properties->is_array()) {
    nlohmann::json states = nlohmann::json::object();
    for (const nlohmann::json& property : *properties) {
      if (!property.is_object()) continue;
      const auto name = property.find("name");
      if (name == property.end() || !name->is_string()) continue;
      const nlohmann::json* value = inner_value(property, "value");
      if (value == nullptr || is_empty_text(*value) || (value->is_boolean() && !value->get<bool>())) continue;
      states[name->get<std::string>()] = *value;
    }
    if (!states.empty()) record["states"] = std::move(states);
  }
  if (const auto children = node.find("childIds"); children != node.end() && children->is_array() &&
                                                    !children->empty()) {
    record["children"] = *children;
  }
  return record;
}

nlohmann::json compact_ax_tree(const nlohmann::json& reply) {
  nlohmann::json nodes = nlohmann::json::array();
  const auto list = reply.is_object() ? reply.find("nodes") : reply.end();
  if (list != reply.end() && list->is_array()) {
    for (const nlohmann::json& node : *list) {
      if (node.is_object()) {
        if (const auto ignored = node.find("ignored");
            ignored != node.end() && ignored->is_boolean() && ignored->get<bool>()) {
          continue;
        }
        if (const nlohmann::json* role = inner_value(node, "role"); role != nullptr && *role == "InlineTextBox") {
          continue;
        }
      }
      nodes.push_back(compact_ax_node(node));
    }
  }
  return {{"nodes", std::move(nodes)}};
}

}  // namespace norva::cdp
