#pragma once

#include <functional>
#include <optional>
#include <string>

namespace norva::llm {

// Where the hosted "Norva Agent" model is reached and with which bearer
// credential. The cloud account owns both; it installs a source at start-up.
struct HostedEndpoint {
  std::string base_url;  // the cloud service base URL, without the "/v1/llm" suffix
  std::string bearer_token;
};

// Gives the endpoint of the signed-in account, or throws Error with the cloud
// account's own text when there is none (signed out, no service URL).
using HostedEndpointSource = std::function<HostedEndpoint()>;

// Installs (or, with an empty function, removes) the source. Thread-safe.
void set_hosted_endpoint_source(HostedEndpointSource source);

// The endpoint, or throws: the source's error, or "sign in before using Norva
// Agent" when no source is installed.
HostedEndpoint hosted_endpoint();
// As above, but none instead of an error.
std::optional<HostedEndpoint> try_hosted_endpoint();

}  // namespace norva::llm
