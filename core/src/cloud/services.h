#pragma once

#include <optional>
#include <string>

// Hands the cloud account's address and credential to the parts that call
// the service on their own: the hosted model provider and the hosted browser
// lease.
namespace norva::cloud {

// Installs, at start-up, the hosted model's endpoint source (base URL and the
// stored device token; "norva cloud service is not configured" or "sign in to
// use Norva Agent" otherwise) and the lease's base URL source.
void install_cloud_services();
// Removes both again (tests).
void uninstall_cloud_services();

// The stored device token, trimmed, for BrowserSourceSettings::cloud_token;
// none when signed out.
std::optional<std::string> browser_cloud_token();

}  // namespace norva::cloud
