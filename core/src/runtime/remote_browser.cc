#include "runtime/remote_browser.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "util/config.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::runtime {
namespace {

constexpr const char* kRemoteBrowserLogTarget = "norva_core::runtime::remote_browser";
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

std::string strip_url(std::string_view value) {
  std::string url(unicode::trim_white_space(value));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Session ids become part of a request path: only plain id characters pass.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  }) && id != "." && id != "..";
}

std::string reply_excerpt(const std::string& body) {
  try {
    const auto doc = json::parse_strict(body);
    if (doc.is_object()) {
      for (const char* key : {"message", "error"}) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) return it->get<std::string>();
      }
    }
  } catch (const Error&) {
  }
  return std::string(unicode::truncate_chars(text::trim_ascii(body), 200));
}

}  // namespace

std::uint64_t RemoteBrowserLease::remaining_seconds(std::chrono::steady_clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - leased_at).count();
  if (elapsed < 0) return timeout_seconds;
  const auto used = static_cast<std::uint64_t>(elapsed);
  return used >= timeout_seconds ? 0 : timeout_seconds - used;
}

bool RemoteBrowserLease::expired(std::chrono::steady_clock::time_point now) const {
  return now - leased_at >= std::chrono::seconds(timeout_seconds);
}

namespace {
std::mutex& base_url_source_mutex() {
  static std::mutex mutex;
  return mutex;
}
CloudBaseUrlSource& base_url_source() {
  static CloudBaseUrlSource source;
  return source;
}
}  // namespace

void set_cloud_base_url_source(CloudBaseUrlSource source) {
  const std::lock_guard lock(base_url_source_mutex());
  base_url_source() = std::move(source);
}

std::string remote_browser_base_url() {
  CloudBaseUrlSource source;
  {
    const std::lock_guard lock(base_url_source_mutex());
    source = base_url_source();
  }
  if (source) return strip_url(source());
  if (const char* env = std::getenv("NORVA_CLOUD_BASE_URL"); env != nullptr) {
    std::string url = strip_url(env);
    if (!url.empty()) return url;
  }
  const NorvaConfig config = NorvaConfig::load();
  if (config.cloud_base_url) {
    std::string url = strip_url(*config.cloud_base_url);
    if (!url.empty()) return url;
  }
  throw Error("remote browser needs the cloud service URL; set cloud.base_url");
}

RemoteBrowserClient::RemoteBrowserClient(std::string base_url, CloudTokenProvider token_provider)
    : base_url_(strip_url(base_url)), token_provider_(std::move(token_provider)) {}

RemoteBrowserLease RemoteBrowserClient::lease(std::stop_token stop) const {
  auto fail = [](const std::string& cause) { return Error(cause).add_context("remote browser lease failed"); };
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/v1/browser/sessions";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (token_provider_) {
    if (auto token = token_provider_()) request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  request.body = "{}";
  request.timeout = kLeaseRequestTimeout;
  request.max_body_bytes = kMaxReplyBytes;

  http::Response response;
  try {
    response = http::perform(request, stop);
  } catch (const Error& e) {
    throw fail(e.what());
  }
  if (response.status < 200 || response.status >= 300) {
    throw fail(fmt::format("HTTP {}: {}", response.status, reply_excerpt(response.body)));
  }
  json::Json doc;
  try {
    doc = json::parse_strict(response.body);
  } catch (const Error& e) {
    throw fail(e.what());
  }
  if (!doc.is_object()) throw fail("the reply is not a JSON object");
  const auto session_id = doc.find("session_id");
  const auto ws_url = doc.find("ws_url");
  const auto timeout = doc.find("timeout_seconds");
  if (session_id == doc.end() || !session_id->is_string() || !valid_session_id(session_id->get<std::string>())) {
    throw fail("the reply has no valid session_id");
  }
  if (ws_url == doc.end() || !ws_url->is_string() ||
      !(ws_url->get<std::string>().starts_with("ws://") || ws_url->get<std::string>().starts_with("wss://"))) {
    throw fail("the reply has no ws:// or wss:// ws_url");
  }
  if (timeout == doc.end() || !timeout->is_number_unsigned() || timeout->get<std::uint64_t>() == 0) {
    throw fail("the reply has no positive timeout_seconds");
  }
  RemoteBrowserLease lease{session_id->get<std::string>(), ws_url->get<std::string>(), timeout->get<std::uint64_t>(),
                           std::chrono::steady_clock::now()};
  log::logger(kRemoteBrowserLogTarget)->info("remote browser session leased session_id={} timeout_seconds={}", lease.session_id,
                                lease.timeout_seconds);
  return lease;
}

ReleaseOutcome RemoteBrowserClient::release(const std::string& session_id, std::chrono::milliseconds timeout) const {
  // An id that could change the request path is never sent; the service's own
  // time-out reaps that session.
  if (!valid_session_id(session_id)) return ReleaseOutcome::kFailed;
  http::Request request;
  request.method = "DELETE";
  request.url = base_url_ + "/v1/browser/sessions/" + session_id;
  if (token_provider_) {
    if (auto token = token_provider_()) request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  request.timeout = timeout;
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, request.connect_timeout);
  request.max_body_bytes = kMaxReplyBytes;
  try {
    // No stop: a release runs while the lease ends, stopped or not, within `timeout`.
    const http::Response response = http::perform(request, kNoStop);
    if ((response.status >= 200 && response.status < 300) || response.status == 404) return ReleaseOutcome::kReleased;
    return ReleaseOutcome::kFailed;
  } catch (const Error& e) {
    return std::string_view(e.what()).find("timed out") != std::string_view::npos ? ReleaseOutcome::kTimedOut
                                                                                  : ReleaseOutcome::kFailed;
  }
}

void log_release_outcome(ReleaseOutcome outcome, const std::string& session_id) {
  const auto log = log::logger(kRemoteBrowserLogTarget);
  switch (outcome) {
    case ReleaseOutcome::kReleased:
      log->info("remote browser session released session_id={}", session_id);
      break;
    case ReleaseOutcome::kFailed:
      log->warn("remote browser session release failed; server-side timeout will reap it session_id={}", session_id);
      break;
    case ReleaseOutcome::kTimedOut:
      log->warn("remote browser session release timed out; server-side timeout will reap it session_id={}",
                session_id);
      break;
  }
}

}  // namespace norva::runtime
