#pragma once

#include <nlohmann/json.hpp>

namespace norva::cdp {

// The reply of Accessibility.getFullAXTree reduced for reading: {"nodes": [...]}
// without ignored nodes and inline text boxes, each node as compact_ax_node.
// Never fails; a reply without a nodes array gives an empty list.
nlohmann::json compact_ax_tree(const nlohmann::json& reply);

// {id, role, name, value, states, children}, each only when it says something:
// name and value not empty, states only the properties whose values are neither
// false nor empty, children only when there are some.
nlohmann::json compact_ax_node(const nlohmann::json& node);

}  // namespace norva::cdp
