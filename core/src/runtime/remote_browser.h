#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace norva::runtime {

// One hosted browser session leased from the cloud service.
struct RemoteBrowserLease {
  std::string session_id;
  std::string ws_url;                 // the session's DevTools WebSocket (ws:// or wss://)
  std::uint64_t timeout_seconds = 0;  // the lease ends this long after it was granted
  std::chrono::steady_clock::time_point leased_at;

  std::uint64_t remaining_seconds(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  bool expired(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

enum class ReleaseOutcome { kReleased, kFailed, kTimedOut };

inline constexpr std::chrono::seconds kLeaseRequestTimeout{30};
inline constexpr std::chrono::seconds kReleaseTimeout{5};

// Gives the cloud account's access token, when the user is signed in.
using CloudTokenProvider = std::function<std::optional<std::string>()>;

// The cloud service's base URL: NORVA_CLOUD_BASE_URL when set and not blank,
// else the configuration's cloud.base_url; trimmed, trailing '/' removed.
// Throws Error "remote browser needs the cloud service URL; set cloud.base_url"
// when neither is set, and the configuration's load error.
// When the cloud account has installed its base URL source, that source
// decides instead (and throws its own error when there is no address).
std::string remote_browser_base_url();

// Gives the cloud service base URL or throws. Installed by the cloud account at
// start-up; an empty function removes it. Thread-safe.
using CloudBaseUrlSource = std::function<std::string()>;
void set_cloud_base_url_source(CloudBaseUrlSource source);

// The hosted-browser lease API of the cloud service (docs/hosted-browser.md):
//   POST   <base>/v1/browser/sessions          -> {"session_id", "ws_url", "timeout_seconds"}
//   DELETE <base>/v1/browser/sessions/<id>     -> 2xx, or 404 when already gone
class RemoteBrowserClient {
 public:
  RemoteBrowserClient(std::string base_url, CloudTokenProvider token_provider = {});

  // Throws Error "remote browser lease failed: <cause>"; Cancelled when stopped.
  RemoteBrowserLease lease(std::stop_token stop) const;

  // Ends the session, waiting at most `timeout`. Never throws and logs nothing:
  // the caller reports the outcome (log_release_outcome).
  ReleaseOutcome release(const std::string& session_id, std::chrono::milliseconds timeout = kReleaseTimeout) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  CloudTokenProvider token_provider_;
};

// "remote browser session released", or "... release failed; server-side
// timeout will reap it", or "... release timed out; ...".
void log_release_outcome(ReleaseOutcome outcome, const std::string& session_id);

}  // namespace norva::runtime
