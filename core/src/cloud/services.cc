#include "cloud/services.h"

#include "agent/llm/hosted_endpoint.h"
#include "cloud/client.h"
#include "cloud/store.h"
#include "runtime/remote_browser.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::cloud {

void install_cloud_services() {
  llm::set_hosted_endpoint_source([] {
    // The same checks, in the same order, as any authorised cloud call.
    CloudRequest request = authorized_cloud_request("POST", "");
    llm::HostedEndpoint endpoint;
    endpoint.base_url = request.request.url;
    const auto credentials = load_cloud_credentials();
    if (!credentials) throw Error("sign in to use Norva Agent");
    endpoint.bearer_token = credentials->device_token;
    return endpoint;
  });
  runtime::set_cloud_base_url_source([] { return require_cloud_base_url(); });
}

void uninstall_cloud_services() {
  llm::set_hosted_endpoint_source({});
  runtime::set_cloud_base_url_source({});
}

std::optional<std::string> browser_cloud_token() {
  const auto credentials = load_cloud_credentials();
  if (!credentials) return std::nullopt;
  std::string token(unicode::trim_white_space(credentials->device_token));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace norva::cloud
