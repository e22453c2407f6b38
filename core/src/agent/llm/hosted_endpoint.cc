#include "agent/llm/hosted_endpoint.h"

#include <mutex>

#include "util/error.h"

namespace norva::llm {

namespace {

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

HostedEndpointSource& installed_source() {
  static HostedEndpointSource source;
  return source;
}

}  // namespace

void set_hosted_endpoint_source(HostedEndpointSource source) {
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(source);
}

HostedEndpoint hosted_endpoint() {
  HostedEndpointSource source;
  {
    std::lock_guard lock(source_mutex());
    source = installed_source();
  }
  if (!source) throw Error("sign in before using Norva Agent");
  return source();
}

std::optional<HostedEndpoint> try_hosted_endpoint() {
  try {
    auto endpoint = hosted_endpoint();
    if (endpoint.bearer_token.empty()) return std::nullopt;
    return endpoint;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace norva::llm
