#pragma once

#include <string>
#include <vector>

// The one check of a task's platform selection: site ids or the single entry
// "auto".
namespace norva::runner {

// The accepted platforms in first-seen order, exact duplicates dropped.
// Throws Error "select at least one platform", "unsupported platform: <entry>"
// (the first unknown entry, exactly as given), or "auto cannot be combined
// with selected platforms".
std::vector<std::string> validate_platforms(const std::vector<std::string>& platforms);

// The selection as it names the session directory: the one platform left, or
// "multi".
std::string run_label(const std::vector<std::string>& platforms);

}  // namespace norva::runner
