#include "runner/task_preflight.h"

#include "agent/llm/selection.h"
#include "runner/browser_admission.h"
#include "util/error.h"

namespace norva::runner {

void task_preflight(const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  llm::ProviderKind kind;
  try {
    kind = llm::check_provider_credentials(provider, model);
  } catch (const Error& e) {
    throw Error(command_error_json("preflight_model_config", e.what()));
  }
  if (kind == llm::ProviderKind::Norva) {
    throw Error(command_error_json("preflight_auth", "norva cloud service is not configured"));
  }
}

}  // namespace norva::runner
