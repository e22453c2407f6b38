#include "cloud/client.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <vector>

#include "cloud/store.h"
#include "util/config.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unicode.h"

#ifndef NORVA_CLOUD_BASE_URL_DEFAULT
#define NORVA_CLOUD_BASE_URL_DEFAULT ""
#endif
#ifndef NORVA_CLOUD_LEGACY_BASE_URL
#define NORVA_CLOUD_LEGACY_BASE_URL ""
#endif

namespace norva::cloud {
namespace {

std::string strip_base(std::string_view value) {
  value = unicode::trim_white_space(value);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

std::string ascii_lower(std::string_view s) { return text::to_lower_ascii(s); }

// The charset parameter of a Content-Type value, unquoted; empty when absent.
std::string content_type_charset(std::string_view content_type) {
  for (const auto& part : text::split(content_type, ";")) {
    std::string_view p = text::trim_ascii(part);
    const auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(text::trim_ascii(p.substr(0, eq))) != "charset") continue;
    std::string_view value = text::trim_ascii(p.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes `bytes` from `charset` through ICU; none when ICU does not know it.
std::optional<std::string> decode_with(std::string_view charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> converter(ucnv_open(std::string(charset).c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Undecodable sequences become U+FFFD rather than the codepage's own
  // substitute.
  status = U_ZERO_ERROR;
  const UChar replacement[] = {0xFFFD};
  ucnv_setSubstString(converter.get(), replacement, 1, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(bytes.size() * 2 + 4);
  const int32_t length = ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                                       bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace

std::string_view built_in_cloud_base_url() { return NORVA_CLOUD_BASE_URL_DEFAULT; }
std::string_view legacy_cloud_base_url() { return NORVA_CLOUD_LEGACY_BASE_URL; }

CloudRequest& CloudRequest::header(std::string name, std::string value) {
  for (auto& [key, existing] : request.headers) {
    if (text::equals_ignore_case(key, name)) {
      existing = std::move(value);
      return *this;
    }
  }
  request.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

CloudRequest& CloudRequest::json_body(const std::string& body) {
  request.body = body;
  return header("Content-Type", "application/json");
}

CloudRequest CloudHttpClient::request(std::string method, std::string url) const {
  CloudRequest built;
  built.request.method = std::move(method);
  built.request.url = std::move(url);
  built.request.timeout = kCloudRequestTimeout;
  built.request.connect_timeout = kCloudConnectTimeout;
  built.request.web_only = true;
  built.request.follow_redirects = true;
  return built;
}

http::Response CloudHttpClient::send(const CloudRequest& request, std::stop_token stop) const {
  http::Request copy = request.request;
  copy.web_only = true;
  for (const auto& [name, value] : copy.headers) {
    if (text::equals_ignore_case(name, "Authorization")) copy.follow_redirects = false;
  }
  return http::perform(copy, std::move(stop));
}

CloudHttpClient cloud_http_client() { return {}; }

std::string migrate_cloud_base_url(std::string value, bool persist) {
  const std::string_view legacy = legacy_cloud_base_url();
  if (legacy.empty() || value != legacy) return value;
  const std::string replacement = strip_base(built_in_cloud_base_url());
  if (persist) {
    try {
      if (replacement.empty()) {
        // No address of our own to move to: the legacy one goes away.
        config_unset_value("cloud.base_url");
      } else {
        config_set_value("cloud.base_url", replacement);
      }
    } catch (const std::exception& e) {
      log::logger("norva_core::cloud::auth")->warn("failed to migrate legacy cloud.base_url error={}", e.what());
    }
  }
  return replacement;
}

std::optional<std::string> cloud_base_url() {
  auto nonempty = [](std::string value) -> std::optional<std::string> {
    if (value.empty()) return std::nullopt;
    return value;
  };
  if (const char* env = std::getenv("NORVA_CLOUD_BASE_URL"); env != nullptr && unicode::is_valid_utf8(env)) {
    if (std::string value = strip_base(env); !value.empty()) {
      return nonempty(migrate_cloud_base_url(std::move(value), false));
    }
  }
  NorvaConfig config;
  try {
    config = NorvaConfig::load();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (config.cloud_base_url) {
    if (std::string value = strip_base(*config.cloud_base_url); !value.empty()) {
      return nonempty(migrate_cloud_base_url(std::move(value), true));
    }
  }
  return nonempty(migrate_cloud_base_url(strip_base(built_in_cloud_base_url()), false));
}

std::string require_cloud_base_url() {
  auto base = cloud_base_url();
  if (!base) throw Error(std::string(kCloudNotConfigured));
  return *base;
}

CloudRequest authorized_cloud_request(std::string method, std::string_view path) {
  const std::string base = require_cloud_base_url();
  auto credentials = load_cloud_credentials();
  if (!credentials || unicode::trim_white_space(credentials->user_id).empty() ||
      unicode::trim_white_space(credentials->device_token).empty()) {
    throw Error("sign in to use Norva Agent");
  }
  CloudRequest request = cloud_http_client().request(std::move(method), base + std::string(path));
  request.header("Authorization", "Bearer " + credentials->device_token);
  return request;
}

CloudRequest& with_bearer_token(CloudRequest& request, std::string_view token) {
  return request.header("Authorization", "Bearer " + std::string(unicode::trim_white_space(token)));
}

std::string decode_body_text(const http::Response& response) {
  std::string_view bytes = response.body;
  if (bytes.starts_with("\xEF\xBB\xBF")) return unicode::to_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2)).value_or("");
  if (bytes.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2)).value_or("");
  const std::string charset = content_type_charset(response.header("Content-Type").value_or(""));
  const std::string lower = ascii_lower(charset);
  if (!charset.empty() && lower != "utf-8" && lower != "utf8") {
    if (auto decoded = decode_with(charset, bytes)) return *decoded;
  }
  return unicode::to_valid_utf8(bytes);
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

const http::Response& check_cloud_response(const http::Response& response, std::string_view label) {
  if (response.status >= 200 && response.status <= 299) return response;
  throw Error(fmt::format("{} failed ({} {}): {}", label, response.status, http_reason_phrase(response.status),
                          decode_body_text(response)));
}

}  // namespace norva::cloud
