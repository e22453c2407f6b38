#pragma once

#include <optional>
#include <string>

namespace norva::runner {

// Whether the chosen provider can serve a task at all, before anything is
// made. Throws Error holding the coded reply: "preflight_model_config" with
// the credential check's text, or "preflight_auth" for the hosted provider,
// which needs the cloud service (not configured in this build).
void task_preflight(const std::optional<std::string>& provider, const std::optional<std::string>& model);

}  // namespace norva::runner
