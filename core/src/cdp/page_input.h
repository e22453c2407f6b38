#pragma once

#include <cstdint>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace norva::cdp {

// The nodes of a DOM.getFlattenedDocument reply by their integer nodeId; nodes
// without one are left out, and of two nodes with one id the later wins. The
// index points into `nodes`, which must outlive it.
std::unordered_map<std::int64_t, const nlohmann::json*> collect_node_ids(const nlohmann::json& nodes);

}  // namespace norva::cdp
