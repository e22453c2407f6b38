#include "runner/task_preflight.h"

#include "agent/llm/selection.h"
#include "cloud/sms.h"
#include "cloud/store.h"
#include "runner/browser_admission.h"
#include "util/error.h"

namespace norva::runner {

void task_preflight(const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  llm::ProviderKind kind;
  try {
    kind = llm::resolve_provider_kind(provider, model);
  } catch (const Error& e) {
    throw Error(command_error_json("preflight_model_config", e.what()));
  }
  // The hosted provider's credential is the cloud sign-in. Without a
  // configured service no sign-in can ever succeed: say so instead of asking
  // the user to sign in.
  if (kind == llm::ProviderKind::Norva) {
    if (!cloud::cloud_service_configured()) {
      throw Error(command_error_json("preflight_auth", "norva cloud service is not configured"));
    }
    if (!cloud::is_signed_in()) {
      throw Error(command_error_json("preflight_auth", "sign in before using Norva Agent"));
    }
    return;
  }
  try {
    llm::check_provider_credentials(provider, model);
  } catch (const Error& e) {
    throw Error(command_error_json("preflight_model_config", e.what()));
  }
}

}  // namespace norva::runner
