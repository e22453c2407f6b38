#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "cdp/page_session.h"

// A site's tool set as a static table of names and makers.
namespace norva::sites::kit {

using ToolMaker = std::shared_ptr<agent::AgentTool> (*)(std::shared_ptr<cdp::PageSession> page);

struct ToolEntry {
  std::string_view name;
  ToolMaker make;
};

// Whether the table lists exactly the names of `order`, in that order: a
// site checks its table against its published order at compile time.
template <std::size_t N, std::size_t M>
constexpr bool lists_in_order(const ToolEntry (&table)[N], const std::array<std::string_view, M>& order) {
  if (N != M) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].name != order[i]) return false;
  }
  return true;
}

// One fresh tool per entry, in table order, every one on the same page: two
// sets never share tool objects. Builds small objects only.
template <std::size_t N>
std::vector<std::shared_ptr<agent::AgentTool>> make_tools(const ToolEntry (&table)[N],
                                                         const std::shared_ptr<cdp::PageSession>& page) {
  std::vector<std::shared_ptr<agent::AgentTool>> tools;
  tools.reserve(N);
  for (const ToolEntry& entry : table) tools.push_back(entry.make(page));
  return tools;
}

}  // namespace norva::sites::kit
