#pragma once

#include <string_view>

namespace norva::agent::skills {

// self_healing.md, embedded byte for byte at build time.
extern const std::string_view kSelfHealingDocument;

}  // namespace norva::agent::skills
