#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/http_client.h"

// What every call to the norva cloud service shares: the one client, the
// service's base URL, the bearer credential and the check of a reply.
namespace norva::cloud {

// Every cloud operation fails with this, at once and without a request, when
// no service address is known (environment, configuration or build).
inline constexpr std::string_view kCloudNotConfigured = "norva cloud service is not configured";

inline constexpr std::chrono::seconds kCloudConnectTimeout{10};
inline constexpr std::chrono::seconds kCloudRequestTimeout{120};

// The build's service addresses (both empty when the build names none).
std::string_view built_in_cloud_base_url();
std::string_view legacy_cloud_base_url();

// A request to the cloud service, built and then sent by the shared client.
struct CloudRequest {
  http::Request request;

  CloudRequest& header(std::string name, std::string value);
  CloudRequest& json_body(const std::string& body);
};

// The shared client: fixed time-outs (connect 10 s, whole request 120 s),
// http and https only (redirects included); a request that carries
// Authorization does not follow redirects, so the token never leaves for
// another address. Cheap to copy.
class CloudHttpClient {
 public:
  CloudRequest request(std::string method, std::string url) const;
  // Sends the request; throws what http::perform throws.
  http::Response send(const CloudRequest& request, std::stop_token stop) const;
};

// The shared client. Never fails in this build (libcurl is set up per call).
CloudHttpClient cloud_http_client();

// The base URL: NORVA_CLOUD_BASE_URL, else the configuration's cloud.base_url
// (none when the configuration cannot be loaded), else the build's default;
// trimmed, trailing '/' removed, the legacy address replaced. None when no
// source yields one. Read afresh on every call.
std::optional<std::string> cloud_base_url();
// The base URL or Error kCloudNotConfigured.
std::string require_cloud_base_url();

// The legacy address becomes the built-in default (and, with `persist`, the
// configuration's cloud.base_url is rewritten to it); any other value is
// returned unchanged.
std::string migrate_cloud_base_url(std::string value, bool persist);

// A request to base URL + path carrying the stored device token. Throws
// kCloudNotConfigured, or "sign in to use Norva Agent" without a usable record.
CloudRequest authorized_cloud_request(std::string method, std::string_view path);

// Sets Authorization to "Bearer " + the trimmed token.
CloudRequest& with_bearer_token(CloudRequest& request, std::string_view token);

// A 2xx reply comes back untouched; any other throws
// "<label> failed (<status> <reason>): <body>" with the body decoded by its
// charset (UTF-8 by default, BOM honoured, invalid bytes as U+FFFD).
const http::Response& check_cloud_response(const http::Response& response, std::string_view label);

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);
// The body as UTF-8 text, decoded by the Content-Type charset.
std::string decode_body_text(const http::Response& response);

}  // namespace norva::cloud
