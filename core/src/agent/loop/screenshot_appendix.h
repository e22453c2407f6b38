#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/run_state.h"

namespace norva::agent {

// An image artifact (format "image", any ASCII case) whose metadata has the
// category "screenshot" (exact).
bool is_screenshot_artifact(const ArtifactRecord& record);

// Appends an "## Artifacts" section that shows the first 12 screenshots the
// run recorded; the answer is returned unchanged when there are none.
std::string append_screenshot_artifacts(std::string_view answer,
                                        const std::shared_ptr<RunState>& run_state);

}  // namespace norva::agent
