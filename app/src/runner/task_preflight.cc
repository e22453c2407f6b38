#include "runner/task_preflight.h"

#include <system_error>

#include "agent/llm/selection.h"
#include "cloud/sms.h"
#include "cloud/store.h"
#include "agent/runs/run_dir.h"
#include "runner/browser_admission.h"
#include "util/error.h"
#include "util/fs.h"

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

std::string disk_full_error() { return command_error_json("preflight_disk_full", agent::runs_root_dir().string()); }

std::string disk_full_error(const std::filesystem::path& run_dir) {
  const std::filesystem::path runs = agent::runs_root_dir();
  if (run_dir.empty() || fs::lies_within(run_dir, runs)) return disk_full_error();
  const std::filesystem::path holder = run_dir.parent_path().parent_path();
  return command_error_json("preflight_disk_full", (holder.empty() ? run_dir : holder).string());
}

void check_run_disk_space(const std::filesystem::path& folder, std::uintmax_t headroom) {
  std::filesystem::path probe = folder;
  std::error_code ec;
  while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
    if (probe == probe.parent_path()) return;
    probe = probe.parent_path();
  }
  if (probe.empty()) return;
  const std::filesystem::space_info space = std::filesystem::space(probe, ec);
  if (ec || space.available >= headroom) return;
  throw Error(disk_full_error());
}

}  // namespace norva::runner
