#include "runner/platforms.h"

#include <algorithm>

#include "sites/site_definitions.h"
#include "util/error.h"

namespace norva::runner {

namespace {
constexpr std::string_view kAuto = "auto";
}

std::vector<std::string> validate_platforms(const std::vector<std::string>& platforms) {
  if (platforms.empty()) throw Error("select at least one platform");
  std::vector<std::string> accepted;
  for (const std::string& entry : platforms) {
    if (entry != kAuto && sites::site_definition(entry) == nullptr) throw Error("unsupported platform: " + entry);
    if (std::find(accepted.begin(), accepted.end(), entry) == accepted.end()) accepted.push_back(entry);
  }
  // Checked after the walk, so an unknown entry is reported before this rule.
  if (accepted.size() > 1 && std::find(accepted.begin(), accepted.end(), kAuto) != accepted.end()) {
    throw Error("auto cannot be combined with selected platforms");
  }
  return accepted;
}

std::string run_label(const std::vector<std::string>& platforms) {
  return platforms.size() == 1 ? platforms.front() : std::string("multi");
}

}  // namespace norva::runner
